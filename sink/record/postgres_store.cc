#include "postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "record_columns.h"

namespace {

// SHA-256("nicprobe record") begins 92 5e 14 3d c9 1f 20 6f.
constexpr std::int64_t kUpkeepLockKey = static_cast<std::int64_t>(0x925e143dc91f206fULL);

constexpr std::int64_t kHourMs = 3600LL * 1000;
// Rows in one INSERT, a parameter a column each: well under the protocol's
// 65535 parameters.
constexpr std::size_t kRowsPerStatement = 500;
// Small steps, so that one sink's upkeep never holds the tables for long.
constexpr int kPruneBatch = 5000;
// At most a day of hours per Maintain call: the 48 backfilled hours after a start take two calls.
constexpr std::size_t kRollupHoursPerStep = 24;
// After a start, the hours that may have received rows while no sink of this
// kind was rolling them up.
constexpr std::int64_t kBackfillHours = 48;

// The first version's tables: `results` from the column table, its
// indexes, the rollups, a view with UTC times for people querying by hand,
// and the version.
const char* const kFirstSchemaRest = R"sql(
CREATE INDEX results_link_start ON results (box_id, interface, start_ms);
CREATE INDEX results_start ON results (start_ms);
CREATE TABLE hourly (
  box_id TEXT NOT NULL,
  interface TEXT NOT NULL,
  hour_ms BIGINT NOT NULL,
  box_name TEXT NOT NULL,
  results BIGINT NOT NULL,
  committed_bitps BIGINT NOT NULL,
  delivered_min DOUBLE PRECISION NOT NULL,
  delivered_mean DOUBLE PRECISION NOT NULL,
  delivered_max DOUBLE PRECISION NOT NULL,
  datagrams_sent BIGINT NOT NULL,
  datagrams_lost BIGINT NOT NULL,
  PRIMARY KEY (box_id, interface, hour_ms)
);
CREATE INDEX hourly_hour ON hourly (hour_ms);
CREATE VIEW results_utc AS
  SELECT to_timestamp(start_ms / 1000.0) AT TIME ZONE 'UTC' AS start_utc,
         to_timestamp(end_ms / 1000.0) AT TIME ZONE 'UTC' AS end_utc,
         results.*
  FROM results;
CREATE TABLE schema_version (
  one_row BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (one_row),
  version INTEGER NOT NULL
);
INSERT INTO schema_version (version) VALUES (1);
)sql";

// The view names results.* as it was when made: a later column joins it
// at its end.
const char* const kRefreshView =
    "CREATE OR REPLACE VIEW results_utc AS "
    "SELECT to_timestamp(start_ms / 1000.0) AT TIME ZONE 'UTC' AS start_utc, "
    "to_timestamp(end_ms / 1000.0) AT TIME ZONE 'UTC' AS end_utc, results.* FROM results; ";

// Each link's latest row and its last row that was not short, by their keys
// alone, and when the link's current run of short rows began (NULL when its
// latest row is not short): what the fleet's views read, so that they cost
// the number of links, not of rows. Kept by triggers in the record itself,
// so that every sink writing it keeps it, whatever its version.
const char* const kLinksTable = R"sql(
CREATE TABLE links (
  link_key TEXT NOT NULL,
  interface TEXT NOT NULL,
  sink_id TEXT NOT NULL,
  session_id BIGINT NOT NULL,
  start_ms BIGINT NOT NULL,
  end_ms BIGINT NOT NULL,
  good_sink_id TEXT,
  good_session_id BIGINT,
  good_start_ms BIGINT,
  good_end_ms BIGINT,
  short_since_ms BIGINT,
  PRIMARY KEY (link_key, interface)
);
)sql";
constexpr int kLinksVersion = 3;

// LinkBoxId in SQL over `p`box_id and `p`peer.
std::string LinkKeyOf(std::string_view p) {
  const std::string box = std::string(p) + "box_id", peer = std::string(p) + "peer";
  return "(CASE WHEN " + box + " <> '' THEN " + box + " WHEN left(" + peer +
         ", 1) = '[' THEN 'v1:' || split_part(substr(" + peer + ", 2), ']', 1) ELSE 'v1:' || split_part(" +
         peer + ", ':', 1) END)";
}

// The rule as constants, over the columns of schema `version`: a trigger
// takes no parameters. Its text changes with the rule (or with the columns
// it reads), which makes the table be filled again: at the schema step
// that changes it, and whenever the functions found are not this
// program's (EnsureLinkUpkeep).
std::string ShortConstant(int version) {
  char delivered[40], loss[40];
  std::snprintf(delivered, sizeof delivered, "%.17g::float8", kShortDeliveredShare);
  std::snprintf(loss, sizeof loss, "%.17g::float8", kShortLossShare);
  return ShortSql(delivered, loss, HasColumn("sustained_bitps", version));
}

// A link's rows in the order that makes one its latest: by start, then end,
// then key (the sink id byte by byte, as the other store compares it).
std::string Later(std::string_view a) {
  const std::string p(a);
  return p + ".start_ms DESC, " + p + ".end_ms DESC, " + p + ".sink_id COLLATE \"C\" DESC, " + p +
         ".session_id DESC";
}
std::string Earlier(std::string_view a) {
  const std::string p(a);
  return p + ".start_ms, " + p + ".end_ms, " + p + ".sink_id COLLATE \"C\", " + p + ".session_id";
}
std::string KeyTuple(std::string_view a, std::string_view prefix = "") {
  const std::string p = std::string(a) + "." + std::string(prefix);
  return "(" + p + "start_ms, " + p + "end_ms, " + p + "sink_id COLLATE \"C\", " + p + "session_id)";
}

// The rows of a link under alias `a` when it is a box with an id, through
// the (box id, interface, start) index: `box`, `interface` and `key` are
// SQL expressions.
std::string OfBoxLink(std::string_view a, const std::string& box = "p_box",
                      const std::string& interface = "p_interface") {
  const std::string p(a);
  return box + " <> '' AND " + p + ".box_id = " + box + " AND " + p + ".interface = " + interface;
}

// ... and when it is a version-1 box, keyed by its peer: through the index
// of version-1 rows by their key, which the literal empty box id lets the
// planner take, so that a link's lookup never walks every version-1 row.
std::string OfPeerLink(std::string_view a, const std::string& box = "p_box",
                       const std::string& interface = "p_interface", const std::string& key = "p_key") {
  const std::string p(a);
  return box + " = '' AND " + p + ".box_id = '' AND " + LinkKeyOf(p + ".") + " = " + key + " AND " + p +
         ".interface = " + interface;
}

// Version-1 rows by link, in the order that makes one a link's latest (the
// sink id's order is the "C" collation's, which the index leaves to a sort
// of the link's own rows).
std::string PeerLinkIndexSql() {
  return "CREATE INDEX results_peer_link ON results (" + LinkKeyOf("") +
         ", interface, start_ms, end_ms) WHERE box_id = ''; ";
}
constexpr int kPeerIndexVersion = 5;

// The end of the link's first row after its last good row (`l`.`prefix`*;
// every row after it is short): one step along the index.
std::string RunSinceAlong(const std::string& of_link, std::string_view l, std::string_view prefix) {
  const std::string good = std::string(l) + "." + std::string(prefix);
  return "(SELECT s.end_ms FROM results s WHERE " + of_link + " AND (" + good + "start_ms IS NULL OR " +
         KeyTuple("s") + " > " + KeyTuple(l, prefix) + ") ORDER BY " + Earlier("s") + " LIMIT 1)";
}
std::string RunSince(std::string_view l, std::string_view prefix, const std::string& box = "p_box",
                     const std::string& interface = "p_interface", const std::string& key = "p_key") {
  return "(CASE WHEN " + box + " <> '' THEN " + RunSinceAlong(OfBoxLink("s", box, interface), l, prefix) +
         " ELSE " + RunSinceAlong(OfPeerLink("s", box, interface, key), l, prefix) + " END)";
}

