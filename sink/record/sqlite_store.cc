#include "sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "record_columns.h"

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
// A second sink or a stray sqlite3 shell holding the write lock: long
// enough to ride out a checkpoint, short enough for the stop's deadline.
constexpr int kBusyTimeoutMs = 1000;
// Each step of upkeep holds the write lock for one small statement, so that
// a batch of new rows never waits long behind it.
constexpr int kPruneBatchRows = 1000;
constexpr std::int64_t kRollupChunkMs = 24 * kHourMs;
constexpr int kVacuumStepPages = 1024;
// A freed megabyte or so is worth handing back to the file system.
constexpr std::int64_t kVacuumFreePages = 256;
// The hourly table has no index on its hour: after a fruitless look for old
// rollups, the next look waits this long.
constexpr std::int64_t kHourlyPruneRecheckMs = kHourMs;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Leaves a statement ready for its next use whatever path the caller takes.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// The first version's tables: `results` from the column table (integers as
// integers, ratios as reals, flags 0 or 1), its indexes and the rollups.
// SQLite needs auto_vacuum set before the first table, so it is part of
// creating.
constexpr const char* kFirstSchemaRest = R"sql(
CREATE INDEX results_box_link_start ON results (box_id, interface, start_ms);
CREATE INDEX results_start ON results (start_ms);
CREATE TABLE hourly (
  box_id TEXT NOT NULL,
  interface TEXT NOT NULL,
  hour_ms INTEGER NOT NULL,
  box_name TEXT NOT NULL,
  results INTEGER NOT NULL,
  committed_bitps INTEGER NOT NULL,
  delivered_min REAL NOT NULL,
  delivered_mean REAL NOT NULL,
  delivered_max REAL NOT NULL,
  datagrams_sent INTEGER NOT NULL,
  datagrams_lost INTEGER NOT NULL,
  PRIMARY KEY (box_id, interface, hour_ms));
)sql";

// Each link's latest row and its last row that was not short, by their keys
// alone, and when the link's current run of short rows began (NULL when its
// latest row is not short): what the fleet's views read, so that they cost
// the number of links, not of rows. Kept by triggers in the record itself,
// so that every writer keeps it, whatever its version.
constexpr const char* kLinksTable = R"sql(
CREATE TABLE links (
  link_key TEXT NOT NULL,
  interface TEXT NOT NULL,
  sink_id TEXT NOT NULL,
  session_id INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  good_sink_id TEXT,
  good_session_id INTEGER,
  good_start_ms INTEGER,
  good_end_ms INTEGER,
  short_since_ms INTEGER,
  PRIMARY KEY (link_key, interface)) WITHOUT ROWID;
)sql";
constexpr int kLinksVersion = 3;

// LinkBoxId in SQL over `p`box_id and `p`peer.
std::string LinkKeyOf(std::string_view p) {
  const std::string box = std::string(p) + "box_id", peer = std::string(p) + "peer";
  return "(CASE WHEN " + box + " <> '' THEN " + box + " WHEN substr(" + peer + ", 1, 1) = '[' AND instr(" +
         peer + ", ']') > 0 THEN 'v1:' || substr(" + peer + ", 2, instr(" + peer +
         ", ']') - 2) WHEN substr(" + peer + ", 1, 1) = '[' THEN 'v1:' || substr(" + peer +
         ", 2) WHEN instr(" + peer + ", ':') > 0 THEN 'v1:' || substr(" + peer + ", 1, instr(" + peer +
         ", ':') - 1) ELSE 'v1:' || " + peer + " END)";
}

// The rule as constants, over the columns of schema `version`: a trigger
// takes no parameters. Its text changes with the rule (or with the columns
// it reads), which makes the table be filled again: at the schema step
// that changes it, and whenever the triggers found are not this program's
// (EnsureLinkUpkeep).
std::string ShortConstant(int version) {
  char delivered[32], loss[32];
  std::snprintf(delivered, sizeof delivered, "%.17g", kShortDeliveredShare);
  std::snprintf(loss, sizeof loss, "%.17g", kShortLossShare);
  return ShortSql(delivered, loss, HasColumn("sustained_bitps", version));
}

// A link's rows in the order that makes one its latest: by start, then
// end, then key. `a`: a table alias; `prefix`: the links table's "good_".
std::string Later(std::string_view a) {
  const std::string p(a);
  return p + ".start_ms DESC, " + p + ".end_ms DESC, " + p + ".sink_id DESC, " + p + ".session_id DESC";
}
std::string Earlier(std::string_view a) {
  const std::string p(a);
  return p + ".start_ms, " + p + ".end_ms, " + p + ".sink_id, " + p + ".session_id";
}
std::string KeyTuple(std::string_view a, std::string_view prefix = "") {
  const std::string p = std::string(a) + "." + std::string(prefix);
  return "(" + p + "start_ms, " + p + "end_ms, " + p + "sink_id, " + p + "session_id)";
}

// The rows of the link of stored box id `box`, interface `interface` and
// LinkBoxId `key` (SQL expressions), under alias `a`, when it is a box with
// an id: through the (box id, interface, start) index.
// LinkBoxId as text: an index of an expression without one would be of
// no use for comparisons with a text column (links.link_key), which apply
// the column's affinity.
std::string PeerKeyOf(std::string_view p) { return "CAST(" + LinkKeyOf(p) + " AS TEXT)"; }

struct LinkRows {
  std::string from;   // the table and its alias
  std::string where;  // the condition on them
};
LinkRows OfBoxLink(std::string_view a, const std::string& box, const std::string& interface) {
  const std::string p(a);
  return {"results " + p,
          box + " <> '' AND " + p + ".box_id = " + box + " AND " + p + ".interface = " + interface};
}

constexpr int kPeerIndexVersion = 5;

// ... and when it is a version-1 box, keyed by its peer: from schema
// version 5 on, through the index of version-1 rows by their key, so that a
// link's lookup never walks every version-1 row. Named, since without
// statistics the planner takes the (box id, interface) index as just as
// good, and the literal empty box id, which that index needs, is there.
LinkRows OfPeerLink(std::string_view a, const std::string& box, const std::string& interface,
                    const std::string& key, int version) {
  const std::string p(a);
  return {"results " + p + (version >= kPeerIndexVersion ? " INDEXED BY results_peer_link" : ""),
          box + " = '' AND " + p + ".box_id = '' AND " + PeerKeyOf(p + ".") + " = " + key + " AND " + p +
              ".interface = " + interface};
}

// Version-1 rows by link, in the order that makes one a link's latest.
std::string PeerLinkIndexSql() {
  return "CREATE INDEX results_peer_link ON results (" + PeerKeyOf("") +
         ", interface, start_ms, end_ms, sink_id, session_id) WHERE box_id = ''; ";
}

// The end of the link's first row after its last good row (`l`.`prefix`*;
// every row after it is short): one step along the index.
std::string RunSinceAlong(const LinkRows& rows, std::string_view l, std::string_view prefix) {
  const std::string good = std::string(l) + "." + std::string(prefix);
  return "(SELECT s.end_ms FROM " + rows.from + " WHERE " + rows.where + " AND (" + good +
         "start_ms IS NULL OR " + KeyTuple("s") + " > " + KeyTuple(l, prefix) + ") ORDER BY " + Earlier("s") +
         " LIMIT 1)";
}
std::string RunSince(const std::string& box, const std::string& interface, const std::string& key,
                     std::string_view l, std::string_view prefix, int version) {
  return "(CASE WHEN " + box + " <> '' THEN " + RunSinceAlong(OfBoxLink("s", box, interface), l, prefix) +
         " ELSE " + RunSinceAlong(OfPeerLink("s", box, interface, key, version), l, prefix) + " END)";
}

// One link recomputed from its rows, when it has no entry (the statement
// before removed it when it needed that): its latest row, its last good
// row (a walk back over its current run) and the run's start. Once for a
// box with an id and once for a version-1 box: only the one that `box`
// names finds rows.
std::string RecomputeLinkAlong(const LinkRows& x, const LinkRows& y, const std::string& box,
                               const std::string& interface, const std::string& key, int version) {
  return "INSERT INTO links (link_key, interface, sink_id, session_id, start_ms, end_ms, good_sink_id, "
         "good_session_id, good_start_ms, good_end_ms, short_since_ms) "
         "SELECT " +
         key + ", " + interface +
         ", r.sink_id, r.session_id, r.start_ms, r.end_ms, g.sink_id, g.session_id, g.start_ms, g.end_ms, "
         "CASE WHEN g.sink_id IS NULL OR g.sink_id <> r.sink_id OR g.session_id <> r.session_id THEN " +
         RunSince(box, interface, key, "g", "", version) +
         " END FROM (SELECT x.sink_id, x.session_id, x.start_ms, x.end_ms FROM " + x.from + " WHERE " +
         x.where + " ORDER BY " + Later("x") +
         " LIMIT 1) AS r LEFT JOIN (SELECT y.sink_id, y.session_id, y.start_ms, y.end_ms FROM " + y.from +
         " WHERE " + y.where + " AND NOT " + ShortConstant(version) + " ORDER BY " + Later("y") +
         " LIMIT 1) AS g ON 1 WHERE NOT EXISTS (SELECT 1 FROM links WHERE link_key = " + key +
         " AND interface = " + interface + "); ";
}
std::string RecomputeLink(const std::string& box, const std::string& interface, const std::string& key,
                          int version) {
  return RecomputeLinkAlong(OfBoxLink("x", box, interface), OfBoxLink("y", box, interface), box, interface,
                            key, version) +
         RecomputeLinkAlong(OfPeerLink("x", box, interface, key, version),
                            OfPeerLink("y", box, interface, key, version), box, interface, key, version);
}

