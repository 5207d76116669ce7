// The fleet pages: they read the sink's JSON API and build every element
// from its data with textContent, never from markup, so a label can only
// ever show as text. Rates arrive in bit/s and ratios 0..1, times in UTC;
// they are shown in Mbit/s, percent and the browser's own time zone.
'use strict';

(function () {
  // The first rows of a big fleet show at once; the rest on request.
  const FIRST_ROWS = 500;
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

  async function fetchJson(url) {
    const response = await fetch(url, { headers: { Accept: 'application/json' } });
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
    row.appendChild(name);
    // Each cell names its column, for a narrow screen where the row is a card.
    const labelled = (cell, label) => { cell.dataset.label = label; return cell; };
    if (withState) row.appendChild(labelled(stateCell(link.state, link.bad_since), 'State'));
    row.appendChild(labelled(element('td', 'num', committedText(link.committed_bitps)), 'Committed'));
    row.appendChild(labelled(element('td', 'num', rateText(link.delivered_bitps)), 'Delivered'));
    const share = labelled(element('td', 'num', percentText(link.delivered_share, 0)), 'Share');
    if (link.delivered_share !== null && link.delivered_share < 0.9) share.classList.add('low');
    row.appendChild(share);
    const loss = labelled(element('td', 'num', percentText(link.far_end_loss, 2)), 'Loss');
    if (link.far_end_loss > 0.01) loss.classList.add('low');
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

  // A sortable, filterable table of links, grouped by box id: the groups
  // come in the order of their first row under the chosen sort.
  function LinksTable(table, withState) {
    this.table = table;
    this.withState = withState;
    this.columns = table.tHead.rows[0].cells.length;
    this.links = [];
    this.sortKey = 'box';
    this.ascending = true;
    this.filterText = '';
    this.state = '';
    this.showAll = false;
    this.onRender = null;
    for (const header of table.tHead.rows[0].cells) {
      header.querySelector('button').addEventListener('click', () => this.sortBy(header.dataset.key));
    }
  }

  LinksTable.prototype.sortBy = function (key) {
    this.ascending = this.sortKey === key ? !this.ascending : true;
    this.sortKey = key;
    this.render();
  };

  LinksTable.prototype.matches = function (link) {
    if (this.state && link.state !== this.state) return false;
    if (!this.filterText) return true;
    return (link.box + '\u0000' + link.box_id + '\u0000' + link.link).toLowerCase().includes(this.filterText);
  };

  LinksTable.prototype.render = function () {
    const key = this.sortKey;
    const direction = this.ascending ? 1 : -1;
    const shown = this.links.filter((link) => this.matches(link));
    const keyed = shown.map((link) => ({ link: link, value: sortValue(link, key), box: sortValue(link, 'box') }));
    keyed.sort((a, b) => {
      const order = compareValues(a.value, b.value);
      // Missing figures stay last whichever way the column sorts.
      if (a.value === null || a.value === undefined || b.value === null || b.value === undefined) return order;
      return direction * order || compareValues(a.box, b.box);
    });

    const groups = new Map();
    for (const item of keyed) {
      const group = groups.get(item.link.box_id);
      if (group) group.push(item.link);
      else groups.set(item.link.box_id, [item.link]);
    }

    const fragment = document.createDocumentFragment();
    let rows = 0;
    const limit = this.showAll ? Infinity : FIRST_ROWS;
    for (const links of groups.values()) {
      if (rows >= limit) break;
      const body = element('tbody');
      body.appendChild(groupHeader(links[0], links.length, this.columns));
      for (const link of links) {
        if (rows >= limit) break;
        body.appendChild(linkRow(link, this.withState));
        rows++;
      }
      fragment.appendChild(body);
    }
    for (const old of Array.from(this.table.tBodies)) old.remove();
    this.table.appendChild(fragment);

    for (const header of this.table.tHead.rows[0].cells) {
      header.setAttribute('aria-sort', header.dataset.key === key ? (this.ascending ? 'ascending' : 'descending') : 'none');
    }
    if (this.onRender) this.onRender(rows, shown.length);
  };

  function connectFilters(linksTable) {
    const filter = document.getElementById('filter');
    const state = document.getElementById('state');
    const showAll = document.getElementById('show-all');
    const shown = document.getElementById('shown');
    let pending = 0;
    filter.addEventListener('input', () => {
      clearTimeout(pending);
      pending = setTimeout(() => {
        linksTable.filterText = filter.value.trim().toLowerCase();
        linksTable.render();
      }, 120);
    });
    state.addEventListener('change', () => {
      linksTable.state = state.value;
      linksTable.render();
    });
    document.getElementById('filters').addEventListener('submit', (event) => event.preventDefault());
    showAll.addEventListener('click', () => {
      linksTable.showAll = true;
      linksTable.render();
    });
    linksTable.onRender = (rows, matching) => {
      shown.textContent = rows < matching ? 'showing ' + rows + ' of ' + matching + ' links'
                                          : matching + (matching === 1 ? ' link' : ' links');
      showAll.hidden = rows >= matching;
      if (!showAll.hidden) showAll.textContent = 'Show all ' + matching + ' links';
    };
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
    const inIncident = new Set();
    const fragment = document.createDocumentFragment();
    // One line an incident, its links behind a click, and no more lines
    // than fit a screen before the table: a bad day stays readable.
    const shownIncidents = 6;
    overview.incidents.forEach((incident, index) => {
      for (const link of incident.links) inIncident.add(link.box_id + '\u0000' + link.link);
      if (index >= shownIncidents) return;
      const item = element('li', 'incident');
      const details = element('details');
      const title = element('summary', 'incident-title');
      title.appendChild(element('strong', '', (KIND_TEXT[incident.kind] || incident.kind) + ' ' + incident.group));
      const boxes = new Set(incident.links.map((link) => link.box_id));
      title.appendChild(document.createTextNode(
        ': ' + incident.links.length + ' links' + (boxes.size > 1 ? ' of ' + boxes.size + ' boxes' : '') +
        ' short or silent since ' + timeText(incident.since)));
      details.appendChild(title);
      const links = element('ul', 'incident-links');
      for (const link of incident.links) links.appendChild(linkItem(link));
      details.appendChild(links);
      item.appendChild(details);
      fragment.appendChild(item);
    });
    if (overview.incidents.length > shownIncidents) {
      fragment.appendChild(element('li', 'more', 'and ' + (overview.incidents.length - shownIncidents) +
        ' more incidents: choose a state below'));
    }
    incidents.replaceChildren(fragment);

    const alone = overview.links.filter((link) => link.state !== 'ok' && !inIncident.has(link.box_id + '\u0000' + link.link));
    const loneFragment = document.createDocumentFragment();
    const listed = 6;
    for (const link of alone.slice(0, listed)) loneFragment.appendChild(linkItem(link));
    if (alone.length > listed) {
      loneFragment.appendChild(element('li', 'more', 'and ' + (alone.length - listed) + ' more: choose a state below'));
    }
    lone.replaceChildren(loneFragment);
    document.getElementById('attention').hidden = overview.incidents.length === 0 && alone.length === 0;
  }

  async function overviewPage() {
    const linksTable = new LinksTable(document.getElementById('links'), true);
    connectFilters(linksTable);
    try {
      const overview = await fetchJson('/api/overview');
      renderCounts(overview.counts);
      renderAttention(overview);
      linksTable.links = overview.links;
      linksTable.render();
      setStatus(overview.links.length === 0 ? 'No results in the record yet.' : '');
    } catch (error) {
      setStatus('Could not read the overview: ' + error.message);
    }
    markRendered();
  }

  async function retiredPage() {
    const linksTable = new LinksTable(document.getElementById('links'), false);
    try {
      const retired = await fetchJson('/api/retired');
      linksTable.links = retired.links;
      linksTable.render();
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

  const charts = { rate: null, loss: null };

  function drawCharts(history) {
    const sinceMs = Date.parse(history.since);
    const untilMs = Date.parse(history.until);
    const delivered = [];
    const committed = [];
    const loss = [];
    for (const point of history.points) {
      const t = Date.parse(point.t);
      delivered.push({ x: t, y: point.delivered_bitps / 1e6 });
      committed.push({ x: t, y: point.committed_bitps ? point.committed_bitps / 1e6 : null });
      loss.push({ x: t, y: point.far_end_loss * 100 });
    }
    const hourly = history.resolution === 'hourly';
    const rateData = {
      datasets: [
        lineDataset(hourly ? 'Delivered (hourly mean)' : 'Delivered', delivered, '#1f6feb'),
        lineDataset('Committed', committed, '#8a8f98', { borderDash: [6, 4], stepped: 'before', pointRadius: 0 }),
      ],
    };
    const lossData = { datasets: [lineDataset(hourly ? 'Far-end loss (hourly)' : 'Far-end loss', loss, '#cf222e')] };
    for (const chart of [charts.rate, charts.loss]) if (chart) chart.destroy();
    charts.rate = new Chart(document.getElementById('rate-chart'), {
      type: 'line', data: rateData, options: chartOptions(sinceMs, untilMs, 'Mbit/s'),
    });
    charts.loss = new Chart(document.getElementById('loss-chart'), {
      type: 'line', data: lossData, options: chartOptions(sinceMs, untilMs, '%', 2),
    });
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