// The INSERT of links_recompute along one kind of lookup: only the one that
// p_box names finds rows.
std::string RecomputeInsertSql(const std::string& of_link_x, const std::string& of_link_y, int version,
                               const std::string& box = "p_box", const std::string& interface = "p_interface",
                               const std::string& key = "p_key") {
  return "INSERT INTO links (link_key, interface, sink_id, session_id, start_ms, end_ms, good_sink_id, "
         "good_session_id, good_start_ms, good_end_ms, short_since_ms) "
         "SELECT " +
         key + ", " + interface +
         ", r.sink_id, r.session_id, r.start_ms, r.end_ms, g.sink_id, g.session_id, "
         "g.start_ms, g.end_ms, CASE WHEN g.sink_id IS NULL OR g.sink_id <> r.sink_id OR g.session_id <> "
         "r.session_id THEN " +
         RunSince("g", "", box, interface, key) +
         " END FROM (SELECT x.sink_id, x.session_id, x.start_ms, x.end_ms FROM results x WHERE " + of_link_x +
         " ORDER BY " + Later("x") +
         " LIMIT 1) AS r LEFT JOIN (SELECT y.sink_id, y.session_id, y.start_ms, y.end_ms FROM results y "
         "WHERE " +
         of_link_y + " AND NOT " + ShortConstant(version) + " ORDER BY " + Later("y") +
         " LIMIT 1) AS g ON true "
         "ON CONFLICT (link_key, interface) DO UPDATE SET sink_id = EXCLUDED.sink_id, "
         "session_id = EXCLUDED.session_id, start_ms = EXCLUDED.start_ms, end_ms = EXCLUDED.end_ms, "
         "good_sink_id = EXCLUDED.good_sink_id, good_session_id = EXCLUDED.good_session_id, "
         "good_start_ms = EXCLUDED.good_start_ms, good_end_ms = EXCLUDED.good_end_ms, "
         "short_since_ms = EXCLUDED.short_since_ms; ";
}

// One link recomputed from its rows: its latest row, its last good row (a
// walk back over its current run) and the run's start. The link's entry is
// locked first (and the link itself, for one that has none yet), so that
// what the next statements read includes the rows of a concurrent writer
// that moved it.
std::string RecomputeFunctionSql(int version) {
  return "CREATE FUNCTION links_recompute(p_box text, p_interface text, p_key text) RETURNS void "
         "LANGUAGE sql VOLATILE AS $recompute$ "
         "SELECT pg_advisory_xact_lock(hashtextextended(p_key || '/' || p_interface, 0)); "
         "SELECT 1 FROM links WHERE link_key = p_key AND interface = p_interface FOR UPDATE; "
         "DELETE FROM links WHERE link_key = p_key AND interface = p_interface AND NOT EXISTS "
         "(SELECT 1 FROM results r WHERE " +
         OfBoxLink("r") + ") AND NOT EXISTS (SELECT 1 FROM results r WHERE " + OfPeerLink("r") + "); " +
         RecomputeInsertSql(OfBoxLink("x"), OfBoxLink("y"), version) +
         RecomputeInsertSql(OfPeerLink("x"), OfPeerLink("y"), version) + "$recompute$; ";
}

// Once per statement, over the rows it inserted (a retried batch's rows
// that were there already are not among them): a link's one new row later
// than its entry moves the entry on by itself (a good row is the new last
// good row and ends the run, a short one starts a run or extends it); a
// link with several new rows, or with a row older than its latest but after
// its last good row, is recomputed.
std::string InsertFunctionSql(int version) {
  const std::string key = LinkKeyOf("");
  const std::string good = "CASE WHEN fresh.bad THEN NULL ELSE fresh.";
  return "CREATE FUNCTION links_after_insert() RETURNS trigger LANGUAGE plpgsql AS $inserted$ BEGIN "
         "INSERT INTO links (link_key, interface, sink_id, session_id, start_ms, end_ms, good_sink_id, "
         "good_session_id, good_start_ms, good_end_ms, short_since_ms) "
         "SELECT link_key, interface, sink_id, session_id, start_ms, end_ms, " +
         good + "sink_id END, " + good + "session_id END, " + good + "start_ms END, " + good +
         "end_ms END, CASE WHEN bad THEN end_ms END FROM (SELECT " + key +
         " AS link_key, interface, sink_id, session_id, start_ms, end_ms, " + ShortConstant(version) +
         " AS bad, count(*) OVER (PARTITION BY " + key +
         ", interface) AS n FROM new_rows) AS fresh WHERE n = 1 "
         "ON CONFLICT (link_key, interface) DO UPDATE SET sink_id = EXCLUDED.sink_id, "
         "session_id = EXCLUDED.session_id, start_ms = EXCLUDED.start_ms, end_ms = EXCLUDED.end_ms, "
         "good_sink_id = coalesce(EXCLUDED.good_sink_id, links.good_sink_id), "
         "good_session_id = CASE WHEN EXCLUDED.good_sink_id IS NULL THEN links.good_session_id "
         "ELSE EXCLUDED.good_session_id END, "
         "good_start_ms = CASE WHEN EXCLUDED.good_sink_id IS NULL THEN links.good_start_ms "
         "ELSE EXCLUDED.good_start_ms END, "
         "good_end_ms = CASE WHEN EXCLUDED.good_sink_id IS NULL THEN links.good_end_ms "
         "ELSE EXCLUDED.good_end_ms END, "
         "short_since_ms = CASE WHEN EXCLUDED.short_since_ms IS NULL THEN NULL "
         "ELSE coalesce(links.short_since_ms, EXCLUDED.short_since_ms) END WHERE " +
         KeyTuple("EXCLUDED") + " > " + KeyTuple("links") +
         "; PERFORM links_recompute(due.box_id, due.interface, due.link_key) FROM (SELECT DISTINCT "
         "f.box_id, f.interface, f.link_key FROM (SELECT " +
         key +
         " AS link_key, box_id, interface, sink_id, session_id, start_ms, end_ms, count(*) OVER (PARTITION "
         "BY " +
         key +
         ", interface) AS n FROM new_rows) AS f LEFT JOIN LATERAL (SELECT * FROM links WHERE links.link_key "
         "= "
         "f.link_key AND links.interface = f.interface LIMIT 1) AS l ON true WHERE f.n > 1 OR l.link_key IS "
         "NULL OR (NOT (l.sink_id = f.sink_id "
         "AND l.session_id = f.session_id) AND (l.good_start_ms IS NULL OR " +
         KeyTuple("f") + " > " + KeyTuple("l", "good_") + "))) AS due; RETURN NULL; END $inserted$; ";
}

// Rows pruned before their link's last good row change nothing; the latest
// or the last good row recomputes its link; one in the run looks up the
// run's start again.
std::string DeleteFunctionSql() {
  const std::string key = LinkKeyOf("o.");
  return "CREATE FUNCTION links_after_delete() RETURNS trigger LANGUAGE plpgsql AS $deleted$ BEGIN "
         "PERFORM links_recompute(due.box_id, due.interface, due.link_key) FROM (SELECT DISTINCT o.box_id, "
         "o.interface, l.link_key FROM old_rows o CROSS JOIN LATERAL (SELECT * FROM links WHERE "
         "links.link_key = " +
         key +
         " AND links.interface = o.interface LIMIT 1) AS l WHERE (l.sink_id = o.sink_id AND l.session_id = "
         "o.session_id) "
         "OR (l.good_sink_id = o.sink_id AND l.good_session_id = o.session_id)) AS due; "
         "UPDATE links SET short_since_ms = " +
         RunSince("links", "good_", "due.box_id", "due.interface", "due.link_key") +
         " FROM (SELECT DISTINCT o.box_id, o.interface, l.link_key FROM old_rows o CROSS JOIN LATERAL "
         "(SELECT * "
         "FROM links WHERE links.link_key = " +
         key +
         " AND links.interface = o.interface LIMIT 1) AS l WHERE l.short_since_ms IS NOT NULL AND "
         "(l.good_start_ms IS NULL "
         "OR " +
         KeyTuple("o") + " > " + KeyTuple("l", "good_") +
         ")) AS due WHERE links.link_key = due.link_key AND links.interface = due.interface; "
         "RETURN NULL; END $deleted$; ";
}

// The first row after the entry's last good row among the rows `of_rows`
// picks (alias s), for the whole table's fill: by the box id, or by the
// key among version-1 rows, each along its own index.
std::string FirstAfterGood(const std::string& of_rows) {
  return "(SELECT s.start_ms, s.end_ms, s.sink_id, s.session_id FROM results s WHERE " + of_rows +
         " AND s.interface = links.interface AND (links.good_start_ms IS NULL OR " + KeyTuple("s") + " > " +
         KeyTuple("links", "good_") + ") ORDER BY " + Earlier("s") + " LIMIT 1)";
}