// The latest good row's and the latest row's parts of a new row's entry.
std::string GoodOrNull(std::string_view column, int version) {
  return "CASE WHEN " + ShortConstant(version) + " THEN NULL ELSE " + std::string(column) + " END";
}

// A new row later than its link's latest (the common case) moves the entry
// on by itself: a good row is the new last good row and ends the run, a
// short one starts a run or extends it. A row older than the latest that
// falls after the last good row becomes it (if good) and the run's start is
// looked up again. A row pruned before the last good row changes nothing;
// the latest or the last good row recomputes its link; one in the run looks
// up the run's start again. Rows a retried batch leaves as they are fire
// nothing.
std::string LinkTriggersSql(int version) {
  const std::string new_key = LinkKeyOf("NEW.");
  const std::string old_key = LinkKeyOf("OLD.");
  const std::string new_link = "link_key = " + new_key + " AND interface = NEW.interface";
  const std::string old_link = "link_key = " + old_key + " AND interface = OLD.interface";
  const std::string new_tuple = "(NEW.start_ms, NEW.end_ms, NEW.sink_id, NEW.session_id)";
  const std::string old_tuple = "(OLD.start_ms, OLD.end_ms, OLD.sink_id, OLD.session_id)";
  const std::string new_good = "(SELECT NOT " + ShortConstant(version) +
                               " FROM results WHERE sink_id = NEW.sink_id AND session_id = NEW.session_id)";
  return "CREATE TRIGGER links_after_insert AFTER INSERT ON results BEGIN "
         "INSERT INTO links (link_key, interface, sink_id, session_id, start_ms, end_ms, good_sink_id, "
         "good_session_id, good_start_ms, good_end_ms, short_since_ms) SELECT " +
         LinkKeyOf("") + ", interface, sink_id, session_id, start_ms, end_ms, " +
         GoodOrNull("sink_id", version) + ", " + GoodOrNull("session_id", version) + ", " +
         GoodOrNull("start_ms", version) + ", " + GoodOrNull("end_ms", version) + ", CASE WHEN " +
         ShortConstant(version) +
         " THEN end_ms END FROM results WHERE sink_id = NEW.sink_id AND session_id = NEW.session_id "
         "ON CONFLICT (link_key, interface) DO UPDATE SET sink_id = excluded.sink_id, "
         "session_id = excluded.session_id, start_ms = excluded.start_ms, end_ms = excluded.end_ms, "
         "good_sink_id = coalesce(excluded.good_sink_id, links.good_sink_id), "
         "good_session_id = CASE WHEN excluded.good_sink_id IS NULL THEN links.good_session_id "
         "ELSE excluded.good_session_id END, "
         "good_start_ms = CASE WHEN excluded.good_sink_id IS NULL THEN links.good_start_ms "
         "ELSE excluded.good_start_ms END, "
         "good_end_ms = CASE WHEN excluded.good_sink_id IS NULL THEN links.good_end_ms "
         "ELSE excluded.good_end_ms END, "
         "short_since_ms = CASE WHEN excluded.short_since_ms IS NULL THEN NULL "
         "ELSE coalesce(links.short_since_ms, excluded.short_since_ms) END WHERE " +
         KeyTuple("excluded") + " > " + KeyTuple("links") +
         "; UPDATE links SET good_sink_id = NEW.sink_id, " +
         "good_session_id = NEW.session_id, good_start_ms = NEW.start_ms, good_end_ms = NEW.end_ms WHERE " +
         new_link + " AND " + new_tuple + " < " + KeyTuple("links") + " AND " + new_good +
         " AND (good_start_ms IS NULL OR " + new_tuple + " > " + KeyTuple("links", "good_") +
         "); UPDATE links SET short_since_ms = " +
         RunSince("NEW.box_id", "NEW.interface", new_key, "links", "good_", version) + " WHERE " + new_link +
         " AND " + new_tuple + " < " + KeyTuple("links") + " AND (good_start_ms IS NULL OR " + new_tuple +
         " >= " + KeyTuple("links", "good_") +
         ") AND NOT (good_sink_id IS sink_id AND good_session_id IS session_id); END; "
         "CREATE TRIGGER links_after_delete AFTER DELETE ON results BEGIN "
         "DELETE FROM links WHERE " +
         old_link +
         " AND ((sink_id = OLD.sink_id AND session_id = OLD.session_id) OR "
         "(good_sink_id = OLD.sink_id AND good_session_id = OLD.session_id)); " +
         RecomputeLink("OLD.box_id", "OLD.interface", old_key, version) +
         "UPDATE links SET short_since_ms = " +
         RunSince("OLD.box_id", "OLD.interface", old_key, "links", "good_", version) + " WHERE " + old_link +
         " AND (good_start_ms IS NULL OR " + old_tuple + " > " + KeyTuple("links", "good_") +
         ") AND short_since_ms IS NOT NULL; END;";
}

// The first row after the entry's last good row among the rows `of_rows`
// picks (alias s), for the whole table's fill: by the box id, or by the
// key among version-1 rows, each along its own index.
std::string FirstAfterGood(const std::string& from, const std::string& of_rows) {
  return "(SELECT s.start_ms, s.end_ms, s.sink_id, s.session_id FROM " + from + " WHERE " + of_rows +
         " AND s.interface = links.interface AND (links.good_start_ms IS NULL OR " + KeyTuple("s") + " > " +
         KeyTuple("links", "good_") + ") ORDER BY " + Earlier("s") + " LIMIT 1)";
}

std::string RunStartsSql(int version);

// The whole table from the rows: after the step that adds it, and whenever
// the triggers found are not this program's (the short rule changed).
std::string FillLinksSql(int version) {
  const std::string key = LinkKeyOf("");
  const std::string order = "ORDER BY start_ms DESC, end_ms DESC, sink_id DESC, session_id DESC";
  return "INSERT INTO links (link_key, interface, sink_id, session_id, start_ms, end_ms, good_sink_id, "
         "good_session_id, good_start_ms, good_end_ms, short_since_ms) "
         "SELECT r.link_key, r.interface, r.sink_id, r.session_id, r.start_ms, r.end_ms, g.sink_id, "
         "g.session_id, g.start_ms, g.end_ms, NULL FROM (SELECT link_key, interface, sink_id, session_id, "
         "start_ms, end_ms FROM (SELECT " +
         key +
         " AS link_key, interface, sink_id, session_id, start_ms, end_ms, row_number() OVER (PARTITION BY " +
         key + ", interface " + order +
         ") AS n FROM results) WHERE n = 1) AS r LEFT JOIN (SELECT link_key, interface, sink_id, session_id, "
         "start_ms, end_ms FROM (SELECT " +
         key +
         " AS link_key, interface, sink_id, session_id, start_ms, end_ms, row_number() OVER (PARTITION BY " +
         key + ", interface " + order + ") AS n FROM results WHERE NOT " + ShortConstant(version) +
         ") WHERE n = 1) AS g ON g.link_key = r.link_key AND g.interface = r.interface WHERE true; " +
         RunStartsSql(version);
}

// Each entry's run start, from the rows, for the whole table's fill.
std::string RunStartsSql(int version) {
  const LinkRows peer = OfPeerLink("s", "''", "links.interface", "links.link_key", version);
  return "UPDATE links SET short_since_ms = (SELECT u.end_ms FROM (SELECT * FROM " +
         FirstAfterGood("results s", "s.box_id = links.link_key") + " UNION ALL SELECT * FROM " +
         FirstAfterGood(peer.from, peer.where) + ") AS u ORDER BY " + Earlier("u") +
         " LIMIT 1) WHERE good_sink_id IS NULL OR NOT (good_sink_id = sink_id AND good_session_id = "
         "session_id); ";
}

// The triggers and the table as schema `version`'s rule has them.
std::string LinkUpkeepSql(int version) {
  return "DROP TRIGGER IF EXISTS links_after_insert; DROP TRIGGER IF EXISTS links_after_delete; "
         "DELETE FROM links; " +
         LinkTriggersSql(version) + " " + FillLinksSql(version);
}

// The step that indexes version-1 rows by their key: the triggers are made
// again so that their lookups are planned with the index. The table they
// keep is right as it is.
std::string PeerIndexStepSql(int version) {
  return PeerLinkIndexSql() +
         "DROP TRIGGER IF EXISTS links_after_insert; DROP TRIGGER IF EXISTS links_after_delete; " +
         LinkTriggersSql(version);
}

// Whether step `version` changes what the links table's rule reads: the
// step that adds the links table makes it with the rule its columns allow,
// and a later step that gives the rule new columns makes it again.
bool ChangesLinkRule(int version) {
  return version > kLinksVersion && ShortConstant(version) != ShortConstant(version - 1);
}

