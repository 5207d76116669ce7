// The fleet pages: they read the sink's JSON API and build every element
// from its data with textContent, never from markup, so a label can only
// ever show as text. Rates arrive in bit/s and ratios 0..1, times in UTC;
// they are shown in Mbit/s, percent and the browser's own time zone.
'use strict';

(function () {
  // The overview asks the sink for one page of links at a time, sorted and
  // filtered there, so a fleet of any size opens at once; the retired links
  // are few and sorted here, the first of them shown.
  const PAGE_ROWS = 100;
  const RETIRED_ROWS = 500;
  // Typing waits this long for the next key before it asks.
  const TYPING_MS = 60;
  const STATE_ORDER = { silent: 0, short: 1, ok: 2 };

  // --- formatting -----------------------------------------------------------

  const zoneName = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
  const dateTime = new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false,
  });
  const dayMonth = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
  const dayMonthYear = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  const hourMinute = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', hour12: false });
  const hourMinuteSecond = new Intl.DateTimeFormat(undefined,
    { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });

  function utcOffsetText(date) {
    const minutes = -date.getTimezoneOffset();
    const sign = minutes < 0 ? '-' : '+';
    const abs = Math.abs(minutes);
    const pad = (n) => String(n).padStart(2, '0');
    return 'UTC' + sign + pad(Math.floor(abs / 60)) + ':' + pad(abs % 60);
  }

  function showZone() {
    const zone = document.getElementById('zone');
    if (zone) zone.textContent = 'Times in ' + zoneName + ' (' + utcOffsetText(new Date()) + ')';
  }

  function rateText(bitps) {
    if (bitps === null || bitps === undefined) return '–';
    if (bitps >= 1e9) return (bitps / 1e9).toFixed(2) + ' Gbit/s';
    if (bitps >= 1e6) return (bitps / 1e6).toFixed(1) + ' Mbit/s';
    if (bitps >= 1e3) return (bitps / 1e3).toFixed(1) + ' kbit/s';
    return Math.round(bitps) + ' bit/s';
  }

  function committedText(bitps) {
    return bitps ? rateText(bitps) : 'not told';
  }

  function percentText(ratio, digits) {
    if (ratio === null || ratio === undefined) return '–';
    return (ratio * 100).toFixed(digits) + ' %';
  }

  // The latency under load added: the loaded round trip less the idle one.
  function latencyText(ms) {
    if (ms === null || ms === undefined) return 'no latency';
    return (ms >= 0 ? '+' : '') + (Math.abs(ms) >= 10 ? ms.toFixed(0) : ms.toFixed(1)) + ' ms';
  }

  function timeText(iso) {
    return iso ? dateTime.format(new Date(iso)) : '–';
  }

  function boxLabel(link) {
    return link.box_shared_name ? link.box + ' (' + link.box_id + ')' : link.box;
  }

  function linkHref(boxId, link) {
    return '/link?' + new URLSearchParams({ box_id: boxId, link: link }).toString();
  }

  // --- small DOM helpers ----------------------------------------------------

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function anchor(href, text) {
    const a = element('a', '', text);
    a.href = href;
    return a;
  }

  function setStatus(text) {
    const status = document.getElementById('status');
    status.textContent = text;
    status.hidden = text === '';
  }

  // Marks the page as drawn, for the tests and the figures.
  function markRendered() {
    performance.mark('nicprobe-rendered');
    document.body.dataset.rendered = 'yes';
  }

  async function fetchJson(url, signal) {
    const response = await fetch(url, { headers: { Accept: 'application/json' }, signal: signal });
    if (!response.ok) {
      let detail = '';
      try {
        const body = await response.json();
        detail = body && body.error ? ': ' + body.error : '';
      } catch (_) {
        // not JSON: the status line says enough
      }
      throw new Error(response.status + ' ' + response.statusText + detail);
    }
    return response.json();
  }

  // --- the links table (overview and retired) -------------------------------

  function compareValues(a, b) {
    const aMissing = a === null || a === undefined;
    const bMissing = b === null || b === undefined;
    if (aMissing || bMissing) return aMissing === bMissing ? 0 : aMissing ? 1 : -1;
    // Numbers in names as numbers: ppp2 before ppp10.
    if (typeof a === 'string') return a.localeCompare(b, undefined, { numeric: true });
    return a - b;
  }

  function sortValue(link, key) {
    switch (key) {
      case 'box': return boxLabel(link).toLowerCase() + '\u0000' + link.box_id + '\u0000' + link.link;
      case 'state': return STATE_ORDER[link.state];
      case 'last_result': return link.last_result ? Date.parse(link.last_result) : null;
      // As the cells show them: what the short rule reads.
      case 'delivered_bitps': return link.sustained_bitps ?? link.delivered_bitps;
      case 'far_end_loss': return link.own_loss ?? link.far_end_loss;
      default: return link[key];
    }
  }

  function stateCell(state, badSince) {
    const cell = element('td', 'state');
    cell.appendChild(element('span', 'badge ' + state, state));
    // Every bad link says since when, in an incident or not.
    if (badSince) cell.appendChild(element('span', 'since', ' since ' + timeText(badSince)));
    return cell;
  }

  // A router retests alone the links that fell short together: fine alone,
  // they share an upstream that cannot carry them all at once.
  function aloneText(link) {
    if (!link.measured_alone || link.state === 'silent') return '';
    return link.state === 'ok' ? 'short together, fine alone: a shared upstream' : 'short alone too';
  }

  function linkRow(link, withState) {
    const row = element('tr', 'state-' + link.state);
    const name = element('th', 'iface');
    name.scope = 'row';
    name.appendChild(anchor(linkHref(link.box_id, link.link), link.link));
    const alone = aloneText(link);
    if (alone) name.appendChild(element('span', 'alone', alone));
    if (link.measured_together) name.appendChild(element('span', 'together', link.measured_together));
    row.appendChild(name);
    // Each cell names its column, for a narrow screen where the row is a card.
    const labelled = (cell, label) => { cell.dataset.label = label; return cell; };
    if (withState) row.appendChild(labelled(stateCell(link.state, link.bad_since), 'State'));
    row.appendChild(labelled(element('td', 'num', committedText(link.committed_bitps)), 'Committed'));
    // The figures the short rule reads: what the link keeps once any boost
    // is spent, and its own loss; the mean and the raw loss where a run
    // could not tell them.
    const kept = link.sustained_bitps ?? link.delivered_bitps;
    const delivered = labelled(element('td', 'num', rateText(kept)), 'Delivered');
    if (kept !== link.delivered_bitps) delivered.title = 'sustained; mean ' + rateText(link.delivered_bitps);
    row.appendChild(delivered);
    const share = labelled(element('td', 'num', percentText(link.delivered_share, 0)), 'Share');
    if (link.delivered_share !== null && link.delivered_share < 0.9) share.classList.add('low');
    row.appendChild(share);
    const ownLoss = link.own_loss ?? link.far_end_loss;
    const loss = labelled(element('td', 'num', percentText(ownLoss, 2)), 'Loss');
    if (ownLoss !== link.far_end_loss) loss.title = 'the link\'s own; with the tester\'s overdrive ' + percentText(link.far_end_loss, 2);
    if (ownLoss > 0.01) loss.classList.add('low');
    row.appendChild(loss);
    // Bufferbloat is a flag beside the state, not a state of its own.
    const added = labelled(element('td', 'num', latencyText(link.added_latency_ms)), 'Added under load');
    if (link.bloated) {
      added.classList.add('low');
      added.appendChild(element('span', 'badge bloated', 'bloated'));
    }
    row.appendChild(added);
    const when = labelled(element('td', 'when'), 'When');
    const time = element('time', '', timeText(link.last_result));
    if (link.last_result) time.dateTime = link.last_result;
    when.appendChild(time);
    row.appendChild(when);
    return row;
  }

  function groupHeader(link, count, columns) {
    const row = element('tr', 'group');
    const cell = element('th');
    cell.scope = 'rowgroup';
    cell.colSpan = columns;
    cell.appendChild(element('span', 'box-name', link.box));
    if (link.box_shared_name) {
      cell.appendChild(element('span', 'box-id', 'id ' + link.box_id));
    }
    cell.appendChild(element('span', 'box-count', count === 1 ? '1 link' : count + ' links'));
    row.appendChild(cell);
    return row;
  }

  // Rows of links, grouped by box id: the groups come in the order of their
  // first row, and each header counts the box's links among these rows.
  function drawLinks(table, links, withState) {
    const columns = table.tHead.rows[0].cells.length;
    const groups = new Map();
    for (const link of links) {
      const group = groups.get(link.box_id);
      if (group) group.push(link);
      else groups.set(link.box_id, [link]);
    }
    const fragment = document.createDocumentFragment();
    for (const members of groups.values()) {
      const body = element('tbody');
      body.appendChild(groupHeader(members[0], members.length, columns));
      for (const link of members) body.appendChild(linkRow(link, withState));
      fragment.appendChild(body);
    }
    for (const old of Array.from(table.tBodies)) old.remove();
    table.appendChild(fragment);
  }

  function markSorted(table, key, ascending) {
    for (const header of table.tHead.rows[0].cells) {
      header.setAttribute('aria-sort', header.dataset.key === key ? (ascending ? 'ascending' : 'descending') : 'none');
    }
  }

  function onSortClick(table, sortBy) {
    for (const header of table.tHead.rows[0].cells) {
      header.querySelector('button').addEventListener('click', () => sortBy(header.dataset.key));
    }
  }

  // The retired links, sorted here.
  function RetiredTable(table) {
    this.table = table;
    this.links = [];
    this.sortKey = 'box';
    this.ascending = true;
    onSortClick(table, (key) => {
      this.ascending = this.sortKey === key ? !this.ascending : true;
      this.sortKey = key;
      this.render();
    });
  }

  RetiredTable.prototype.render = function () {
    const key = this.sortKey;
    const direction = this.ascending ? 1 : -1;
    const keyed = this.links.map((link) => ({ link: link, value: sortValue(link, key), box: sortValue(link, 'box') }));
    keyed.sort((a, b) => {
      const order = compareValues(a.value, b.value);
      // Missing figures stay last whichever way the column sorts.
      if (a.value === null || a.value === undefined || b.value === null || b.value === undefined) return order;
      return direction * order || compareValues(a.box, b.box);
    });
    drawLinks(this.table, keyed.slice(0, RETIRED_ROWS).map((item) => item.link), false);
    markSorted(this.table, key, this.ascending);
  };

  // The overview's table: one page of links at a time, as the sink sorts
  // and filters them. Only the latest question's answer is drawn.
  function PagedLinks(table, onAnswer) {
    this.table = table;
    this.onAnswer = onAnswer;
    this.query = { state: '', q: '', sort: 'box', order: 'asc', offset: 0 };
    this.asked = 0;
    this.inFlight = null;
    onSortClick(table, (key) => {
      const again = this.query.sort === key;
      this.ask({ sort: key, order: again && this.query.order === 'asc' ? 'desc' : 'asc', offset: 0 });
    });
  }

  PagedLinks.prototype.url = function () {
    const params = new URLSearchParams({ sort: this.query.sort, order: this.query.order,
      offset: String(this.query.offset), limit: String(PAGE_ROWS) });
    if (this.query.state) params.set('state', this.query.state);
    if (this.query.q) params.set('q', this.query.q);
    return '/api/overview?' + params.toString();
  };

  PagedLinks.prototype.ask = async function (change) {
    Object.assign(this.query, change || {});
    const asked = ++this.asked;
    if (this.inFlight) this.inFlight.abort();
    const controller = new AbortController();
    this.inFlight = controller;
    try {
      const answer = await fetchJson(this.url(), controller.signal);
      if (asked !== this.asked) return;
      drawLinks(this.table, answer.links, true);
      markSorted(this.table, this.query.sort, this.query.order === 'asc');
      this.onAnswer(answer, null);
    } catch (error) {
      if (asked !== this.asked || error.name === 'AbortError') return;
      this.onAnswer(null, error);
    } finally {
      if (asked === this.asked) this.inFlight = null;
    }
    // For the tests and the figures: each table drawn, and when.
    performance.mark('nicprobe-table');
    document.body.dataset.table = String(asked);
  };

  function shownText(answer) {
    const total = answer.total;
    if (total === 0) return 'no links match';
    const first = answer.offset + 1;
    const last = answer.offset + answer.links.length;
    if (first === 1 && last === total) return total === 1 ? '1 link' : total + ' links';
    return 'links ' + first + '–' + last + ' of ' + total;
  }

  function connectFilters(pagedLinks) {
    const filter = document.getElementById('filter');
    const state = document.getElementById('state');
    let pending = 0;
    filter.addEventListener('input', () => {
      clearTimeout(pending);
      pending = setTimeout(() => pagedLinks.ask({ q: filter.value.trim(), offset: 0 }), TYPING_MS);
    });
    // A state chosen while a filter waits for its keys asks for both.
    state.addEventListener('change', () => {
      clearTimeout(pending);
      pagedLinks.ask({ state: state.value, q: filter.value.trim(), offset: 0 });
    });
    document.getElementById('filters').addEventListener('submit', (event) => event.preventDefault());
    const previous = document.getElementById('previous');
    const next = document.getElementById('next');
    previous.addEventListener('click', () =>
      pagedLinks.ask({ offset: Math.max(0, pagedLinks.query.offset - PAGE_ROWS) }));
    next.addEventListener('click', () => pagedLinks.ask({ offset: pagedLinks.query.offset + PAGE_ROWS }));
  }

  function showPaging(answer) {
    const text = shownText(answer);
    document.getElementById('shown').textContent = text;
    document.getElementById('pager-shown').textContent = text;
    document.getElementById('previous').disabled = answer.offset === 0;
    document.getElementById('next').disabled = answer.offset + answer.links.length >= answer.total;
    document.getElementById('pager').hidden = answer.total <= answer.links.length && answer.offset === 0;
  }

  // --- the overview ---------------------------------------------------------

  function renderCounts(counts) {
    const list = document.getElementById('counts');
    const fragment = document.createDocumentFragment();
    for (const state of ['ok', 'short', 'silent']) {
      const item = element('li', 'count ' + state);
      item.appendChild(element('span', 'count-figure', String(counts[state] || 0)));
      item.appendChild(element('span', 'count-label', state));
      fragment.appendChild(item);
    }
    list.replaceChildren(fragment);
  }

  const KIND_TEXT = { box: 'Box', network: 'Network', name: 'Box names' };

  function linkItem(link) {
    const item = element('li');
    item.appendChild(anchor(linkHref(link.box_id, link.link), link.box + ' · ' + link.link));
    item.appendChild(document.createTextNode(' '));
    item.appendChild(element('span', 'badge ' + link.state, link.state));
    return item;
  }

  function renderAttention(overview) {
    const incidents = document.getElementById('incidents');
    const lone = document.getElementById('lone');
    const fragment = document.createDocumentFragment();
    // One line an incident, its links behind a click, and no more lines
    // than fit a screen before the table: a bad day stays readable.
    const shownIncidents = 6;
    overview.incidents.slice(0, shownIncidents).forEach((incident) => {
      const item = element('li', 'incident');
      const details = element('details');
      const title = element('summary', 'incident-title');
      const linkCount = incident.link_count;
      if (incident.kind === 'measured_together') {
        // One cause: the box's upstream carries what they delivered in total.
        item.classList.add('together');
        title.appendChild(element('strong', '', 'Box ' + incident.box));
        title.appendChild(document.createTextNode(': ' + incident.group + ', since ' + timeText(incident.since)));
      } else {
        title.appendChild(element('strong', '', (KIND_TEXT[incident.kind] || incident.kind) + ' ' + incident.group));
        const boxCount = incident.box_count;
        title.appendChild(document.createTextNode(
          ': ' + linkCount + ' links' + (boxCount > 1 ? ' of ' + boxCount + ' boxes' : '') +
          ' short or silent since ' + timeText(incident.since)));
      }
      details.appendChild(title);
      const links = element('ul', 'incident-links');
      for (const link of incident.links) links.appendChild(linkItem(link));
      if (linkCount > incident.links.length) {
        links.appendChild(element('li', 'more', 'and ' + (linkCount - incident.links.length) +
          ' more: choose a state below'));
      }
      details.appendChild(links);
      item.appendChild(details);
      fragment.appendChild(item);
    });
    if (overview.incident_count > shownIncidents) {
      fragment.appendChild(element('li', 'more', 'and ' + (overview.incident_count - shownIncidents) +
        ' more incidents: choose a state below'));
    }
    incidents.replaceChildren(fragment);

    const loneFragment = document.createDocumentFragment();
    const listed = 6;
    for (const link of overview.alone.links.slice(0, listed)) loneFragment.appendChild(linkItem(link));
    if (overview.alone.count > listed) {
      loneFragment.appendChild(element('li', 'more', 'and ' + (overview.alone.count - listed) +
        ' more: choose a state below'));
    }
    lone.replaceChildren(loneFragment);
    document.getElementById('attention').hidden = overview.incident_count === 0 && overview.alone.count === 0;
  }

  // The record's own state: while it takes no rows, why, since when and
  // what was lost meanwhile. Counting and answering testers go on.
  async function showRecordState() {
    const line = document.getElementById('record-state');
    try {
      const record = await fetchJson('/api/record');
      const parts = [];
      if (record.kept && !record.available) {
        parts.push('The record takes no rows since ' + timeText(record.since) + ': ' + record.why + '. ' +
          record.rows_dropped_meanwhile + ' rows dropped meanwhile, ' + record.rows_waiting + ' waiting.');
      }
      if (record.kept && !record.readable) parts.push('The pages cannot read the record.');
      if (parts.length) parts.push('The sink goes on counting and answering testers.');
      line.textContent = parts.join(' ');
      line.hidden = parts.length === 0;
    } catch (error) {
      line.textContent = 'Could not read the record\'s state: ' + error.message;
      line.hidden = false;
    }
    document.body.dataset.recordState = 'yes';
  }

  function overviewPage() {
    showRecordState();
    let first = true;
    const pagedLinks = new PagedLinks(document.getElementById('links'), (answer, error) => {
      if (error) {
        setStatus('Could not read the overview: ' + error.message);
      } else {
        renderCounts(answer.counts);
        showPaging(answer);
        // The incidents drawn once, so that a line opened stays open while
        // the table pages.
        if (first) renderAttention(answer);
        const links = answer.counts.ok + answer.counts.short + answer.counts.silent;
        setStatus(links === 0 ? 'No results in the record yet.' : '');
        first = false;
      }
      if (document.body.dataset.rendered !== 'yes') markRendered();
    });
    connectFilters(pagedLinks);
    pagedLinks.ask();
  }

  async function retiredPage() {
    const retiredTable = new RetiredTable(document.getElementById('links'));
    try {
      const retired = await fetchJson('/api/retired');
      retiredTable.links = retired.links;
      retiredTable.render();
      setStatus(retired.links.length === 0 ? 'No retired links.' : retired.links.length + ' retired links.');
    } catch (error) {
      setStatus('Could not read the retired links: ' + error.message);
    }
    markRendered();
  }

  // --- one link's history ---------------------------------------------------

  function localInputValue(iso) {
    const date = new Date(iso);
    const pad = (n) => String(n).padStart(2, '0');
    return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate()) + 'T' +
      pad(date.getHours()) + ':' + pad(date.getMinutes());
  }

  function tickFormatter(spanMs) {
    return (value) => {
      const date = new Date(value);
      if (spanMs < 2 * MINUTE_MS) return hourMinuteSecond.format(date);
      if (spanMs <= 2 * DAY_MS) return hourMinute.format(date);
      if (spanMs <= 200 * DAY_MS) return dayMonth.format(date);
      return dayMonthYear.format(date);
    };
  }

  const HOUR_MS = 3600e3;
  const DAY_MS = 24 * HOUR_MS;
  const MINUTE_MS = 60e3;
  const TICK_STEPS = [MINUTE_MS, 5 * MINUTE_MS, 10 * MINUTE_MS, 15 * MINUTE_MS, 30 * MINUTE_MS, HOUR_MS, 3 * HOUR_MS,
    6 * HOUR_MS, 12 * HOUR_MS, DAY_MS, 2 * DAY_MS, 7 * DAY_MS, 14 * DAY_MS];

  // Ticks on whole hours, local midnights or the first of a month, so the
  // time axis reads like a calendar although Chart.js sees plain numbers.
  // A range too short to hold two of them (a new link's first minute) is
  // labelled at its ends instead.
  function calendarTicks(sinceMs, untilMs) {
    const ticks = wholeTicks(sinceMs, untilMs);
    return ticks.length >= 2 ? ticks : [{ value: sinceMs }, { value: untilMs }];
  }

  function wholeTicks(sinceMs, untilMs) {
    const span = untilMs - sinceMs;
    const ticks = [];
    const step = TICK_STEPS.find((candidate) => span / candidate <= 10);
    if (step === undefined) {
      const months = Math.max(1, Math.ceil(span / (30 * DAY_MS) / 10));
      const date = new Date(sinceMs);
      date.setHours(0, 0, 0, 0);
      date.setDate(1);
      while (date.getTime() <= untilMs) {
        if (date.getTime() >= sinceMs) ticks.push({ value: date.getTime() });
        date.setMonth(date.getMonth() + months);
      }
      return ticks;
    }
    const date = new Date(sinceMs);
    if (step < HOUR_MS) {
      date.setSeconds(0, 0);
      while (date.getMinutes() % (step / MINUTE_MS) !== 0) date.setMinutes(date.getMinutes() + 1);
    } else if (step < DAY_MS) {
      date.setMinutes(0, 0, 0);
      while (date.getHours() % (step / HOUR_MS) !== 0) date.setHours(date.getHours() + 1);
    } else {
      date.setHours(0, 0, 0, 0);
    }
    for (; date.getTime() <= untilMs;) {
      if (date.getTime() >= sinceMs) ticks.push({ value: date.getTime() });
      if (step < DAY_MS) date.setTime(date.getTime() + step);
      else date.setDate(date.getDate() + step / DAY_MS);
    }
    return ticks;
  }

  function chartOptions(sinceMs, untilMs, yTitle, yMax) {
    return {
      animation: false,
      parsing: false,
      normalized: true,
      responsive: true,
      maintainAspectRatio: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      scales: {
        x: {
          type: 'linear',
          min: sinceMs,
          max: untilMs,
          ticks: { callback: tickFormatter(untilMs - sinceMs), maxRotation: 0, autoSkipPadding: 16 },
          afterBuildTicks: (scale) => {
            scale.ticks = calendarTicks(sinceMs, untilMs);
          },
        },
        y: { beginAtZero: true, suggestedMax: yMax, title: { display: true, text: yTitle } },
      },
      plugins: {
        legend: { position: 'bottom' },
        tooltip: {
          callbacks: {
            title: (items) => (items.length ? dateTime.format(new Date(items[0].parsed.x)) : ''),
          },
        },
      },
    };
  }

  function lineDataset(label, data, color, extra) {
    return Object.assign({
      label: label,
      data: data,
      borderColor: color,
      backgroundColor: color,
      borderWidth: 1.5,
      pointRadius: data.length > 200 ? 0 : 2,
      pointHoverRadius: 3,
      spanGaps: false,
    }, extra || {});
  }

  const charts = { rate: null, loss: null, latency: null };

  function drawCharts(history) {
    const sinceMs = Date.parse(history.since);
    const untilMs = Date.parse(history.until);
    const delivered = [];
    const committed = [];
    const loss = [];
    const idle = [];
    const loaded = [];
    for (const point of history.points) {
      const t = Date.parse(point.t);
      delivered.push({ x: t, y: point.delivered_bitps / 1e6 });
      committed.push({ x: t, y: point.committed_bitps ? point.committed_bitps / 1e6 : null });
      loss.push({ x: t, y: point.far_end_loss * 100 });
      // A run without answered probes has no latency: a gap, never a 0.
      idle.push({ x: t, y: point.idle_ms ?? null });
      loaded.push({ x: t, y: point.loaded_ms ?? null });
    }
    const hourly = history.resolution === 'hourly';
    const rateData = {
      datasets: [
        lineDataset(hourly ? 'Delivered (hourly mean)' : 'Delivered', delivered, '#1f6feb'),
        lineDataset('Committed', committed, '#8a8f98', { borderDash: [6, 4], stepped: 'before', pointRadius: 0 }),
      ],
    };
    const lossData = { datasets: [lineDataset(hourly ? 'Far-end loss (hourly)' : 'Far-end loss', loss, '#cf222e')] };
    for (const chart of [charts.rate, charts.loss, charts.latency]) if (chart) chart.destroy();
    charts.latency = null;
    charts.rate = new Chart(document.getElementById('rate-chart'), {
      type: 'line', data: rateData, options: chartOptions(sinceMs, untilMs, 'Mbit/s'),
    });
    charts.loss = new Chart(document.getElementById('loss-chart'), {
      type: 'line', data: lossData, options: chartOptions(sinceMs, untilMs, '%', 2),
    });
    const measured = loaded.some((point) => point.y !== null) || idle.some((point) => point.y !== null);
    document.getElementById('latency-caption').textContent = measured
      ? 'Round trip, idle and under load (ms)'
      : 'No latency: no result in this range had answered probes.';
    document.getElementById('latency-box').hidden = !measured;
    if (measured) {
      const latencyData = {
        datasets: [
          lineDataset('Under load (median)', loaded, '#bf8700', { spanGaps: false }),
          lineDataset('Idle (median)', idle, '#1a7f37', { spanGaps: false }),
        ],
      };
      charts.latency = new Chart(document.getElementById('latency-chart'), {
        type: 'line', data: latencyData, options: chartOptions(sinceMs, untilMs, 'ms', 1),
      });
    }
  }

  function showHistoryFacts(history, query) {
    document.getElementById('resolution').textContent =
      history.resolution === 'hourly' ? 'Resolution: hourly rollups, one point per hour.'
                                      : 'Resolution: every result.';
    const results = history.points.reduce((sum, point) => sum + (point.results || 0), 0);
    document.getElementById('points').textContent =
      history.points.length + ' points' + (history.resolution === 'hourly' ? ' from ' + results + ' results' : '') +
      ', ' + timeText(history.since) + ' to ' + timeText(history.until) + '.';
    const exportQuery = new URLSearchParams({
      box_id: query.get('box_id'), link: query.get('link'), since: history.since, until: history.until,
    }).toString();
    document.getElementById('csv').href = '/api/link.csv?' + exportQuery;
    document.getElementById('json').href = '/api/link.json?' + exportQuery;
    document.getElementById('since').value = localInputValue(history.since);
    document.getElementById('until').value = localInputValue(history.until);
  }

  async function loadHistory(query) {
    setStatus('Loading…');
    delete document.body.dataset.rendered;
    try {
      const history = await fetchJson('/api/link?' + query.toString());
      const title = (history.box || query.get('box_id')) + ' · ' + history.link;
      document.getElementById('title').textContent = title;
      document.title = title + ' · nicprobe fleet';
      showHistoryFacts(history, query);
      // Its latest result fell short only as one of links measured together.
      const together = document.getElementById('together');
      together.textContent = history.measured_together || '';
      together.hidden = !history.measured_together;
      drawCharts(history);
      setStatus(history.points.length === 0 ? 'No results in this range.' : '');
    } catch (error) {
      setStatus('Could not read this link\'s history: ' + error.message);
    }
    markRendered();
  }

  function linkPage() {
    const query = new URLSearchParams(location.search);
    if (!query.get('box_id') || !query.get('link')) {
      setStatus('Which link? Open one from the overview.');
      markRendered();
      return;
    }
    const requery = (since, until) => {
      const next = new URLSearchParams({ box_id: query.get('box_id'), link: query.get('link'), since: since });
      if (until) next.set('until', until);
      history.pushState(null, '', '/link?' + next.toString());
      loadHistory(next);
    };
    document.getElementById('range').addEventListener('submit', (event) => {
      event.preventDefault();
      const since = document.getElementById('since').value;
      const until = document.getElementById('until').value;
      if (!since) return;
      requery(new Date(since).toISOString(), until ? new Date(until).toISOString() : '');
    });
    for (const button of document.querySelectorAll('[data-span]')) {
      button.addEventListener('click', () => requery(button.dataset.span, ''));
    }
    window.addEventListener('popstate', () => loadHistory(new URLSearchParams(location.search)));
    loadHistory(query);
  }

  // --- start ----------------------------------------------------------------

  function start() {
    showZone();
    const page = document.body.dataset.page;
    if (page === 'overview') overviewPage();
    else if (page === 'retired') retiredPage();
    else if (page === 'link') linkPage();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