// The whole table from the rows: after the step that adds it, and whenever
// the functions found are not this program's (the short rule changed).
std::string FillLinksSql(int version) {
  const std::string key = LinkKeyOf("");
  const std::string order = "start_ms DESC, end_ms DESC, sink_id COLLATE \"C\" DESC, session_id DESC";
  return "INSERT INTO links (link_key, interface, sink_id, session_id, start_ms, end_ms, good_sink_id, "
         "good_session_id, good_start_ms, good_end_ms, short_since_ms) "
         "SELECT r.link_key, r.interface, r.sink_id, r.session_id, r.start_ms, r.end_ms, g.sink_id, "
         "g.session_id, g.start_ms, g.end_ms, NULL::bigint FROM (SELECT DISTINCT ON (link_key, interface) * "
         "FROM "
         "(SELECT " +
         key +
         " AS link_key, interface, sink_id, session_id, start_ms, end_ms FROM results) AS k ORDER BY "
         "link_key, interface, " +
         order + ") AS r LEFT JOIN (SELECT DISTINCT ON (link_key, interface) * FROM (SELECT " + key +
         " AS link_key, interface, sink_id, session_id, start_ms, end_ms FROM results WHERE NOT " +
         ShortConstant(version) + ") AS k ORDER BY link_key, interface, " + order +
         ") AS g ON g.link_key = r.link_key AND g.interface = r.interface; "
         "UPDATE links SET short_since_ms = (SELECT u.end_ms FROM (" +
         FirstAfterGood("s.box_id = links.link_key") + " UNION ALL " +
         FirstAfterGood("s.box_id = '' AND " + LinkKeyOf("s.") + " = links.link_key") + ") AS u ORDER BY " +
         Earlier("u") +
         " LIMIT 1) WHERE good_sink_id IS NULL OR NOT (good_sink_id = sink_id AND good_session_id = "
         "session_id); ";
}

// The functions, the triggers and the table as schema `version`'s rule has
// them.
std::string LinkTriggersSql(int version) {
  return "SET LOCAL client_min_messages = warning; DROP TRIGGER IF EXISTS links_after_insert ON results; "
         "DROP TRIGGER IF EXISTS links_after_delete ON results; "
         "DROP FUNCTION IF EXISTS links_after_insert(); DROP FUNCTION IF EXISTS links_after_delete(); "
         "DROP FUNCTION IF EXISTS links_recompute(text, text, text); " +
         RecomputeFunctionSql(version) + InsertFunctionSql(version) + DeleteFunctionSql() +
         "CREATE TRIGGER links_after_insert AFTER INSERT ON results REFERENCING NEW TABLE AS new_rows "
         "FOR EACH STATEMENT EXECUTE FUNCTION links_after_insert(); "
         "CREATE TRIGGER links_after_delete AFTER DELETE ON results REFERENCING OLD TABLE AS old_rows "
         "FOR EACH STATEMENT EXECUTE FUNCTION links_after_delete(); ";
}
std::string LinkUpkeepSql(int version) {
  return LinkTriggersSql(version) + "DELETE FROM links; " + FillLinksSql(version);
}

// The step that indexes version-1 rows by their key: the functions are made
// again so that their lookups take it. The table they keep is right as it
// is.
std::string PeerIndexStepSql(int version) { return PeerLinkIndexSql() + LinkTriggersSql(version); }

// Whether step `version` changes what the links table's rule reads: the
// step that adds the links table makes it with the rule its columns allow,
// and a later step that gives the rule new columns makes it again.
bool ChangesLinkRule(int version) {
  return version > kLinksVersion && ShortConstant(version) != ShortConstant(version - 1);
}

// The SQL of schema step `version`, run in one transaction with its version.
std::string SchemaStepSql(int version) {
  if (version == 1) return CreateResultsSql(PostgresColumnDefinition) + kFirstSchemaRest;
  std::string sql =
      AddColumnsSql(version, PostgresColumnDefinition) + SchemaWritersSql(version) + kRefreshView;
  if (version == kLinksVersion) sql += kLinksTable + LinkUpkeepSql(version);
  if (ChangesLinkRule(version)) sql += LinkUpkeepSql(version);
  if (version == kPeerIndexVersion) sql += PeerIndexStepSql(version);
  if (version == kHourlyProbesVersion) sql += kHourlyProbesSql;
  return sql + "UPDATE schema_version SET version = " + std::to_string(version) + ";";
}

// The fleet's read: the links table and, by their key, the rows it names.
// Each row found through the key's index (the LIMIT keeps the planner from
// trading that for a pass over every row), so that the cost is the links'.
std::string LinksLatestSql(int version) {
  return "SELECT " + ColumnList("r.", version) +
         ", l.short_since_ms FROM links l CROSS JOIN LATERAL (SELECT * FROM results WHERE results.sink_id = "
         "l.sink_id AND results.session_id = l.session_id LIMIT 1) AS r";
}

// Newest first; $1 to $8 as RecordStore::Read binds them. IsShort's
// definition is in SQL so that LIMIT counts short rows only.
std::string ReadSql(int version) {
  return "SELECT " + ColumnList("", version) +
         " FROM results "
         "WHERE ($1::text = '' OR box_name = $1::text OR box_id = $1::text) "
         "AND ($2::text = '' OR interface = $2::text) "
         "AND ($3::bigint IS NULL OR start_ms >= $3::bigint) "
         "AND ($4::bigint IS NULL OR start_ms <= $4::bigint) "
         "AND (NOT $5::boolean OR " +
         ShortSql("$6::float8", "$7::float8", HasColumn("sustained_bitps", version)) +
         ") ORDER BY start_ms DESC, end_ms DESC, sink_id, session_id LIMIT $8::bigint";
}

// One UTC hour recomputed from its raw rows. The halves of a session that a
// NAT rebinding split over two sinks (partial rows, same session id) count
// as one session: delivered adds up, and the loss is what neither half got.
const char* const kRollupHour = R"sql(
INSERT INTO hourly (box_id, interface, hour_ms, box_name, results, committed_bitps,
                    delivered_min, delivered_mean, delivered_max, datagrams_sent, datagrams_lost,
                    idle_ms, loaded_ms)
SELECT box_id, interface, $1::bigint,
       (array_agg(box_name ORDER BY start_ms DESC))[1],
       count(*),
       (array_agg(committed_bitps ORDER BY start_ms DESC))[1],
       min(delivered), avg(delivered), max(delivered),
       LEAST(sum(sent), 9223372036854775807)::bigint,
       LEAST(sum(lost), 9223372036854775807)::bigint,
       avg(idle), avg(loaded)
FROM (
  SELECT min(box_id) AS box_id, min(interface) AS interface, min(start_ms) AS start_ms,
         max(box_name) AS box_name, max(committed_bitps) AS committed_bitps,
         sum(delivered_bitps) AS delivered, max(datagrams_sent)::numeric AS sent,
         avg(idle_median_ms) AS idle, avg(loaded_median_ms) AS loaded,
         CASE WHEN count(*) > 1 THEN GREATEST(max(datagrams_sent) - sum(datagrams_received), 0)
              ELSE sum(lost) END AS lost
  FROM results
  WHERE start_ms >= $1::bigint AND start_ms < $1::bigint + 3600000
  GROUP BY partial, CASE WHEN partial THEN '' ELSE sink_id END, session_id
) AS sessions
GROUP BY box_id, interface
ON CONFLICT (box_id, interface, hour_ms) DO UPDATE SET
  box_name = EXCLUDED.box_name, results = EXCLUDED.results,
  committed_bitps = EXCLUDED.committed_bitps, delivered_min = EXCLUDED.delivered_min,
  delivered_mean = EXCLUDED.delivered_mean, delivered_max = EXCLUDED.delivered_max,
  datagrams_sent = EXCLUDED.datagrams_sent, datagrams_lost = EXCLUDED.datagrams_lost,
  idle_ms = EXCLUDED.idle_ms, loaded_ms = EXCLUDED.loaded_ms
)sql";

// LinkBoxId in SQL: the box id, else "v1:" and the peer's address without
// its port ("ADDR:PORT" or "[ADDR]:PORT").
#define NICPROBE_LINK_KEY                                                       \
  "CASE WHEN box_id <> '' THEN box_id "                                         \
  "WHEN left(peer, 1) = '[' THEN 'v1:' || split_part(substr(peer, 2), ']', 1) " \
  "ELSE 'v1:' || split_part(peer, ':', 1) END"

std::string LatestPerLinkSql(int version) {
  return "SELECT DISTINCT ON (" NICPROBE_LINK_KEY ", interface) " + ColumnList("", version) +
         " FROM results ORDER BY " NICPROBE_LINK_KEY ", interface, start_ms DESC, end_ms DESC";
}