// The SQL of schema step `version`, to run in one transaction with it.
std::string SchemaStepSql(int version) {
  if (version == 1) return CreateResultsSql(SqliteColumnDefinition) + kFirstSchemaRest;
  std::string sql = AddColumnsSql(version, SqliteColumnDefinition) + SchemaWritersSql(version);
  if (version == kLinksVersion) sql += kLinksTable + LinkUpkeepSql(version);
  if (ChangesLinkRule(version)) sql += LinkUpkeepSql(version);
  if (version == kPeerIndexVersion) sql += PeerIndexStepSql(version);
  if (version == kHourlyProbesVersion) sql += kHourlyProbesSql;
  return sql;
}

std::string InsertSql() {
  std::string sql = "INSERT INTO results (" + ColumnList() + ") VALUES (";
  for (std::size_t i = 1; i <= RecordColumns().size(); ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return sql + ") ON CONFLICT (sink_id, session_id) DO NOTHING";
}

// Every hour in [?1, ?2) recomputed from the raw rows, so that a late row or
// a pass run twice never counts anything twice. The latest row of the hour
// gives the box's name and the commitment.
constexpr const char* kRollup = R"sql(
INSERT INTO hourly (box_id, interface, hour_ms, box_name, results, committed_bitps,
                    delivered_min, delivered_mean, delivered_max, datagrams_sent, datagrams_lost,
                    idle_ms, loaded_ms)
SELECT g.box_id, g.interface, g.hour_ms,
  (SELECT r.box_name FROM results r WHERE r.box_id = g.box_id AND r.interface = g.interface
     AND r.start_ms >= g.hour_ms AND r.start_ms < g.hour_ms + 3600000
     ORDER BY r.start_ms DESC LIMIT 1),
  g.results,
  (SELECT r.committed_bitps FROM results r WHERE r.box_id = g.box_id AND r.interface = g.interface
     AND r.start_ms >= g.hour_ms AND r.start_ms < g.hour_ms + 3600000
     ORDER BY r.start_ms DESC LIMIT 1),
  g.delivered_min, g.delivered_mean, g.delivered_max, g.datagrams_sent, g.datagrams_lost,
  g.idle_ms, g.loaded_ms
FROM (SELECT box_id, interface, start_ms - start_ms % 3600000 AS hour_ms, count(*) AS results,
        min(delivered_bitps) AS delivered_min, avg(delivered_bitps) AS delivered_mean,
        max(delivered_bitps) AS delivered_max, sum(datagrams_sent) AS datagrams_sent,
        sum(lost) AS datagrams_lost, avg(idle_median_ms) AS idle_ms, avg(loaded_median_ms) AS loaded_ms
      FROM results WHERE start_ms >= ?1 AND start_ms < ?2
      GROUP BY box_id, interface, start_ms - start_ms % 3600000) AS g
WHERE true
ON CONFLICT (box_id, interface, hour_ms) DO UPDATE SET
  box_name = excluded.box_name, results = excluded.results,
  committed_bitps = excluded.committed_bitps, delivered_min = excluded.delivered_min,
  delivered_mean = excluded.delivered_mean, delivered_max = excluded.delivered_max,
  datagrams_sent = excluded.datagrams_sent, datagrams_lost = excluded.datagrams_lost,
  idle_ms = excluded.idle_ms, loaded_ms = excluded.loaded_ms
)sql";

// The oldest raw rows first, never one at or after ?1, at most ?2 of them.
constexpr const char* kPruneRaw =
    "DELETE FROM results WHERE rowid IN "
    "(SELECT rowid FROM results WHERE start_ms < ?1 ORDER BY start_ms LIMIT ?2)";
// ... and, for the size cap once nothing older may go, the oldest rows
// without the fleet's signature, however young.
constexpr const char* kPruneUnsigned =
    "DELETE FROM results WHERE rowid IN "
    "(SELECT rowid FROM results WHERE start_ms < ?1 AND authenticated = 0 ORDER BY start_ms LIMIT ?2)";
constexpr const char* kPruneHourly =
    "DELETE FROM hourly WHERE rowid IN (SELECT rowid FROM hourly WHERE hour_ms < ?1 LIMIT ?2)";

// Newest first. An empty text or a null bound means "any".
std::string ReadSql(int version) {
  return "SELECT " + ColumnList("", version) +
         " FROM results "
         "WHERE (?1 = '' OR box_name = ?1 OR box_id = ?1) AND (?2 = '' OR interface = ?2) "
         "AND (?3 IS NULL OR start_ms >= ?3) AND (?4 IS NULL OR start_ms < ?4) "
         "AND (?5 = 0 OR " +
         ShortSql("?6", "?7", HasColumn("sustained_bitps", version)) +
         ") ORDER BY start_ms DESC, end_ms DESC, session_id DESC LIMIT ?8";
}

// LinkBoxId in SQL: the box id, else "v1:" and the peer's address without
// its port ("ADDR:PORT" or "[ADDR]:PORT").
#define NICPROBE_LINK_KEY                                                          \
  "CASE WHEN box_id <> '' THEN box_id "                                            \
  "WHEN substr(peer, 1, 1) = '[' AND instr(peer, ']') > 0 "                        \
  "THEN 'v1:' || substr(peer, 2, instr(peer, ']') - 2) "                           \
  "WHEN substr(peer, 1, 1) = '[' THEN 'v1:' || substr(peer, 2) "                   \
  "WHEN instr(peer, ':') > 0 THEN 'v1:' || substr(peer, 1, instr(peer, ':') - 1) " \
  "ELSE 'v1:' || peer END"
// IsShort in SQL, its shares bound as ?1 and ?2.
std::string Short(int version) { return ShortSql("?1", "?2", HasColumn("sustained_bitps", version)); }

// Boxes with an id: the latest rowid of each link from the (box id,
// interface, start) index alone, then those rows; or, when links have many
// rows each, one step along the index to the next link and one to its
// latest row, so that the cost follows the number of links. Version-1 rows (few, if any) are
// grouped by address: SQLite gives the other columns of the row that holds
// the max() of a group.
std::string LatestPerBoxLinkSql(int version) {
  return "SELECT " + ColumnList("r.", version) +
         " FROM results r JOIN (SELECT rowid AS id, max(start_ms) FROM results "
         "WHERE box_id <> '' GROUP BY box_id, interface) AS latest ON r.rowid = latest.id";
}
constexpr const char* kRowsAbout =
    "SELECT (SELECT max(rowid) FROM results) - (SELECT min(rowid) FROM results) + 1";
// Reading the whole index costs about as much per row as two steps along it
// cost per link: past this many rows a link, stepping is quicker.
constexpr std::int64_t kRowsPerLinkToStep = 32;
constexpr const char* kNextLink =
    "SELECT box_id, interface FROM results WHERE box_id <> '' AND (box_id, interface) > (?1, ?2) "
    "ORDER BY box_id, interface LIMIT 1";
std::string LatestOfLinkSql(int version) {
  return "SELECT " + ColumnList("r.", version) +
         " FROM results r WHERE box_id = ?1 AND interface = ?2 ORDER BY start_ms DESC, end_ms DESC LIMIT 1";
}
std::string LatestPerVersion1LinkSql(int version) {
  return "SELECT " + ColumnList("r.", version) +
         ", max(r.start_ms) FROM results r WHERE r.box_id = '' GROUP BY "
         "CASE WHEN substr(peer, 1, 1) = '[' AND instr(peer, ']') > 0 THEN substr(peer, 2, instr(peer, ']') "
         "- 2) "
         "WHEN substr(peer, 1, 1) = '[' THEN substr(peer, 2) "
         "WHEN instr(peer, ':') > 0 THEN substr(peer, 1, instr(peer, ':') - 1) ELSE peer END, interface";
}

// Per link whose latest rows are short: the end of the first of them. For
// every link at once, when many are short.
std::string ShortRunsSql(int version) {
  return "WITH keyed AS (SELECT " NICPROBE_LINK_KEY " AS link_key, interface, start_ms, end_ms, " +
         Short(version) +
         " AS bad FROM results), "
         "good AS (SELECT link_key, interface, max(start_ms) AS good_start FROM keyed WHERE NOT bad "
         "GROUP BY link_key, interface) "
         "SELECT k.link_key, k.interface, min(k.end_ms) FROM keyed k LEFT JOIN good g "
         "ON g.link_key = k.link_key AND g.interface = k.interface "
         "WHERE k.bad AND (g.good_start IS NULL OR k.start_ms > g.good_start) GROUP BY k.link_key, "
         "k.interface";
}
// ... and for one link (?3 its LinkBoxId, ?4 its interface, ?5 its stored
// box id), through the index, when few are.
#define NICPROBE_ONE_LINK " box_id = ?5 AND interface = ?4 AND (?5 <> '' OR " NICPROBE_LINK_KEY " = ?3) "
std::string ShortRunSql(int version) {
  return "SELECT min(end_ms) FROM results WHERE" NICPROBE_ONE_LINK "AND " + Short(version) +
         " AND start_ms > coalesce((SELECT max(start_ms) FROM results WHERE" NICPROBE_ONE_LINK "AND NOT " +
         Short(version) + "), -9223372036854775807)";
}

