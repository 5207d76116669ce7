// The record's schema as sinks of earlier and later versions leave it,
// frozen here as they wrote it: a record made by an older sink must open in
// this one, and so must one that a newer sink only added columns to.
#pragma once

// Version 1, as the first sinks created it (SQLite also had auto_vacuum =
// INCREMENTAL and user_version = 1; PostgreSQL records its version itself).
inline constexpr const char* kSqliteVersion1 = R"sql(
CREATE TABLE results (
  sink_id TEXT NOT NULL,
  session_id INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  box_name TEXT NOT NULL,
  box_id TEXT NOT NULL,
  interface TEXT NOT NULL,
  committed_bitps INTEGER NOT NULL,
  send_duration_ms INTEGER NOT NULL,
  datagrams_sent INTEGER NOT NULL,
  ip_bytes_sent INTEGER NOT NULL,
  datagrams_received INTEGER NOT NULL,
  ip_bytes_received INTEGER NOT NULL,
  lost INTEGER NOT NULL,
  reordered INTEGER NOT NULL,
  duplicated INTEGER NOT NULL,
  delivered_bitps REAL NOT NULL,
  far_end_loss REAL NOT NULL,
  peer TEXT NOT NULL,
  protocol_version INTEGER NOT NULL,
  authenticated INTEGER NOT NULL CHECK (authenticated IN (0, 1)),
  ending TEXT NOT NULL,
  partial INTEGER NOT NULL CHECK (partial IN (0, 1)),
  PRIMARY KEY (sink_id, session_id));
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

inline constexpr const char* kPostgresVersion1 = R"sql(
CREATE TABLE results (
  sink_id TEXT NOT NULL,
  session_id BIGINT NOT NULL,
  start_ms BIGINT NOT NULL,
  end_ms BIGINT NOT NULL,
  box_name TEXT NOT NULL,
  box_id TEXT NOT NULL,
  interface TEXT NOT NULL,
  committed_bitps BIGINT NOT NULL,
  send_duration_ms BIGINT NOT NULL,
  datagrams_sent BIGINT NOT NULL,
  ip_bytes_sent BIGINT NOT NULL,
  datagrams_received BIGINT NOT NULL,
  ip_bytes_received BIGINT NOT NULL,
  lost BIGINT NOT NULL,
  reordered BIGINT NOT NULL,
  duplicated BIGINT NOT NULL,
  delivered_bitps DOUBLE PRECISION NOT NULL,
  far_end_loss DOUBLE PRECISION NOT NULL,
  peer TEXT NOT NULL,
  protocol_version INTEGER NOT NULL,
  authenticated BOOLEAN NOT NULL,
  ending TEXT NOT NULL,
  partial BOOLEAN NOT NULL,
  PRIMARY KEY (sink_id, session_id)
);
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

// What a newer sink might have done to a record of this sink's version:
// two figures more, one NULL-able and one with a default, and its word that
// sinks of version 1 on may still write the record. The test sets the newer
// version itself.
inline constexpr const char* kNewerAddedColumns =
    "ALTER TABLE results ADD COLUMN far_end_jitter_us BIGINT; "
    "ALTER TABLE results ADD COLUMN path_note TEXT NOT NULL DEFAULT 'none'; "
    "CREATE TABLE IF NOT EXISTS schema_writers (oldest_version INTEGER NOT NULL); "
    "DELETE FROM schema_writers; INSERT INTO schema_writers VALUES (1); ";