// Per link whose latest rows are short: the end of the first of them. $1
// and $2 are IsShort's shares.
std::string ShortRunsSql(int version) {
  return "WITH keyed AS (SELECT " NICPROBE_LINK_KEY " AS link_key, interface, start_ms, end_ms, " +
         ShortSql("$1::float8", "$2::float8", HasColumn("sustained_bitps", version)) +
         " AS bad FROM results), "
         "good AS (SELECT link_key, interface, max(start_ms) AS good_start FROM keyed WHERE NOT bad "
         "GROUP BY link_key, interface) "
         "SELECT k.link_key, k.interface, min(k.end_ms) FROM keyed k LEFT JOIN good g "
         "ON g.link_key = k.link_key AND g.interface = k.interface "
         "WHERE k.bad AND (g.good_start IS NULL OR k.start_ms > g.good_start) GROUP BY k.link_key, "
         "k.interface";
}

// One link's rows in [$4, $5): $1 its LinkBoxId, $2 its interface, $3 its
// stored box id (empty for a version-1 link, found by its address).
#define NICPROBE_SERIES_WHERE                                                                   \
  " WHERE box_id = $3::text AND interface = $2::text AND ($3::text <> '' OR " NICPROBE_LINK_KEY \
  " = $1::text) AND start_ms >= $4::bigint AND start_ms < $5::bigint"
// ... and a version-1 link's, through the index of version-1 rows by
// their key ($3 is empty).
#define NICPROBE_PEER_SERIES_WHERE                               \
  " WHERE box_id = '' AND $3::text = '' AND (" NICPROBE_LINK_KEY \
  ") = $1::text AND interface = $2::text "                       \
  "AND start_ms >= $4::bigint AND start_ms < $5::bigint"
const char* const kSeriesRawCount =
    "SELECT count(*) FROM (SELECT 1 FROM results" NICPROBE_SERIES_WHERE " LIMIT $6::bigint) AS limited";
// The link's oldest raw row before the range's end ($4), wherever the range
// starts: rollups older than it stand for raw rows already pruned, while
// the rollup of an hour whose rows merely begin before the range does not.
const char* const kSeriesRawOldest =
    "SELECT min(start_ms) FROM results WHERE box_id = $3::text AND interface = $2::text AND ($3::text <> '' "
    "OR " NICPROBE_LINK_KEY " = $1::text) AND start_ms < $4::bigint";
// A link's raw rows in the order of their start; the probes' round trips
// where the record has their columns.
std::string SeriesRawSql(const char* where, int version) {
  const bool probes = HasColumn("idle_median_ms", version);
  return std::string(
             "SELECT start_ms, committed_bitps, delivered_bitps, delivered_bitps, delivered_bitps, "
             "far_end_loss, 1, ") +
         (probes ? "idle_median_ms, loaded_median_ms" : "NULL::float8, NULL::float8") + " FROM results" +
         where + " ORDER BY start_ms, end_ms";
}
// A link's raw rows by the hour (the rollups keep no peer, and no probes).
std::string SeriesRawHoursSql(const char* where, int version) {
  const bool probes = HasColumn("idle_median_ms", version);
  return std::string(
             "SELECT start_ms - start_ms % 3600000 AS hour, max(committed_bitps), avg(delivered_bitps), "
             "min(delivered_bitps), max(delivered_bitps), "
             "CASE WHEN sum(datagrams_sent) > 0 THEN sum(lost)::float8 / sum(datagrams_sent) ELSE 0 END, "
             "count(*), ") +
         (probes ? "avg(idle_median_ms), avg(loaded_median_ms)" : "NULL::float8, NULL::float8") +
         " FROM results" + where + " GROUP BY hour ORDER BY hour";
}
// Rollups that reach back before $5 (the raw rows' first hour).
const char* const kSeriesHourlyOlder =
    "SELECT count(*) FROM hourly WHERE box_id = $1::text AND interface = $2::text AND hour_ms >= $3::bigint "
    "AND hour_ms < $4::bigint AND hour_ms < $5::bigint";
// The rollups of a link's hours; their round trips where the record keeps them.
std::string SeriesHourlySql(int version) {
  return std::string(
             "SELECT hour_ms, committed_bitps, delivered_mean, delivered_min, delivered_max, "
             "CASE WHEN datagrams_sent > 0 THEN datagrams_lost::float8 / datagrams_sent ELSE 0 END, "
             "results, ") +
         (version >= kHourlyProbesVersion ? "idle_ms, loaded_ms" : "NULL::float8, NULL::float8") +
         " FROM hourly WHERE box_id = $1::text AND interface = $2::text AND hour_ms >= $3::bigint "
         "AND hour_ms < $4::bigint ORDER BY hour_ms";
}
const char* const kPeerSeriesRawCount =
    "SELECT count(*) FROM (SELECT 1 FROM results" NICPROBE_PEER_SERIES_WHERE " LIMIT $6::bigint) AS limited";

// Start of the UTC hour that holds a time, rounding towards the past on both sides of 1970.
std::int64_t FloorHourMs(std::int64_t unix_ms) {
  // Integer division rounds towards zero, which for a negative time would pick the following hour.
  // Shifting by an hour less one first corrects that: -1 becomes -3600000 / 3600000 = -1, hence
  // the hour at -3600000, while -3600000 itself stays where it is.
  return unix_ms >= 0 ? unix_ms / kHourMs * kHourMs : (unix_ms - kHourMs + 1) / kHourMs * kHourMs;
}

// DELETE takes no LIMIT in PostgreSQL, so the subquery picks at most $2 primary keys and the outer
// statement deletes those. No order is asked for: the rows before the cutoff $1 may go in any
// order.
const char* const kPruneRaw =
    "DELETE FROM results WHERE (sink_id, session_id) IN "
    "(SELECT sink_id, session_id FROM results WHERE start_ms < $1::bigint LIMIT $2::bigint)";
// The same batching for rollups, judged by the start of their hour.
const char* const kPruneHourly =
    "DELETE FROM hourly WHERE (box_id, interface, hour_ms) IN "
    "(SELECT box_id, interface, hour_ms FROM hourly WHERE hour_ms < $1::bigint LIMIT $2::bigint)";

// Closing the connection also ends the server session, and with it an open transaction, the
// prepared statement and any advisory lock still held.
struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
// Frees the result together with its text: a pointer from PQgetvalue is valid only until then,
// which is why RowAt copies text into strings.
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using QueryResult = std::unique_ptr<PGresult, ResultClearer>;

// A libpq message as one line fit to end one of our own: libpq ends its messages with a newline
// and may spread them over several lines.
std::string TrimmedMessage(const char* text) {
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // Runs after the trailing newlines are gone, so that only inner ones turn into spaces: "a\nb\n"
  // gives "a b".
  std::replace(message.begin(), message.end(), '\n', ' ');
  return message.empty() ? "no reason given" : message;
}

// PGRES_COMMAND_OK is the answer to a statement without rows, PGRES_TUPLES_OK to a query, even one
// that found nothing. For a null result libpq reports a fatal error, so that counts as failed too.
bool Succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// BIGINT is signed: a count above 9223372036854775807 is stored as that maximum, since a plain
// cast would make it negative.
std::int64_t Clamped(std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(count, kMax));
}

// A number as text for a query parameter. std::to_chars ignores the locale, so the decimal sign
// stays a point, and for a double it writes the shortest text that reads back as the same value.
template <typename Number>
std::string Decimal(Number number) {
  // Enough for either use: an int64 needs at most 20 characters and the shortest form of a double
  // at most 24.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, number).ptr;
  return std::string(text, end);
}

// The database refuses a whole batch over one byte it cannot store (a NUL,
// a broken UTF-8 sequence), and a batch the writer would retry for ever is
// worse than a replaced character. Labels are checked before they get here;
// this is the last guard, not the checker.
std::string StorableText(std::string_view text) {
  // U+FFFD encoded in UTF-8.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // The smallest code point that needs this many bytes; a lower one is an overlong encoding,
    // refused below.
    std::uint32_t low = 0;
    // Starts at 0x01, so a NUL gets no length and is replaced: PostgreSQL text cannot hold one,
    // and the value travels as a C string that would end there.
    if (lead >= 0x01 && lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2, low = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3, low = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4, low = 0x10000;
    }
    // The length test comes first so that a sequence cut off by the end of the text fails here,
    // before the loop could read past it.
    bool valid = length > 0 && i + length <= text.size();
    std::uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      // Each continuation byte must have the form 10xxxxxx; the first that does not ends the loop.
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Well-formed bytes can still spell a code point that UTF-8 forbids: E0 80 80 decodes to 0,
    // below the 0x800 that three bytes are for, and ED A0 80 decodes to the surrogate U+D800.
    valid = valid && code >= low && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Moves on by one byte only, so the bytes after a bad lead are judged afresh: E2 followed by
      // "AB" becomes one U+FFFD and then "AB", with nothing after it swallowed.
      i += 1;
    }
  }
  return out;
}