// The fleet's read: the links table and, by their key, the rows it names.
std::string LinksLatestSql(int version) {
  return "SELECT " + ColumnList("r.", version) +
         ", l.short_since_ms FROM links l JOIN results r ON r.sink_id = l.sink_id AND r.session_id = "
         "l.session_id";
}

// Every statement that names the record's columns, made once for each
// schema version a reader may find (a writer's record is always this
// program's version, or a newer one with all of its columns).
struct RowStatements {
  explicit RowStatements(int version)
      : read(ReadSql(version)),
        latest_per_box_link(LatestPerBoxLinkSql(version)),
        latest_of_link(LatestOfLinkSql(version)),
        latest_per_version1_link(LatestPerVersion1LinkSql(version)),
        links_latest(LinksLatestSql(version)),
        short_runs(ShortRunsSql(version)),
        short_run(ShortRunSql(version)) {}
  std::string insert = InsertSql();
  std::string read;
  std::string latest_per_box_link;
  std::string latest_of_link;
  std::string latest_per_version1_link;
  std::string links_latest;
  std::string short_runs;
  std::string short_run;
};
const RowStatements& Sql(int version) {
  static const std::vector<RowStatements> each_version = [] {
    std::vector<RowStatements> statements;
    for (int version = 1; version <= kRecordSchemaVersion; ++version) statements.emplace_back(version);
    return statements;
  }();
  return each_version[std::clamp(version, 1, kRecordSchemaVersion) - 1];
}
// More short links than this and one pass over every row is quicker.
constexpr std::size_t kShortRunLookups = 1000;

// One link's rows in [?4, ?5): ?1 its LinkBoxId, ?2 its interface, ?3 its
// stored box id (empty for a version-1 link, found by its address).
#define NICPROBE_SERIES_WHERE                                                 \
  " WHERE box_id = ?3 AND interface = ?2 AND (?3 <> '' OR " NICPROBE_LINK_KEY \
  " = ?1) AND start_ms >= ?4 AND start_ms < ?5"
// ... and a version-1 link's, through the index of version-1 rows by
// their key (?3 is empty).
#define NICPROBE_PEER_SERIES_WHERE                             \
  " WHERE box_id = '' AND ?3 = '' AND CAST(" NICPROBE_LINK_KEY \
  " AS TEXT) = ?1 AND interface = ?2 "                         \
  "AND start_ms >= ?4 AND start_ms < ?5"
constexpr const char* kSeriesRawCount =
    "SELECT count(*) FROM (SELECT 1 FROM results" NICPROBE_SERIES_WHERE " LIMIT ?6)";
// The link's oldest raw row before the range's end, wherever the range
// starts: rollups older than it stand for raw rows already pruned, while
// the rollup of an hour whose rows merely begin before the range does not.
// (?4 is bound and unused.)
constexpr const char* kSeriesRawOldest =
    "SELECT min(start_ms) FROM results WHERE box_id = ?3 AND interface = ?2 AND (?3 <> '' "
    "OR " NICPROBE_LINK_KEY " = ?1) AND start_ms < ?5";
// A link's raw rows in the order of their start; the probes' round trips
// where the record has their columns.
std::string SeriesRawSql(const char* where, int version) {
  const bool probes = HasColumn("idle_median_ms", version);
  return std::string(
             "SELECT start_ms, committed_bitps, delivered_bitps, delivered_bitps, delivered_bitps, "
             "far_end_loss, 1, ") +
         (probes ? "idle_median_ms, loaded_median_ms" : "NULL, NULL") + " FROM results" + where +
         " ORDER BY start_ms, end_ms";
}
// A link's raw rows by the hour (the rollups keep no peer, and no probes).
std::string SeriesRawHoursSql(const char* where, int version) {
  const bool probes = HasColumn("idle_median_ms", version);
  return std::string(
             "SELECT start_ms - start_ms % 3600000 AS hour, max(committed_bitps), avg(delivered_bitps), "
             "min(delivered_bitps), max(delivered_bitps), "
             "CASE WHEN sum(datagrams_sent) > 0 THEN CAST(sum(lost) AS REAL) / sum(datagrams_sent) ELSE 0 "
             "END, "
             "count(*), ") +
         (probes ? "avg(idle_median_ms), avg(loaded_median_ms)" : "NULL, NULL") + " FROM results" + where +
         " GROUP BY hour ORDER BY hour";
}
// Rollups that reach back before ?6 (the raw rows' first hour).
constexpr const char* kSeriesHourlyOlder =
    "SELECT count(*) FROM hourly WHERE box_id = ?1 AND interface = ?2 AND hour_ms >= ?3 AND hour_ms < ?4 "
    "AND hour_ms < ?5";
// The rollups of a link's hours; their round trips where the record keeps them.
std::string SeriesHourlySql(int version) {
  return std::string(
             "SELECT hour_ms, committed_bitps, delivered_mean, delivered_min, delivered_max, "
             "CASE WHEN datagrams_sent > 0 THEN CAST(datagrams_lost AS REAL) / datagrams_sent ELSE 0 END, "
             "results, ") +
         (version >= kHourlyProbesVersion ? "idle_ms, loaded_ms" : "NULL, NULL") +
         " FROM hourly WHERE box_id = ?1 AND interface = ?2 AND hour_ms >= ?3 AND hour_ms < ?4 ORDER BY "
         "hour_ms";
}
constexpr const char* kPeerSeriesRawCount =
    "SELECT count(*) FROM (SELECT 1 FROM results" NICPROBE_PEER_SERIES_WHERE " LIMIT ?6)";

std::int64_t FloorHour(std::int64_t unix_ms) {
  std::int64_t remainder = unix_ms % kHourMs;
  return remainder < 0 ? unix_ms - remainder - kHourMs : unix_ms - remainder;
}

std::int64_t ClampToInt64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

std::uint64_t NonNegative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::string DbError(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  int system_error = sqlite3_system_errno(db);
  if (system_error != 0 && (sqlite3_errcode(db) & 0xff) != SQLITE_FULL) {
    text += " (" + ErrorText(system_error) + ")";
  }
  return text;
}

Result<Statement> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    return Failure{DbError(db)};
  }
  return Statement(raw);
}

// Constant SQL only: nothing built from values ever runs through here.
Result<> Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Failure{DbError(db)};
  return Done{};
}