// A blob as bytea's text form (a backslash, an x and hex digits), and back.
std::string ByteaText(PGconn* connection, std::string_view bytes) {
  std::size_t length = 0;
  unsigned char* text = PQescapeByteaConn(connection, reinterpret_cast<const unsigned char*>(bytes.data()),
                                          bytes.size(), &length);
  std::string escaped = text ? reinterpret_cast<const char*>(text) : "";
  PQfreemem(text);
  return escaped;
}

std::string ByteaBytes(const char* text) {
  std::size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
  std::string unescaped = bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
  PQfreemem(bytes);
  return unescaped;
}

// One row as the text parameters of the INSERT, in the column table's
// order; a NULL is an empty value with its flag set.
void AppendRowParameters(PGconn* connection, const RecordRow& row, std::vector<std::string>& values,
                         std::vector<char>& nulls) {
  for (const RecordColumn& column : RecordColumns()) {
    const Cell cell = StoredCell(column, row);
    nulls.push_back(cell.null ? 1 : 0);
    if (cell.null) {
      values.emplace_back();
      continue;
    }
    switch (column.type) {
      case ColumnType::kInteger:
        values.push_back(Decimal(cell.integer));
        break;
      case ColumnType::kReal:
        values.push_back(Decimal(cell.real));
        break;
      case ColumnType::kText:
        values.push_back(StorableText(cell.bytes));
        break;
      case ColumnType::kBoolean:
        values.push_back(cell.integer != 0 ? "t" : "f");
        break;
      case ColumnType::kBlob:
        values.push_back(ByteaText(connection, cell.bytes));
        break;
    }
  }
}

// "INSERT ... VALUES ($1, ..., $N), ($N+1, ...)" for `rows` rows:
// placeholders only, the values travel as parameters.
std::string InsertStatement(std::size_t rows) {
  std::string sql = "INSERT INTO results (" + ColumnList() + ") VALUES ";
  int number = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < RecordColumns().size(); ++c) {
      sql += c == 0 ? "$" : ", $";
      sql += Decimal(number++);
    }
    sql += ")";
  }
  sql += " ON CONFLICT (sink_id, session_id) DO NOTHING";
  return sql;
}

// Results are asked for in text format, so numbers are parsed here. A NULL comes as empty text
// and, like text that does not parse or does not fit, gives 0.
std::int64_t IntegerAt(const PGresult* result, int row, int column) {
  const char* text = PQgetvalue(result, row, column);
  std::int64_t value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

// For counts, which are unsigned in memory: a negative value reads as 0, since the cast would turn
// it into a huge one.
std::uint64_t CountAt(const PGresult* result, int row, int column) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, IntegerAt(result, row, column)));
}

double DoubleAt(const PGresult* result, int row, int column) {
  const char* text = PQgetvalue(result, row, column);
  double value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

// A row from a result whose first columns are ColumnList()'s.
RecordRow RowAt(const PGresult* result, int r) {
  RecordRow row;
  int c = 0;
  std::string blob;
  for (const RecordColumn& column : RecordColumns()) {
    const int at = c++;
    Cell cell;
    const char* text = PQgetvalue(result, r, at);
    const auto length = static_cast<std::size_t>(PQgetlength(result, r, at));
    if (PQgetisnull(result, r, at)) {
      cell.null = true;
    } else if (column.type == ColumnType::kInteger) {
      cell.integer = IntegerAt(result, r, at);
    } else if (column.type == ColumnType::kReal) {
      cell.real = DoubleAt(result, r, at);
    } else if (column.type == ColumnType::kBoolean) {
      cell.integer = text[0] == 't' ? 1 : 0;
    } else if (column.type == ColumnType::kBlob) {
      blob = ByteaBytes(text);
      cell.bytes = blob;
    } else {
      cell.bytes = std::string_view(text, length);
    }
    column.set(row, cell);
  }
  return row;
}

// Connection settings the URL may override: a dead server must never stall
// the writer for long, whether it is gone at the start (connect_timeout) or
// in the middle of a batch (tcp_user_timeout, keepalives).
const char* const kDefaultKeywords[] = {"connect_timeout", "tcp_user_timeout",    "keepalives",
                                        "keepalives_idle", "keepalives_interval", "keepalives_count",
                                        "application_name"};
// Paired with the keywords above by position. tcp_user_timeout is in milliseconds, the other times
// in seconds: after 10 idle seconds, three probes 5 seconds apart give a silent server up to about
// 25 seconds.
const char* const kDefaultValues[] = {"5", "10000", "1", "10", "5", "3", "nicprobe-sink"};

class PostgresStore final : public RecordStore {
 public:
  PostgresStore(std::string url, StoreMode mode) : url_(std::move(url)), mode_(mode) {}

  Result<> Write(std::span<const RecordRow> rows) override {
    if (rows.empty()) return Done{};
    if (Result<> begun = Begin(); !begun) return Failure{"writing to " + Describe() + ": " + begun.error()};
    std::vector<std::string> values;
    std::vector<char> nulls;
    std::vector<const char*> pointers;
    for (std::size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
      const std::size_t count = std::min(kRowsPerStatement, rows.size() - first);
      values.clear();
      nulls.clear();
      for (const RecordRow& row : rows.subspan(first, count))
        AppendRowParameters(connection_.get(), row, values, nulls);
      pointers.clear();
      for (std::size_t i = 0; i < values.size(); ++i)
        pointers.push_back(nulls[i] ? nullptr : values[i].c_str());
      const int parameters = static_cast<int>(pointers.size());
      QueryResult result(count == kRowsPerStatement
                             ? PQexecPrepared(connection_.get(), "insert_full", parameters, pointers.data(),
                                              nullptr, nullptr, 0)
                             : PQexecParams(connection_.get(), InsertStatement(count).c_str(), parameters,
                                            nullptr, pointers.data(), nullptr, nullptr, 0));
      if (!Succeeded(result.get())) return Abandon("writing to " + Describe(), result.get());
    }
    if (Result<> committed = Command("COMMIT"); !committed) {
      return Failure{"writing to " + Describe() + ": " + committed.error()};
    }
    for (const RecordRow& row : rows) NoteHourToRollUp(row.start_unix_ms);
    return Done{};
  }

  // One bounded step of upkeep. True means that work is left and another call is worthwhile; false
  // means there is none for now, or that another sink holds the lock.
  Result<bool> Maintain(std::int64_t now_unix_ms, const Retention& retention, std::string&) override {
    if (mode_ == StoreMode::kReadOnly) return Failure{Describe() + " is open read-only: no upkeep"};
    if (Result<> ready = EnsureConnected(); !ready) return Failure{ready.error()};
    Result<bool> locked = TryUpkeepLock();
    if (!locked) return Failure{"keeping " + Describe() + ": " + locked.error()};
    if (!locked.value()) return false;  // another sink keeps the record now
    Result<bool> more = UpkeepStep(now_unix_ms, retention);
    // Before the result is looked at, so that a failed step gives the lock back as well. It
    // belongs to the session, not to a transaction, and would otherwise be held for as long as the
    // connection lives.
    ReleaseUpkeepLock();
    if (!more) return Failure{"keeping " + Describe() + ": " + more.error()};
    return more;
  }

  Result<std::vector<RecordRow>> Read(const HistoryQuery& query) override {
    if (Result<> ready = EnsureConnected(); !ready) return Failure{ready.error()};
    const std::string since = query.since_unix_ms ? Decimal(*query.since_unix_ms) : "";
    const std::string until = query.until_unix_ms ? Decimal(*query.until_unix_ms) : "";
    const std::string limit = query.limit ? Decimal(Clamped(query.limit)) : "";
    const std::string delivered_share = Decimal(kShortDeliveredShare);
    const std::string loss_share = Decimal(kShortLossShare);
    const std::string sql = ReadSql(read_version_);
    const char* parameters[] = {query.box.c_str(),
                                query.link.c_str(),
                                query.since_unix_ms ? since.c_str() : nullptr,
                                query.until_unix_ms ? until.c_str() : nullptr,
                                query.short_only ? "t" : "f",
                                delivered_share.c_str(),
                                loss_share.c_str(),
                                query.limit ? limit.c_str() : nullptr};
    QueryResult result(
        PQexecParams(connection_.get(), sql.c_str(), 8, nullptr, parameters, nullptr, nullptr, 0));
    if (!Succeeded(result.get())) {
      const std::string failure = "reading " + Describe() + ": " + ErrorOf(result.get());
      DropIfBroken();
      return Failure{failure};
    }
    std::vector<RecordRow> rows;
    rows.reserve(PQntuples(result.get()));
    for (int r = 0; r < PQntuples(result.get()); ++r) rows.push_back(RowAt(result.get(), r));
    return rows;
  }

  Result<std::vector<LinkLatest>> LatestPerLink() override {
    if (Result<> ready = EnsureConnected(); !ready) return Failure{ready.error()};
    if (read_version_ >= kLinksVersion) return ReadLinks();
    const std::string latest_per_link = LatestPerLinkSql(read_version_);
    Result<QueryResult> latest = Query(latest_per_link.c_str(), {});
    if (!latest) return Failure{latest.error()};
    std::vector<LinkLatest> links;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (int r = 0; r < PQntuples(latest->get()); ++r) {
      LinkLatest link{RowAt(latest->get(), r), std::nullopt};
      index.emplace(std::make_pair(LinkBoxId(link.row), link.row.interface), links.size());
      links.push_back(std::move(link));
    }
    const std::string delivered_share = Decimal(kShortDeliveredShare);
    const std::string loss_share = Decimal(kShortLossShare);
    const std::string short_runs = ShortRunsSql(read_version_);
    Result<QueryResult> runs = Query(short_runs.c_str(), {delivered_share.c_str(), loss_share.c_str()});
    if (!runs) return Failure{runs.error()};
    for (int r = 0; r < PQntuples(runs->get()); ++r) {
      auto found = index.find({PQgetvalue(runs->get(), r, 0), PQgetvalue(runs->get(), r, 1)});
      if (found != index.end()) links[found->second].short_since_unix_ms = IntegerAt(runs->get(), r, 2);
    }
    return links;
  }

  Result<LinkSeries> ReadSeries(const SeriesQuery& query) override {
    if (Result<> ready = EnsureConnected(); !ready) return Failure{ready.error()};
    const std::string stored_box_id = query.box_id.starts_with(kVersion1BoxPrefix) ? "" : query.box_id;
    const std::string since = Decimal(query.since_unix_ms);
    const std::string until = Decimal(query.until_unix_ms);
    const std::string limit = Decimal(Clamped(query.max_raw_rows) + 1);
    const char* box = query.box_id.c_str();
    const char* link = query.link.c_str();
    const char* stored = stored_box_id.c_str();
    const bool by_peer = stored_box_id.empty();
    Result<QueryResult> counted = Query(by_peer ? kPeerSeriesRawCount : kSeriesRawCount,
                                        {box, link, stored, since.c_str(), until.c_str(), limit.c_str()});
    if (!counted) return Failure{counted.error()};
    const bool too_many = IntegerAt(counted->get(), 0, 0) > Clamped(query.max_raw_rows);
    LinkSeries series;
    if (by_peer) {
      series.hourly = too_many;
      const std::string sql = too_many ? SeriesRawHoursSql(NICPROBE_PEER_SERIES_WHERE, read_version_)
                                       : SeriesRawSql(NICPROBE_PEER_SERIES_WHERE, read_version_);
      return Points(sql.c_str(), {box, link, stored, since.c_str(), until.c_str()}, series);
    }
    Result<QueryResult> oldest = Query(kSeriesRawOldest, {box, link, stored, until.c_str()});
    if (!oldest) return Failure{oldest.error()};
    const bool has_raw = !PQgetisnull(oldest->get(), 0, 0);
    const std::string first_hour = Decimal(FloorHourMs(query.since_unix_ms));
    const std::string raw_from = has_raw ? Decimal(FloorHourMs(IntegerAt(oldest->get(), 0, 0))) : until;
    Result<QueryResult> older =
        Query(kSeriesHourlyOlder, {box, link, first_hour.c_str(), until.c_str(), raw_from.c_str()});
    if (!older) return Failure{older.error()};
    series.hourly = too_many || IntegerAt(older->get(), 0, 0) > 0;
    if (!series.hourly) {
      const std::string sql = SeriesRawSql(NICPROBE_SERIES_WHERE, read_version_);
      return Points(sql.c_str(), {box, link, stored, since.c_str(), until.c_str()}, series);
    }
    const std::string hourly = SeriesHourlySql(read_version_);
    return Points(hourly.c_str(), {box, link, first_hour.c_str(), until.c_str()}, series);
  }

  std::string Describe() const override { return url_; }

  void Interrupt() override {
    std::lock_guard lock(cancel_mutex_);
    char why[256];
    if (cancel_) PQcancel(cancel_.get(), why, sizeof why);
  }

  // Connects, checks the schema and, for a writer, creates it.
  Result<> Connect() {
    connection_.reset();
    std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
    std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
    // The URL's own settings override the defaults above; the encoding is ours.
    keywords.insert(keywords.end(), {"dbname", "client_encoding", nullptr});
    values.insert(values.end(), {url_.c_str(), "UTF8", nullptr});
    Connection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!connection) return Failure{"cannot connect to " + Describe() + ": out of memory"};
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      return Failure{"cannot connect to " + Describe() + ": " +
                     TrimmedMessage(PQerrorMessage(connection.get()))};
    }
    connection_ = std::move(connection);
    // The server's notices ("already exists, skipping" as a step runs) are
    // not the sink's to print: libpq would write them to standard error,
    // the sink's log, bypassing its queue. Errors come back as results.
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
    {
      std::lock_guard lock(cancel_mutex_);
      cancel_.reset(PQgetCancel(connection_.get()));
    }
    // Set after connecting, so that nothing in the URL can turn it off.
    const char* session_settings = mode_ == StoreMode::kReadOnly ? "SET default_transaction_read_only = on"
                                                                 : "SET statement_timeout = '60s'";
    Result<> ready = Command(session_settings);
    if (ready) ready = PrepareSchema();
    if (ready) ready = PrepareInsert();
    if (!ready) {
      connection_.reset();
      return Failure{ready.error()};
    }
    return Done{};
  }

  // Whether the server is silent (down, starting, stopping) rather than
  // answering and refusing us: only the first is worth waiting for.
  bool ServerSilent() const {
    std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
    std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
    keywords.insert(keywords.end(), {"dbname", nullptr});
    values.insert(values.end(), {url_.c_str(), nullptr});
    const PGPing ping = PQpingParams(keywords.data(), values.data(), 1);
    // PQPING_REJECT is a server that runs but accepts no connections, as while starting or
    // stopping. Parameters that libpq cannot use, and a server that accepts connections, both give
    // false.
    return ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT;
  }

  // Whether the schema is missing only while another sink creates it.
  bool SchemaLockedOut() const { return schema_locked_out_; }

 private:
  Result<std::vector<LinkLatest>> ReadLinks() {
    static const std::string sql = LinksLatestSql(kRecordSchemaVersion);
    const std::string older = LinksLatestSql(read_version_);
    Result<QueryResult> latest =
        Query(read_version_ == kRecordSchemaVersion ? sql.c_str() : older.c_str(), {});
    if (!latest) return Failure{latest.error()};
    const int since_column = static_cast<int>(RecordColumns().size());
    std::vector<LinkLatest> links;
    links.reserve(PQntuples(latest->get()));
    for (int r = 0; r < PQntuples(latest->get()); ++r) {
      LinkLatest link{RowAt(latest->get(), r), std::nullopt};
      if (!PQgetisnull(latest->get(), r, since_column))
        link.short_since_unix_ms = IntegerAt(latest->get(), r, since_column);
      links.push_back(std::move(link));
    }
    return links;
  }

  // Functions that are not this program's (another short rule) make the
  // table again from the rows, by the sink that holds the upkeep lock.
  Result<> EnsureLinkUpkeep() {
    const std::string rule = ShortConstant(kPostgresSchemaVersion);
    Result<std::string> current = Scalar(
        "SELECT count(*) FROM pg_proc WHERE proname IN ('links_after_insert', 'links_recompute') "
        "AND strpos(prosrc, $1::text) > 0",
        {rule.c_str()});
    if (!current)
      return Failure{"reading the links table's triggers in " + Describe() + ": " + current.error()};
    if (current.value() == "2") return Done{};
    Result<bool> locked = TryUpkeepLock();
    if (!locked) return Failure{"making the links table in " + Describe() + ": " + locked.error()};
    if (!locked.value()) return Done{};
    const std::string sql = LinkUpkeepSql(kPostgresSchemaVersion);
    Result<> done = Command("BEGIN");
    if (done) done = Command(sql.c_str());
    if (done) done = Command("COMMIT");
    if (!done) QueryResult rollback(PQexec(connection_.get(), "ROLLBACK"));
    ReleaseUpkeepLock();
    if (!done) return Failure{"making the links table in " + Describe() + ": " + done.error()};
    return Done{};
  }

  // PQstatus reports what libpq last knew and asks the server nothing, so a connection lost while
  // idle still passes. The query that then fails drops it, and the following call connects again.
  Result<> EnsureConnected() {
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return Done{};
    return Connect();
  }

  // Opens a transaction. A connection that died while idle (a restarted
  // server) is only found out by using it: then one fresh connection is
  // tried before the batch counts as failed.
  Result<> Begin() {
    if (Result<> ready = EnsureConnected(); !ready) return ready;
    // Retrying is harmless at this point, since nothing of the batch has been sent.
    if (Command("BEGIN")) return Done{};
    if (Result<> ready = Connect(); !ready) return ready;
    return Command("BEGIN");
  }

  Result<> Command(const char* sql) {
    QueryResult result(PQexec(connection_.get(), sql));
    if (Succeeded(result.get())) return Done{};
    // Read before DropIfBroken, because ErrorOf may need the connection's own message.
    const std::string failure = ErrorOf(result.get());
    DropIfBroken();
    return Failure{failure};
  }

  // Ends a transaction after a failed statement and returns the failure to report.
  Result<> Abandon(const std::string& what, const PGresult* result) {
    // Built before the ROLLBACK, which would replace the connection's message.
    const std::string failure = what + ": " + ErrorOf(result);
    QueryResult rollback(PQexec(connection_.get(), "ROLLBACK"));
    // If even the ROLLBACK fails, the state of the session is unknown; dropping the connection
    // ends the transaction on the server.
    if (!Succeeded(rollback.get())) connection_.reset();
    return Failure{failure};
  }

  // Prefers the message of the result; without a result, or with an empty message in it, the
  // connection's own has to do.
  std::string ErrorOf(const PGresult* result) const {
    const char* message = result ? PQresultErrorMessage(result) : "";
    if (!message || !*message) message = PQerrorMessage(connection_.get());
    return TrimmedMessage(message);
  }

  // An SQL error leaves the connection usable, with its settings and prepared statement, so only
  // one that libpq calls bad is given up.
  void DropIfBroken() {
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_BAD) connection_.reset();
  }

  // Runs one parameterised read. The parameter pointers are used only during the call, while the
  // result returned owns its text and has to outlive every PQgetvalue pointer into it.
  Result<QueryResult> Query(const char* sql, std::initializer_list<const char*> parameters) {
    std::vector<const char*> values(parameters);
    QueryResult result(PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
    if (!Succeeded(result.get())) {
      const std::string failure = "reading " + Describe() + ": " + ErrorOf(result.get());
      DropIfBroken();
      return Failure{failure};
    }
    return result;
  }

  Result<LinkSeries> Points(const char* sql, std::initializer_list<const char*> parameters,
                            LinkSeries& series) {
    Result<QueryResult> rows = Query(sql, parameters);
    if (!rows) return Failure{rows.error()};
    const PGresult* result = rows->get();
    for (int r = 0; r < PQntuples(result); ++r) {
      SeriesPoint point{IntegerAt(result, r, 0), CountAt(result, r, 1),  DoubleAt(result, r, 2),
                        DoubleAt(result, r, 3),  DoubleAt(result, r, 4), DoubleAt(result, r, 5),
                        CountAt(result, r, 6),   std::nullopt,           std::nullopt};
      if (!PQgetisnull(result, r, 7)) point.idle_ms = DoubleAt(result, r, 7);
      if (!PQgetisnull(result, r, 8)) point.loaded_ms = DoubleAt(result, r, 8);
      series.points.push_back(point);
    }
    return std::move(series);
  }

  // The first column of a query that must give exactly one row; any other number of rows is a
  // failure. A NULL comes back as empty text.
  Result<std::string> Scalar(const char* sql, std::initializer_list<const char*> parameters) {
    std::vector<const char*> values(parameters);
    QueryResult result(PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
    if (!Succeeded(result.get()) || PQntuples(result.get()) != 1 || PQnfields(result.get()) < 1) {
      const std::string failure = ErrorOf(result.get());
      DropIfBroken();
      return Failure{failure};
    }
    return std::string(PQgetvalue(result.get(), 0, 0));
  }

  // 0: no record here yet.
  Result<int> SchemaVersion() {
    // to_regclass gives NULL for a missing table, where selecting from it would be an error.
    Result<std::string> exists = Scalar("SELECT to_regclass('schema_version') IS NOT NULL", {});
    if (!exists) return Failure{exists.error()};
    if (exists.value() != "t") return 0;
    // max() returns one row whatever the table holds, as Scalar requires.
    Result<std::string> version = Scalar("SELECT max(version) FROM schema_version", {});
    if (!version) return Failure{version.error()};
    int number = 0;
    const std::string& text = version.value();
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
  }

  Result<> PrepareSchema() {
    Result<int> version = SchemaVersion();
    if (!version) return Failure{"reading the schema version of " + Describe() + ": " + version.error()};
    if (version.value() > kPostgresSchemaVersion) return CheckNewerSchema(version.value());
    if (version.value() == kPostgresSchemaVersion)
      return mode_ == StoreMode::kWrite ? EnsureLinkUpkeep() : Done{};
    if (mode_ == StoreMode::kReadOnly) {
      if (version.value() == 0) return Failure{Describe() + " holds no nicprobe record yet"};
      read_version_ = version.value();  // read as it is, until a sink of this version updates it
      return Done{};
    }
    return MigrateSchema();
  }

  // The oldest version whose sinks may write a record of `version`: a newer
  // sink says so when its steps since then only added columns; without its
  // word, only sinks of that version.
  Result<int> OldestWriter(int version) {
    Result<std::string> exists = Scalar("SELECT to_regclass('schema_writers') IS NOT NULL", {});
    if (!exists) return Failure{exists.error()};
    if (exists.value() != "t") return version;
    Result<std::string> oldest = Scalar("SELECT max(oldest_version) FROM schema_writers", {});
    if (!oldest) return Failure{oldest.error()};
    int number = version;
    const std::string& text = oldest.value();
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
  }

  // A newer sink's record that this one still writes correctly is used as
  // it is: the columns this sink does not know take their defaults.
  Result<> CheckNewerSchema(int version) {
    Result<int> oldest = OldestWriter(version);
    if (!oldest) return Failure{"reading the schema of " + Describe() + ": " + oldest.error()};
    if (oldest.value() > kPostgresSchemaVersion) return NewerSchema(version);
    return Done{};
  }

  Failure NewerSchema(int version) const {
    return Failure{"the record in " + Describe() + " has schema version " + std::to_string(version) +
                   ", newer than this nicprobe-sink knows (" + std::to_string(kPostgresSchemaVersion) +
                   "); it is left untouched"};
  }

  // Only the sink holding the upkeep lock creates or migrates the schema;
  // the others try again with their next batch.
  Result<> MigrateSchema() {
    Result<bool> locked = TryUpkeepLock();
    if (!locked) return Failure{"creating the schema in " + Describe() + ": " + locked.error()};
    schema_locked_out_ = !locked.value();
    if (schema_locked_out_) {
      return Failure{"the schema in " + Describe() + " is being created by another sink; trying again later"};
    }
    Result<> migrated = MigrateSchemaLocked();
    ReleaseUpkeepLock();
    return migrated;
  }

  // Each step in a transaction of its own, with its version.
  Result<> MigrateSchemaLocked() {
    // Another sink may have done it between our look and the lock.
    Result<int> version = SchemaVersion();
    if (!version) return Failure{"reading the schema version of " + Describe() + ": " + version.error()};
    if (version.value() > kPostgresSchemaVersion) return CheckNewerSchema(version.value());
    for (const SchemaStep& step : SchemaSteps()) {
      if (step.version <= version.value()) continue;
      const std::string sql = SchemaStepSql(step.version);
      Result<> done = Command("BEGIN");
      if (done) done = Command(sql.c_str());
      if (done) done = Command("COMMIT");
      if (!done) {
        QueryResult rollback(PQexec(connection_.get(), "ROLLBACK"));
        return Failure{(version.value() == 0 ? "creating the schema in " : "updating the schema in ") +
                       Describe() + ": " + done.error()};
      }
    }
    return Done{};
  }

  Result<> PrepareInsert() {
    const std::string sql = InsertStatement(kRowsPerStatement);
    // Passing no types lets the server infer each one from its column. The name is the one Write
    // executes, and it exists only within this connection.
    QueryResult result(PQprepare(connection_.get(), "insert_full", sql.c_str(), 0, nullptr));
    if (Succeeded(result.get())) return Done{};
    return Failure{"preparing the insert into " + Describe() + ": " + ErrorOf(result.get())};
  }

  // Returns at once with true or false instead of waiting for the holder. The lock is held by the
  // session until it is released or the connection closes.
  Result<bool> TryUpkeepLock() {
    const std::string key = Decimal(kUpkeepLockKey);
    Result<std::string> got = Scalar("SELECT pg_try_advisory_lock($1::bigint)", {key.c_str()});
    if (!got) return Failure{got.error()};
    return got.value() == "t";
  }

  void ReleaseUpkeepLock() {
    if (!connection_) return;  // a lost connection has released it
    const std::string key = Decimal(kUpkeepLockKey);
    (void)Scalar("SELECT pg_advisory_unlock($1::bigint)", {key.c_str()});
  }

  void NoteHourToRollUp(std::int64_t start_unix_ms) { hours_to_roll_up_.insert(HourOf(start_unix_ms)); }

  // The start of the hour, and so the $1 of kRollupHour, which covers the 3600000 ms from there:
  // 7500000 gives 7200000. Rounds down for negative times too, like FloorHourMs.
  static std::int64_t HourOf(std::int64_t unix_ms) {
    return unix_ms >= 0 ? unix_ms / kHourMs * kHourMs : (unix_ms - kHourMs + 1) / kHourMs * kHourMs;
  }

  // Rollups of finished hours first, then a batch of pruning of each table.
  Result<bool> UpkeepStep(std::int64_t now_unix_ms, const Retention& retention) {
    const std::int64_t this_hour = HourOf(now_unix_ms);
    if (!backfilled_) {
      // From the hour before this one back to 48 hours ago; the current hour is not finished and
      // comes in through Write.
      for (std::int64_t h = 1; h <= kBackfillHours; ++h) hours_to_roll_up_.insert(this_hour - h * kHourMs);
      backfilled_ = true;
    }
    // An hour whose raw rows may already be pruned would be recomputed from
    // what is left of them: its rollup stays as it was.
    const std::int64_t oldest_whole_hour = HourOf(now_unix_ms - retention.raw_ms) + kHourMs;
    // At 12:30 with 24 hours of raw rows kept, the cutoff is 12:30 yesterday: the hour from 12:00
    // may have lost its first half, so 13:00 is the first that is still recomputed. Earlier hours
    // leave the set.
    hours_to_roll_up_.erase(hours_to_roll_up_.begin(), hours_to_roll_up_.lower_bound(oldest_whole_hour));
    std::size_t rolled = 0;
    // The set is sorted, so the oldest hour comes first and the loop can stop at the first
    // unfinished one, which stays for a later call.
    while (!hours_to_roll_up_.empty() && *hours_to_roll_up_.begin() < this_hour &&
           rolled < kRollupHoursPerStep) {
      const std::string hour = Decimal(*hours_to_roll_up_.begin());
      const char* parameters[] = {hour.c_str()};
      QueryResult result(
          PQexecParams(connection_.get(), kRollupHour, 1, nullptr, parameters, nullptr, nullptr, 0));
      if (!Succeeded(result.get())) {
        const std::string failure = "rolling up an hour: " + ErrorOf(result.get());
        DropIfBroken();
        return Failure{failure};
      }
      // Only after success: an hour that failed stays first in line. Each statement commits by
      // itself, so the hours done before a failure remain done.
      hours_to_roll_up_.erase(hours_to_roll_up_.begin());
      ++rolled;
    }
    const bool more_rollups = !hours_to_roll_up_.empty() && *hours_to_roll_up_.begin() < this_hour;
    // Cannot take rows from an hour still waiting: the earliest hour left in the set starts after
    // this cutoff.
    Result<bool> more_raw = PruneBatch(kPruneRaw, now_unix_ms - retention.raw_ms);
    if (!more_raw) return Failure{"pruning raw rows: " + more_raw.error()};
    Result<bool> more_hourly = PruneBatch(kPruneHourly, now_unix_ms - retention.hourly_ms);
    if (!more_hourly) return Failure{"pruning hourly rows: " + more_hourly.error()};
    return more_rollups || more_raw.value() || more_hourly.value();
  }

  // True when the batch was full, so that more may be left.
  Result<bool> PruneBatch(const char* sql, std::int64_t before_unix_ms) {
    const std::string before = Decimal(before_unix_ms);
    const std::string batch = Decimal(kPruneBatch);
    const char* parameters[] = {before.c_str(), batch.c_str()};
    QueryResult result(PQexecParams(connection_.get(), sql, 2, nullptr, parameters, nullptr, nullptr, 0));
    if (!Succeeded(result.get())) {
      const std::string failure = ErrorOf(result.get());
      DropIfBroken();
      return Failure{failure};
    }
    // The server reports the number of deleted rows as text. A table with exactly 5000 old rows
    // also gives true, at the cost of one more call that finds nothing.
    return std::atoi(PQcmdTuples(result.get())) >= kPruneBatch;
  }

  const std::string url_;
  const StoreMode mode_;
  Connection connection_;
  // Interrupt's key to the connection's server process: kept apart, since
  // it is used from another thread while the connection is busy.
  std::mutex cancel_mutex_;
  std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel_{nullptr, &PQfreeCancel};
  // UTC hours that received rows from this store and are rolled up once
  // finished; after a start, the last two days as well.
  std::set<std::int64_t> hours_to_roll_up_;
  bool backfilled_ = false;
  // The last connection found no schema and another sink creating it.
  bool schema_locked_out_ = false;
  // The schema version the statements read: a reader's record may be older.
  int read_version_ = kRecordSchemaVersion;
};

bool IsPostgresUrl(const std::string& url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

// A password in the URL would sit in the unit file, the process list and
// the log; libpq's passfile keeps it in a file only its owner reads.
Result<> CheckUrl(const std::string& url) {
  if (!IsPostgresUrl(url)) return Failure{"not a PostgreSQL URL (postgresql://...)"};
  char* error = nullptr;
  // Parses without connecting, and fills in only what the URL itself says, so a password set in
  // the environment does not count here. It finds one written before the host as well as one given
  // as a parameter.
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    std::string why = error ? TrimmedMessage(error) : "out of memory";
    // libpq allocated the message, so it is copied first and then freed with libpq's own function.
    PQfreemem(error);
    return Failure{"not a usable PostgreSQL URL: " + why};
  }
  bool has_password = false;
  // The array ends with an entry whose keyword is null.
  for (const PQconninfoOption* option = options; option->keyword; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val) has_password = true;
  }
  PQconninfoFree(options);
  if (has_password) {
    return Failure{
        "the PostgreSQL URL carries a password; leave it out and put it in a passfile instead "
        "(~/.pgpass, PGPASSFILE, or passfile=PATH in the URL; mode 0600)"};
  }
  return Done{};
}

}  // namespace