// The first column of the first row of constant SQL; nullopt when the row
// or its value is missing.
Result<std::optional<std::int64_t>> QueryInt(sqlite3* db, const char* sql) {
  Result<Statement> statement = Prepare(db, sql);
  if (!statement) return Failure{statement.error()};
  int step = sqlite3_step(statement->get());
  if (step == SQLITE_DONE) return std::optional<std::int64_t>();
  if (step != SQLITE_ROW) return Failure{DbError(db)};
  if (sqlite3_column_type(statement->get(), 0) == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
}

Result<std::int64_t> QueryCount(sqlite3* db, const char* sql) {
  Result<std::optional<std::int64_t>> value = QueryInt(db, sql);
  if (!value) return Failure{value.error()};
  return value->value_or(0);
}

Result<std::string> QueryText(sqlite3* db, const char* sql) {
  Result<Statement> statement = Prepare(db, sql);
  if (!statement) return Failure{statement.error()};
  int step = sqlite3_step(statement->get());
  if (step == SQLITE_DONE) return std::string();
  if (step != SQLITE_ROW) return Failure{DbError(db)};
  const unsigned char* text = sqlite3_column_text(statement->get(), 0);
  return std::string(text == nullptr ? "" : reinterpret_cast<const char*>(text));
}

std::string Text(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_STATIC: the row outlives the statement's step.
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Parameters ?1 ... ?N in the column table's order. A text or a blob is
// bound without a copy: the row outlives the statement's step.
void BindRow(sqlite3_stmt* statement, const RecordRow& row) {
  int index = 0;
  for (const RecordColumn& column : RecordColumns()) {
    ++index;
    const Cell cell = StoredCell(column, row);
    if (cell.null) {
      sqlite3_bind_null(statement, index);
      continue;
    }
    switch (column.type) {
      case ColumnType::kInteger:
      case ColumnType::kBoolean:
        sqlite3_bind_int64(statement, index, cell.integer);
        break;
      case ColumnType::kReal:
        sqlite3_bind_double(statement, index, cell.real);
        break;
      case ColumnType::kText:
        sqlite3_bind_text64(statement, index, cell.bytes.data(), cell.bytes.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        break;
      case ColumnType::kBlob:
        // No bytes at all would bind a null pointer, which SQLite takes for NULL.
        if (cell.bytes.empty()) {
          sqlite3_bind_zeroblob(statement, index, 0);
        } else {
          sqlite3_bind_blob64(statement, index, cell.bytes.data(), cell.bytes.size(), SQLITE_STATIC);
        }
        break;
    }
  }
}

// A row from a statement whose first columns are ColumnList()'s.
RecordRow ColumnsToRow(sqlite3_stmt* statement) {
  RecordRow row;
  int index = 0;
  for (const RecordColumn& column : RecordColumns()) {
    const int at = index++;
    Cell cell;
    if (column.optional && sqlite3_column_type(statement, at) == SQLITE_NULL) {
      cell.null = true;
    } else if (column.type == ColumnType::kReal) {
      cell.real = sqlite3_column_double(statement, at);
    } else if (column.type == ColumnType::kText || column.type == ColumnType::kBlob) {
      const void* bytes = sqlite3_column_blob(statement, at);
      const int size = sqlite3_column_bytes(statement, at);
      if (bytes != nullptr) cell.bytes = std::string_view(static_cast<const char*>(bytes), size);
    } else {
      cell.integer = sqlite3_column_int64(statement, at);
    }
    column.set(row, cell);
  }
  return row;
}

std::string Days(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / static_cast<double>(kDayMs));
  return text;
}

std::string Mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The oldest schema version whose sinks may write a file of `version`: a
// newer sink says so when its steps since then only added columns; without
// its word, only sinks of that version.
Result<std::int64_t> OldestWriter(sqlite3* db, std::int64_t version) {
  Result<std::int64_t> has_table =
      QueryCount(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_writers'");
  if (!has_table) return Failure{has_table.error()};
  if (has_table.value() == 0) return version;
  Result<std::optional<std::int64_t>> oldest = QueryInt(db, "SELECT max(oldest_version) FROM schema_writers");
  if (!oldest) return Failure{oldest.error()};
  return oldest.value().value_or(version);
}

// What the file holds: its schema version, after checking that it is an
// SQLite database and, when it is not new, nicprobe-sink's record.
Result<int> CheckSchema(sqlite3* db, const std::string& path) {
  Result<std::int64_t> objects = QueryCount(db, "SELECT count(*) FROM sqlite_master");
  if (!objects) {
    return Failure{path + ": not an SQLite database, or a damaged one (" + objects.error() +
                   "); left as it is"};
  }
  Result<std::int64_t> version = QueryCount(db, "PRAGMA user_version");
  if (!version) return Failure{path + ": cannot read its schema version: " + version.error()};
  if (version.value() > kSqliteSchemaVersion) {
    Result<std::int64_t> oldest = OldestWriter(db, version.value());
    if (!oldest || oldest.value() > kSqliteSchemaVersion) {
      return Failure{path + ": its schema version " + std::to_string(version.value()) +
                     " is newer than this program's (" + std::to_string(kSqliteSchemaVersion) +
                     "); left as it is: use a newer nicprobe-sink"};
    }
  }
  Result<std::int64_t> record_tables = QueryCount(
      db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('results', 'hourly')");
  if (!record_tables) return Failure{path + ": cannot read its schema: " + record_tables.error()};
  bool fresh = version.value() == 0 && objects.value() == 0;
  if (!fresh && (version.value() < 1 || record_tables.value() != 2)) {
    return Failure{path + ": an SQLite database, but not nicprobe-sink's record; left as it is"};
  }
  return static_cast<int>(version.value());
}

Result<> QuickCheck(sqlite3* db, const std::string& path) {
  Result<std::string> verdict = QueryText(db, "PRAGMA quick_check(1)");
  if (!verdict) return Failure{path + ": damaged (" + verdict.error() + "); left as it is"};
  if (verdict.value() != "ok") return Failure{path + ": damaged (" + verdict.value() + "); left as it is"};
  return Done{};
}

// `target` is the path, or a URI for it when flags say so.
Result<Db> OpenConnection(const std::string& path, int flags, const std::string& target = "") {
  sqlite3* raw = nullptr;
  const std::string& name = target.empty() ? path : target;
  int opened = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (opened != SQLITE_OK) {
    return Failure{path + ": cannot open: " + (db ? DbError(db.get()) : std::string(sqlite3_errstr(opened)))};
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// A writer is at work, or was and left its files: the log may hold rows
// the main file has not.
bool HasWriteAheadLog(const std::string& path) {
  struct stat status {};
  return stat((path + "-wal").c_str(), &status) == 0 || stat((path + "-shm").c_str(), &status) == 0;
}

// "file:" and the path with everything but plain characters escaped.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

// A read-only connection that leaves no file behind. SQLite makes the
// shared-memory and log files of a WAL database even for a reader, and a
// reader cannot remove them: a file nobody is writing (neither is there) is
// read as immutable instead, without them. With them there, a writer is (or
// was) at work and they belong to it anyway.
Result<Db> OpenReader(const std::string& path) {
  if (HasWriteAheadLog(path)) return OpenConnection(path, SQLITE_OPEN_READONLY);
  return OpenConnection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, FileUri(path) + "?immutable=1");
}

// Checks a file that is already there without writing to it: read-only, so
// that a file that is not a record never turns into one.
Result<> CheckExistingFile(const std::string& path, bool thorough) {
  Result<Db> db = OpenReader(path);
  if (!db) return Failure{db.error()};
  if (Result<> query_only = Exec(db->get(), "PRAGMA query_only = 1"); !query_only) {
    return Failure{path + ": " + query_only.error()};
  }
  Result<int> version = CheckSchema(db->get(), path);
  if (!version) return Failure{version.error()};
  if (thorough) return QuickCheck(db->get(), path);
  return Done{};
}

std::string Folder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Only the last component: a missing /var/lib is a broken system, not a
// first start.
Result<> EnsureFolder(const std::string& path) {
  std::string folder = Folder(path);
  if (mkdir(folder.c_str(), 0750) == 0 || errno == EEXIST) return Done{};
  return Failure{folder + ": cannot create the record's folder: " + ErrorText(errno)};
}

bool NeedsReconnect(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

class SqliteStore final : public RecordStore {
 public:
  SqliteStore(std::string path, StoreMode mode) : path_(std::move(path)), mode_(mode) {}

  // The read-only connection of `history`.
  Result<> ConnectReadOnly() {
    Result<Db> db = OpenReader(path_);
    if (!db) return Failure{db.error()};
    if (Result<> query_only = Exec(db->get(), "PRAGMA query_only = 1"); !query_only) {
      return Failure{path_ + ": " + query_only.error()};
    }
    Result<int> version = CheckSchema(db->get(), path_);
    if (!version) return Failure{version.error()};
    if (version.value() == 0) return Failure{path_ + ": holds no record yet"};
    read_version_ = version.value();
    db_ = std::move(db.value());
    return Done{};
  }

  // The writer's connection, made when first needed and made again after a
  // failure that a new connection may cure (a file system back to
  // read-write: a connection opened while it was read-only stays so).
  Result<> Connect() {
    if (db_) return Done{};
    Result<Db> db = OpenConnection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return Failure{db.error()};
    sqlite3* raw = db->get();
    if (sqlite3_db_readonly(raw, "main") == 1)
      return Failure{path_ + ": the file or its folder is read-only"};
    Result<int> version = CheckSchema(raw, path_);
    if (!version) return Failure{version.error()};
    // Before the first table, or it has no effect; harmless after.
    if (version.value() == 0) {
      if (Result<> vacuum = Exec(raw, "PRAGMA auto_vacuum = INCREMENTAL"); !vacuum) return Named(vacuum);
    }
    Result<std::string> journal = QueryText(raw, "PRAGMA journal_mode = WAL");
    if (!journal) return Named(journal);
    if (journal.value() != "wal")
      return Failure{path_ + ": cannot switch to WAL (journal mode " + journal.value() + ")"};
    for (const char* pragma : {"PRAGMA synchronous = NORMAL", "PRAGMA journal_size_limit = 67108864"}) {
      if (Result<> set = Exec(raw, pragma); !set) return Named(set);
    }
    if (Result<> migrated = Migrate(raw, version.value()); !migrated) return migrated;
    // A newer sink's triggers are its own to keep.
    if (version.value() <= kSqliteSchemaVersion) {
      if (Result<> links = EnsureLinkUpkeep(raw); !links) return links;
    }
    if (Result<> prepared = PrepareWriter(raw); !prepared) return prepared;
    db_ = std::move(db.value());
    if (Result<> start = FindRollupStart(); !start) {
      Disconnect();
      return start;
    }
    return Done{};
  }

  // A read-only connection is made once and kept, so the handle outlives the call.
  void Interrupt() override {
    if (mode_ == StoreMode::kReadOnly && db_) sqlite3_interrupt(db_.get());
  }

  Result<> Write(std::span<const RecordRow> rows) override {
    if (mode_ == StoreMode::kReadOnly) return Failure{path_ + ": opened read-only"};
    if (rows.empty()) return Done{};
    if (Result<> connected = Connect(); !connected) return Failure{WithoutPath(connected.error())};
    sqlite3* db = db_.get();
    if (Result<> begun = Exec(db, "BEGIN IMMEDIATE"); !begun) return Failed(begun);
    for (const RecordRow& row : rows) {
      StatementUse use(insert_.get());
      BindRow(insert_.get(), row);
      if (sqlite3_step(insert_.get()) != SQLITE_DONE) return RollBack();
    }
    if (sqlite3_step(commit_.get()) != SQLITE_DONE) {
      sqlite3_reset(commit_.get());
      return RollBack();
    }
    sqlite3_reset(commit_.get());
    for (const RecordRow& row : rows) NoteLateRow(row.start_unix_ms);
    return Done{};
  }

  Result<bool> Maintain(std::int64_t now_unix_ms, const Retention& retention, std::string& notice) override {
    if (mode_ == StoreMode::kReadOnly) return Failure{path_ + ": opened read-only"};
    if (Result<> connected = Connect(); !connected) return Failure{WithoutPath(connected.error())};
    using Step = Result<bool> (SqliteStore::*)(std::int64_t, const Retention&, std::string&);
    for (Step step : {&SqliteStore::RollUp, &SqliteStore::PruneRaw, &SqliteStore::PruneHourly,
                      &SqliteStore::KeepUnderCap, &SqliteStore::Reclaim}) {
      Result<bool> worked = (this->*step)(now_unix_ms, retention, notice);
      if (!worked) {
        if (NeedsReconnect(sqlite3_extended_errcode(db_.get()))) Disconnect();
        return worked;
      }
      if (worked.value()) return true;
    }
    return false;
  }

  Result<std::vector<RecordRow>> Read(const HistoryQuery& query) override {
    if (Result<> connected = EnsureReader(); !connected) return Failure{connected.error()};
    sqlite3* db = db_.get();
    Result<Statement> statement = Prepare(db, Sql(read_version_).read.c_str());
    if (!statement) return Failure{path_ + ": " + statement.error()};
    sqlite3_stmt* read = statement->get();
    BindText(read, 1, query.box);
    BindText(read, 2, query.link);
    if (query.since_unix_ms) sqlite3_bind_int64(read, 3, *query.since_unix_ms);
    if (query.until_unix_ms) sqlite3_bind_int64(read, 4, *query.until_unix_ms);
    sqlite3_bind_int(read, 5, query.short_only ? 1 : 0);
    sqlite3_bind_double(read, 6, kShortDeliveredShare);
    sqlite3_bind_double(read, 7, kShortLossShare);
    sqlite3_bind_int64(read, 8, query.limit == 0 ? -1 : ClampToInt64(query.limit));
    std::vector<RecordRow> rows;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(read)) == SQLITE_ROW) rows.push_back(ColumnsToRow(read));
    if (step != SQLITE_DONE) return Failure{path_ + ": cannot read: " + DbError(db)};
    return rows;
  }

  Result<std::vector<LinkLatest>> LatestPerLink() override {
    if (Result<> connected = EnsureReader(); !connected) return Failure{connected.error()};
    if (read_version_ >= kLinksVersion) return ReadLinks();
    sqlite3* db = db_.get();
    std::vector<LinkLatest> links;
    // The rowids say how many rows there are, near enough, without counting.
    Result<std::optional<std::int64_t>> rows = QueryInt(db, kRowsAbout);
    if (!rows) return Failure{path_ + ": " + rows.error()};
    const bool step_along = rows->value_or(0) > kRowsPerLinkToStep * static_cast<std::int64_t>(links_seen_);
    if (Result<> boxes = step_along ? StepAlongBoxLinks(links) : GroupBoxLinks(links); !boxes) {
      return Failure{boxes.error()};
    }
    Result<Statement> version1 = Prepare(db, Sql(read_version_).latest_per_version1_link.c_str());
    if (!version1) return Failure{path_ + ": " + version1.error()};
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(version1->get())) == SQLITE_ROW) {
      links.push_back(LinkLatest{ColumnsToRow(version1->get()), std::nullopt});
    }
    if (step != SQLITE_DONE) return Failure{path_ + ": cannot read: " + DbError(db)};
    std::size_t short_links = 0;
    for (const LinkLatest& link : links) short_links += IsShort(link.row) ? 1 : 0;
    links_seen_ = links.size();
    Result<> runs = short_links > kShortRunLookups ? ShortRunsAtOnce(links) : ShortRunsOneByOne(links);
    if (!runs) return Failure{runs.error()};
    return links;
  }

  Result<LinkSeries> ReadSeries(const SeriesQuery& query) override {
    if (Result<> connected = EnsureReader(); !connected) return Failure{connected.error()};
    const std::string stored_box_id = query.box_id.starts_with(kVersion1BoxPrefix) ? "" : query.box_id;
    auto bind_link = [&](sqlite3_stmt* statement) {
      BindText(statement, 1, query.box_id);
      BindText(statement, 2, query.link);
      BindText(statement, 3, stored_box_id);
      sqlite3_bind_int64(statement, 4, query.since_unix_ms);
      sqlite3_bind_int64(statement, 5, query.until_unix_ms);
    };
    const bool by_peer = stored_box_id.empty();
    Result<std::optional<std::int64_t>> raw_rows =
        QueryBound(by_peer ? kPeerSeriesRawCount : kSeriesRawCount, [&](sqlite3_stmt* statement) {
          bind_link(statement);
          sqlite3_bind_int64(statement, 6, ClampToInt64(query.max_raw_rows) + 1);
        });
    if (!raw_rows) return Failure{raw_rows.error()};
    bool too_many = raw_rows->value_or(0) > static_cast<std::int64_t>(query.max_raw_rows);
    LinkSeries series;
    if (by_peer) {
      series.hourly = too_many;
      const std::string sql = too_many ? SeriesRawHoursSql(NICPROBE_PEER_SERIES_WHERE, read_version_)
                                       : SeriesRawSql(NICPROBE_PEER_SERIES_WHERE, read_version_);
      return ReadPoints(sql.c_str(), bind_link, series);
    }
    Result<std::optional<std::int64_t>> oldest = QueryBound(kSeriesRawOldest, bind_link);
    if (!oldest) return Failure{oldest.error()};
    Result<std::optional<std::int64_t>> older_hours =
        QueryBound(kSeriesHourlyOlder, [&](sqlite3_stmt* statement) {
          BindText(statement, 1, query.box_id);
          BindText(statement, 2, query.link);
          sqlite3_bind_int64(statement, 3, FloorHour(query.since_unix_ms));
          sqlite3_bind_int64(statement, 4, query.until_unix_ms);
          sqlite3_bind_int64(statement, 5, oldest->has_value() ? FloorHour(**oldest) : query.until_unix_ms);
        });
    if (!older_hours) return Failure{older_hours.error()};
    series.hourly = too_many || older_hours->value_or(0) > 0;
    if (!series.hourly)
      return ReadPoints(SeriesRawSql(NICPROBE_SERIES_WHERE, read_version_).c_str(), bind_link, series);
    return ReadPoints(
        SeriesHourlySql(read_version_).c_str(),
        [&](sqlite3_stmt* statement) {
          BindText(statement, 1, query.box_id);
          BindText(statement, 2, query.link);
          sqlite3_bind_int64(statement, 3, FloorHour(query.since_unix_ms));
          sqlite3_bind_int64(statement, 4, query.until_unix_ms);
        },
        series);
  }

  std::string Describe() const override { return path_; }

 private:
  Result<std::vector<LinkLatest>> ReadLinks() {
    Result<Statement> statement = Prepare(db_.get(), Sql(read_version_).links_latest.c_str());
    if (!statement) return Failure{path_ + ": " + statement.error()};
    sqlite3_stmt* read = statement->get();
    const int since_column = static_cast<int>(RecordColumns().size());
    std::vector<LinkLatest> links;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(read)) == SQLITE_ROW) {
      LinkLatest link{ColumnsToRow(read), std::nullopt};
      if (sqlite3_column_type(read, since_column) != SQLITE_NULL)
        link.short_since_unix_ms = sqlite3_column_int64(read, since_column);
      links.push_back(std::move(link));
    }
    if (step != SQLITE_DONE) return Failure{path_ + ": cannot read: " + DbError(db_.get())};
    return links;
  }

  // Triggers that are not this program's (another short rule) make the
  // table again from the rows, in one transaction.
  Result<> EnsureLinkUpkeep(sqlite3* db) {
    Result<Statement> check = Prepare(
        db,
        "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('links_after_insert', "
        "'links_after_delete') AND instr(sql, ?1) > 0");
    if (!check) return Named(check);
    const std::string rule = ShortConstant(kRecordSchemaVersion);
    BindText(check->get(), 1, rule);
    if (sqlite3_step(check->get()) != SQLITE_ROW) return Failure{path_ + ": " + DbError(db)};
    if (sqlite3_column_int(check->get(), 0) == 2) return Done{};
    const std::string sql = LinkUpkeepSql(kRecordSchemaVersion);
    bool done = Exec(db, "BEGIN IMMEDIATE") && Exec(db, sql.c_str()) && Exec(db, "COMMIT");
    if (done) return Done{};
    Failure failure{path_ + ": cannot make the links table: " + DbError(db)};
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failure;
  }

  Result<> GroupBoxLinks(std::vector<LinkLatest>& links) {
    Result<Statement> latest = Prepare(db_.get(), Sql(read_version_).latest_per_box_link.c_str());
    if (!latest) return Failure{path_ + ": " + latest.error()};
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(latest->get())) == SQLITE_ROW) {
      links.push_back(LinkLatest{ColumnsToRow(latest->get()), std::nullopt});
    }
    if (step != SQLITE_DONE) return Failure{path_ + ": cannot read: " + DbError(db_.get())};
    return Done{};
  }

  Result<> StepAlongBoxLinks(std::vector<LinkLatest>& links) {
    Result<Statement> next = Prepare(db_.get(), kNextLink);
    if (!next) return Failure{path_ + ": " + next.error()};
    Result<Statement> latest = Prepare(db_.get(), Sql(read_version_).latest_of_link.c_str());
    if (!latest) return Failure{path_ + ": " + latest.error()};
    std::string box_id, interface;
    for (;;) {
      {
        StatementUse use(next->get());
        BindText(next->get(), 1, box_id);
        BindText(next->get(), 2, interface);
        int step = sqlite3_step(next->get());
        if (step == SQLITE_DONE) return Done{};
        if (step != SQLITE_ROW) return Failure{path_ + ": cannot read: " + DbError(db_.get())};
        box_id = Text(next->get(), 0);
        interface = Text(next->get(), 1);
      }
      StatementUse use(latest->get());
      BindText(latest->get(), 1, box_id);
      BindText(latest->get(), 2, interface);
      if (sqlite3_step(latest->get()) != SQLITE_ROW)
        return Failure{path_ + ": cannot read: " + DbError(db_.get())};
      links.push_back(LinkLatest{ColumnsToRow(latest->get()), std::nullopt});
    }
  }

  Result<> ShortRunsAtOnce(std::vector<LinkLatest>& links) {
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < links.size(); ++i)
      index.emplace(std::make_pair(LinkBoxId(links[i].row), links[i].row.interface), i);
    Result<Statement> runs = Prepare(db_.get(), Sql(read_version_).short_runs.c_str());
    if (!runs) return Failure{path_ + ": " + runs.error()};
    sqlite3_bind_double(runs->get(), 1, kShortDeliveredShare);
    sqlite3_bind_double(runs->get(), 2, kShortLossShare);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(runs->get())) == SQLITE_ROW) {
      auto found = index.find({Text(runs->get(), 0), Text(runs->get(), 1)});
      if (found != index.end())
        links[found->second].short_since_unix_ms = sqlite3_column_int64(runs->get(), 2);
    }
    if (step != SQLITE_DONE) return Failure{path_ + ": cannot read: " + DbError(db_.get())};
    return Done{};
  }

  Result<> ShortRunsOneByOne(std::vector<LinkLatest>& links) {
    Result<Statement> run = Prepare(db_.get(), Sql(read_version_).short_run.c_str());
    if (!run) return Failure{path_ + ": " + run.error()};
    sqlite3_stmt* statement = run->get();
    for (LinkLatest& link : links) {
      if (!IsShort(link.row)) continue;
      StatementUse use(statement);
      const std::string box_id = LinkBoxId(link.row);
      sqlite3_bind_double(statement, 1, kShortDeliveredShare);
      sqlite3_bind_double(statement, 2, kShortLossShare);
      BindText(statement, 3, box_id);
      BindText(statement, 4, link.row.interface);
      BindText(statement, 5, link.row.box_id);
      int step = sqlite3_step(statement);
      if (step != SQLITE_ROW) return Failure{path_ + ": cannot read: " + DbError(db_.get())};
      if (sqlite3_column_type(statement, 0) != SQLITE_NULL)
        link.short_since_unix_ms = sqlite3_column_int64(statement, 0);
    }
    return Done{};
  }

  Result<> EnsureReader() {
    if (db_) return Done{};
    return mode_ == StoreMode::kReadOnly ? ConnectReadOnly() : Connect();
  }

  template <typename Bind>
  Result<std::optional<std::int64_t>> QueryBound(const char* sql, const Bind& bind) {
    Result<Statement> statement = Prepare(db_.get(), sql);
    if (!statement) return Failure{path_ + ": " + statement.error()};
    bind(statement->get());
    int step = sqlite3_step(statement->get());
    if (step == SQLITE_DONE) return std::optional<std::int64_t>();
    if (step != SQLITE_ROW) return Failure{path_ + ": cannot read: " + DbError(db_.get())};
    if (sqlite3_column_type(statement->get(), 0) == SQLITE_NULL) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
  }

  template <typename Bind>
  Result<LinkSeries> ReadPoints(const char* sql, const Bind& bind, LinkSeries& series) {
    Result<Statement> statement = Prepare(db_.get(), sql);
    if (!statement) return Failure{path_ + ": " + statement.error()};
    sqlite3_stmt* read = statement->get();
    bind(read);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(read)) == SQLITE_ROW) {
      SeriesPoint point{sqlite3_column_int64(read, 0),
                        NonNegative(sqlite3_column_int64(read, 1)),
                        sqlite3_column_double(read, 2),
                        sqlite3_column_double(read, 3),
                        sqlite3_column_double(read, 4),
                        sqlite3_column_double(read, 5),
                        NonNegative(sqlite3_column_int64(read, 6)),
                        std::nullopt,
                        std::nullopt};
      if (sqlite3_column_type(read, 7) != SQLITE_NULL) point.idle_ms = sqlite3_column_double(read, 7);
      if (sqlite3_column_type(read, 8) != SQLITE_NULL) point.loaded_ms = sqlite3_column_double(read, 8);
      series.points.push_back(point);
    }
    if (step != SQLITE_DONE) return Failure{path_ + ": cannot read: " + DbError(db_.get())};
    return std::move(series);
  }

  Failure Named(const auto& failed) { return Failure{path_ + ": " + failed.error()}; }

  // The writer's log names the file itself.
  std::string WithoutPath(const std::string& text) const {
    std::string prefix = path_ + ": ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }

  Failure Failed(const Result<>& failed) {
    Failure failure{failed.error()};
    if (NeedsReconnect(sqlite3_extended_errcode(db_.get()))) Disconnect();
    return failure;
  }

  Failure RollBack() {
    sqlite3* db = db_.get();
    Failure failure{DbError(db)};
    int code = sqlite3_extended_errcode(db);
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    // On a small disk the log can fill it long before it reaches the size
    // that checkpoints it; emptied, its space may take the next try.
    if ((code & 0xff) == SQLITE_FULL)
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    if (NeedsReconnect(code)) Disconnect();
    return failure;
  }

  void Disconnect() {
    insert_.reset();
    commit_.reset();
    rollup_.reset();
    prune_raw_.reset();
    prune_unsigned_.reset();
    prune_hourly_.reset();
    db_.reset();
    next_rollup_ms_.reset();
  }

  // Each step runs in one transaction with its version; a file is never
  // left between two versions. A file newer than this program (and still
  // writable by it) has nothing to do here.
  Result<> Migrate(sqlite3* db, int from_version) {
    for (const SchemaStep& step : SchemaSteps()) {
      if (step.version <= from_version) continue;
      const std::string sql = SchemaStepSql(step.version);
      std::string set_version = "PRAGMA user_version = " + std::to_string(step.version);
      bool done = Exec(db, "BEGIN IMMEDIATE") && Exec(db, sql.c_str()) && Exec(db, set_version.c_str()) &&
                  Exec(db, "COMMIT");
      if (!done) {
        Failure failure{path_ + ": cannot create or update the schema: " + DbError(db)};
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return failure;
      }
    }
    return Done{};
  }

  Result<> PrepareWriter(sqlite3* db) {
    struct Wanted {
      Statement& statement;
      const char* sql;
    };
    for (Wanted wanted : {Wanted{insert_, Sql(read_version_).insert.c_str()}, Wanted{commit_, "COMMIT"},
                          Wanted{rollup_, kRollup}, Wanted{prune_raw_, kPruneRaw},
                          Wanted{prune_unsigned_, kPruneUnsigned}, Wanted{prune_hourly_, kPruneHourly}}) {
      Result<Statement> prepared = Prepare(db, wanted.sql);
      if (!prepared) return Named(prepared);
      wanted.statement = std::move(prepared.value());
    }
    return Done{};
  }

  // Where the rollups stand after a start: the last hour rolled up is done
  // again (the sink may have stopped in it), and a record without rollups
  // starts at its oldest row.
  Result<> FindRollupStart() {
    Result<std::optional<std::int64_t>> last_hour = QueryInt(db_.get(), "SELECT max(hour_ms) FROM hourly");
    if (!last_hour) return Named(last_hour);
    if (last_hour.value()) {
      next_rollup_ms_ = last_hour.value().value();
      return Done{};
    }
    Result<std::optional<std::int64_t>> oldest = QueryInt(db_.get(), "SELECT min(start_ms) FROM results");
    if (!oldest) return Named(oldest);
    if (oldest.value()) next_rollup_ms_ = FloorHour(oldest.value().value());
    return Done{};
  }

  // A row for an hour already rolled up makes that hour due again, unless
  // pruning may have taken some of its rows: a rollup from what is left
  // would undercount.
  void NoteLateRow(std::int64_t start_unix_ms) {
    std::int64_t hour = FloorHour(start_unix_ms);
    if (hour < FloorHour(pruned_before_ms_) + kHourMs) return;
    if (!next_rollup_ms_ || hour < *next_rollup_ms_) next_rollup_ms_ = hour;
  }

  // Raw rows an hour not rolled up yet needs are never pruned.
  std::int64_t Prunable(std::int64_t cutoff) const {
    return next_rollup_ms_ ? std::min(cutoff, *next_rollup_ms_) : cutoff;
  }

  Result<bool> RollUp(std::int64_t now, const Retention&, std::string&) {
    std::int64_t current_hour = FloorHour(now);
    if (!next_rollup_ms_ || *next_rollup_ms_ >= current_hour) return false;
    std::int64_t from = *next_rollup_ms_;
    std::int64_t to = std::min(from + kRollupChunkMs, current_hour);
    StatementUse use(rollup_.get());
    sqlite3_bind_int64(rollup_.get(), 1, from);
    sqlite3_bind_int64(rollup_.get(), 2, to);
    if (sqlite3_step(rollup_.get()) != SQLITE_DONE)
      return Failure{"cannot roll up hours: " + DbError(db_.get())};
    next_rollup_ms_ = to;
    return true;
  }

  Result<int> DeleteOldRaw(std::int64_t before, bool unsigned_only = false) {
    sqlite3_stmt* prune = unsigned_only ? prune_unsigned_.get() : prune_raw_.get();
    StatementUse use(prune);
    sqlite3_bind_int64(prune, 1, before);
    sqlite3_bind_int(prune, 2, kPruneBatchRows);
    if (sqlite3_step(prune) != SQLITE_DONE) return Failure{"cannot prune: " + DbError(db_.get())};
    int deleted = sqlite3_changes(db_.get());
    if (deleted > 0) pruned_before_ms_ = std::max(pruned_before_ms_, before);
    return deleted;
  }

  Result<bool> PruneRaw(std::int64_t now, const Retention& retention, std::string&) {
    Result<int> deleted = DeleteOldRaw(Prunable(now - retention.raw_ms));
    if (!deleted) return Failure{deleted.error()};
    return deleted.value() > 0;
  }

  Result<bool> PruneHourly(std::int64_t now, const Retention& retention, std::string&) {
    if (now < next_hourly_prune_ms_) return false;
    StatementUse use(prune_hourly_.get());
    sqlite3_bind_int64(prune_hourly_.get(), 1, now - retention.hourly_ms);
    sqlite3_bind_int(prune_hourly_.get(), 2, kPruneBatchRows);
    if (sqlite3_step(prune_hourly_.get()) != SQLITE_DONE) {
      return Failure{"cannot prune rollups: " + DbError(db_.get())};
    }
    if (sqlite3_changes(db_.get()) > 0) return true;
    next_hourly_prune_ms_ = now + kHourlyPruneRecheckMs;
    return false;
  }

  Result<std::uint64_t> UsedBytes() {
    Result<std::int64_t> pages = QueryCount(db_.get(), "PRAGMA page_count");
    Result<std::int64_t> free_pages = QueryCount(db_.get(), "PRAGMA freelist_count");
    Result<std::int64_t> page_size = QueryCount(db_.get(), "PRAGMA page_size");
    if (!pages || !free_pages || !page_size)
      return Failure{"cannot read the file's size: " + DbError(db_.get())};
    return NonNegative(pages.value() - free_pages.value()) * NonNegative(page_size.value());
  }

  // How far back the raw rows now go, for the log.
  std::string RawRetentionNotice(std::int64_t now, const Retention& retention, bool still_over) {
    Result<std::optional<std::int64_t>> oldest = QueryInt(db_.get(), "SELECT min(start_ms) FROM results");
    std::int64_t kept = oldest && oldest.value() ? now - oldest.value().value() : 0;
    std::string line = "over its size cap of " + Mebibytes(retention.max_bytes) +
                       ": raw rows are now kept for " + Days(kept) + " days instead of " +
                       Days(retention.raw_ms) + " (hourly rollups are kept as before)";
    if (still_over) {
      line += "; the file stays above the cap, since signed rows younger than " + Days(retention.min_raw_ms) +
              " days and the rows of the hours not rolled up yet are always kept";
    }
    return line;
  }

  std::string UnsignedPruningNotice(const Retention& retention) {
    return "over its size cap of " + Mebibytes(retention.max_bytes) + " with only rows younger than " +
           Days(retention.min_raw_ms) + " days left: rows without the fleet's signature go, oldest first";
  }

  Result<bool> KeepUnderCap(std::int64_t now, const Retention& retention, std::string& notice) {
    Result<std::uint64_t> used = UsedBytes();
    if (!used) return Failure{used.error()};
    if (used.value() <= retention.max_bytes) {
      if (cap_pruning_) notice = RawRetentionNotice(now, retention, false);
      cap_pruning_ = false;
      cap_pruning_unsigned_ = false;
      cap_stuck_ = false;
      return false;
    }
    Result<int> deleted = DeleteOldRaw(Prunable(now - retention.min_raw_ms));
    if (!deleted) return Failure{deleted.error()};
    if (deleted.value() > 0) {
      cap_pruning_ = true;
      return true;
    }
    // Rows nobody signed are what a flood from outside the fleet adds: the
    // cap holds against them whatever their age (the hours not rolled up yet
    // aside, which their rollup still needs).
    deleted = DeleteOldRaw(Prunable(now), true);
    if (!deleted) return Failure{deleted.error()};
    if (deleted.value() > 0) {
      if (!cap_pruning_unsigned_) notice = UnsignedPruningNotice(retention);
      cap_pruning_ = true;
      cap_pruning_unsigned_ = true;
      return true;
    }
    if (!cap_stuck_) notice = RawRetentionNotice(now, retention, true);
    cap_stuck_ = true;
    cap_pruning_ = false;
    return false;
  }

  // Pages freed by pruning go back to the file system a few at a time.
  Result<bool> Reclaim(std::int64_t, const Retention&, std::string&) {
    Result<std::int64_t> free_pages = QueryCount(db_.get(), "PRAGMA freelist_count");
    if (!free_pages) return Failure{"cannot read the free pages: " + free_pages.error()};
    if (free_pages.value() < kVacuumFreePages) return false;
    std::string step = "PRAGMA incremental_vacuum(" + std::to_string(kVacuumStepPages) + ")";
    if (Result<> vacuumed = Exec(db_.get(), step.c_str()); !vacuumed) {
      return Failure{"cannot reclaim space: " + vacuumed.error()};
    }
    Result<std::int64_t> left = QueryCount(db_.get(), "PRAGMA freelist_count");
    // A file made without incremental auto-vacuum keeps its free pages.
    return left && left.value() < free_pages.value();
  }

  const std::string path_;
  const StoreMode mode_;
  Db db_;
  Statement insert_, commit_, rollup_, prune_raw_, prune_unsigned_, prune_hourly_;
  // The first hour whose rollup is not known to be up to date.
  std::optional<std::int64_t> next_rollup_ms_;
  // Raw rows older than this may have been pruned.
  std::int64_t pruned_before_ms_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t next_hourly_prune_ms_ = std::numeric_limits<std::int64_t>::min();
  bool cap_pruning_ = false;           // the size cap took rows since it was last met
  bool cap_pruning_unsigned_ = false;  // ... young unsigned ones among them
  bool cap_stuck_ = false;             // over the cap with nothing left that may go
  std::size_t links_seen_ = 0;         // by the last LatestPerLink
  // The schema version the statements read: a reader's file may be older.
  int read_version_ = kRecordSchemaVersion;
};

}  // namespace