std::int64_t PostgresUpkeepLockKey() { return kUpkeepLockKey; }

// Returns a store that is connected, or, for a writer only, one that is still waiting: its next
// call connects through EnsureConnected. A reader gets the failure at once.
Result<std::unique_ptr<RecordStore>> OpenPostgresStore(const std::string& url, StoreMode mode) {
  if (Result<> usable = CheckUrl(url); !usable) return Failure{usable.error()};
  auto store = std::make_unique<PostgresStore>(url, mode);
  Result<> ready = store->Connect();
  // A writer waits for a server that is down, or for another sink creating
  // the schema; a server that answers and refuses (a wrong password, no
  // such database, a newer schema) is a mistake to show now.
  const bool worth_waiting = mode == StoreMode::kWrite && (store->SchemaLockedOut() || store->ServerSilent());
  if (!ready && !worth_waiting) return Failure{ready.error()};
  return std::unique_ptr<RecordStore>(std::move(store));
}

std::string PostgresFleetReadSql() { return LinksLatestSql(kRecordSchemaVersion); }

std::vector<std::string> PostgresLinkLookupSql() {
  const std::string box = "$1::text", interface = "$2::text", key = "$3::text";
  const std::pair<std::string, std::string> kinds[] = {
      {OfBoxLink("x", box, interface), OfBoxLink("y", box, interface)},
      {OfPeerLink("x", box, interface, key), OfPeerLink("y", box, interface, key)}};
  std::vector<std::string> statements;
  for (const auto& [x, y] : kinds) {
    const std::string insert = RecomputeInsertSql(x, y, kRecordSchemaVersion, box, interface, key);
    statements.push_back(insert.substr(0, insert.rfind(';')));
    statements.push_back("SELECT 1 FROM results x WHERE " + x);
  }
  statements.push_back("SELECT " + RunSince("links", "good_", box, interface, key) +
                       " FROM links WHERE link_key = $3::text AND interface = $2::text");
  const std::string fill = FillLinksSql(kRecordSchemaVersion);
  const std::size_t update = fill.find("UPDATE links SET short_since_ms");
  statements.push_back(fill.substr(update, fill.rfind(';') - update));
  return statements;
}