Result<std::unique_ptr<RecordStore>> OpenSqliteStore(const std::string& path, StoreMode mode) {
  auto store = std::make_unique<SqliteStore>(path, mode);
  struct stat status {};
  bool exists = stat(path.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) return Failure{path + ": " + ErrorText(errno)};
  if (exists && !S_ISREG(status.st_mode)) return Failure{path + ": not a regular file"};
  if (mode == StoreMode::kReadOnly) {
    if (!exists) return Failure{path + ": no such file (no record there yet)"};
    if (Result<> connected = store->ConnectReadOnly(); !connected) return Failure{connected.error()};
    return std::unique_ptr<RecordStore>(std::move(store));
  }
  if (exists) {
    if (Result<> checked = CheckExistingFile(path, true); !checked) return Failure{checked.error()};
  } else if (Result<> folder = EnsureFolder(path); !folder) {
    return Failure{folder.error()};
  }
  // A file system that cannot be written yet is the writer's to wait out;
  // anything that says the file is not a record is fatal now.
  if (Result<> connected = store->Connect(); !connected) {
    Result<> recheck = exists ? CheckExistingFile(path, false) : Result<>(Done{});
    if (!recheck) return Failure{recheck.error()};
  }
  return std::unique_ptr<RecordStore>(std::move(store));
}

std::string SqliteFleetReadSql() { return LinksLatestSql(kRecordSchemaVersion); }

std::vector<std::string> SqliteLinkLookupSql() {
  const std::string box = "?1", interface = "?2", key = "?3";
  constexpr int kVersion = kRecordSchemaVersion;
  std::vector<std::string> statements = {
      "SELECT " + RunSince(box, interface, key, "links", "good_", kVersion) +
          " FROM links WHERE link_key = ?3 AND interface = ?2",
      RecomputeLinkAlong(OfBoxLink("x", box, interface), OfBoxLink("y", box, interface), box, interface, key,
                         kVersion),
      RecomputeLinkAlong(OfPeerLink("x", box, interface, key, kVersion),
                         OfPeerLink("y", box, interface, key, kVersion), box, interface, key, kVersion),
      RunStartsSql(kVersion)};
  for (std::string& statement : statements) {
    while (!statement.empty() && (statement.back() == ' ' || statement.back() == ';')) statement.pop_back();
  }
  return statements;
}
