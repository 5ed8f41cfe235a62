// The change feed: the SQL that makes every edit of a catalogue table leave a
// record of what it touched, and the statements its consumer sends.
//
// The feed lives in a schema of its own, "kavu_feed": a queue table, one
// trigger function per layer and one shared function that groups extents.
// Each table of the catalogue gets four statement-level AFTER triggers
// (INSERT, UPDATE and DELETE with their transition tables, TRUNCATE), which
// write one queue row per statement, in the edit's own transaction, and send
// a NOTIFY on "kavu_feed" to wake the consumer. A queue row holds the layer,
// the operation, the number of rows the statement changed and the extents
// (EPSG:3857) of the old and new geometries, grouped: the boxes of the
// changed rows are put in the cells of a FEED_GRID x FEED_GRID grid laid over
// their joint extent, by the centre of each box, and each cell's boxes are
// merged into one extent. A single-row edit records one extent, a bulk
// statement at most FEED_GRID^2, however many rows it touched. TRUNCATE
// records no extents at all: the whole layer.
//
// Because the queue is a table written in the edit's transaction, an edit
// that commits is in the queue even when no consumer runs, and one that rolls
// back never is. Installing is idempotent (one transaction, serialised by an
// advisory lock, every object created or replaced), removing drops the
// schema and with it every trigger that calls its functions.
//
// Identifiers reach this SQL only from the catalogue records, each checked
// to be a double-quoted identifier (or a schema-qualified pair of them) and
// written back in its canonical quoted form; layer names are written as
// quoted literals and quoted identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"

namespace kavu::tile_gate::core {

inline constexpr std::string_view FEED_SCHEMA = "kavu_feed";
inline constexpr std::string_view FEED_CHANNEL = "kavu_feed";            // NOTIFY after each recorded edit
inline constexpr std::string_view FEED_DONE_CHANNEL = "kavu_feed_done";  // NOTIFY after each consumed batch
inline constexpr int FEED_GRID = 8;  // a statement records at most FEED_GRID^2 extents

// Advisory lock keys: one serialises install and removal (held for their
// transaction), one is held by the deployment's one consumer for its
// session. Two keys, so that an install never waits for a consumer.
inline constexpr std::int64_t FEED_INSTALL_LOCK = 0x6b61767546454544;   // "kavuFEED"
inline constexpr std::int64_t FEED_CONSUMER_LOCK = 0x6b61767543534d52;  // "kavuCSMR"

// application_name of the consumer's own connection.
inline constexpr std::string_view FEED_CONSUMER_APPLICATION = "kavu change consumer";

// The canonical quoted form of an identifier of a catalogue record: `"GIS"."PLOT"`
// stays as it is, a quoted name with doubled quotes inside keeps them; an
// unquoted name or anything else (a quote left open, text after the last
// quote, more than `max_parts` dotted parts) throws std::invalid_argument.
std::string quoted_identifier(std::string_view catalogue_text, int max_parts);

// `name` as a quoted identifier ("" doubled) and as a string literal ('' doubled).
std::string quote_name(std::string_view name);
std::string quote_literal(std::string_view text);

// The whole installation for these layers, one text of statements run as one
// transaction (a multi-statement simple query). Throws std::invalid_argument
// for a record whose identifiers are not quoted identifiers.
std::string change_feed_install_sql(const std::vector<Layer>& layers);

// The removal: the schema and everything in it, the triggers with it.
std::string change_feed_remove_sql();

// The consumer's statements.
// $1 = the batch size: the oldest queued rows, deleted and returned
// (id, layer, extents, queued_at as epoch seconds). Rows that another
// transaction holds are skipped.
std::string feed_batch_sql();
// The primary's WAL insert position now, as text. As the first statement of
// the batch's repeatable-read transaction, every change the batch sees
// committed before it; the write position may lag behind a commit made
// without synchronous_commit, and a position taken after the DELETE would
// wait for WAL that is flushed only when the batch commits.
std::string_view feed_wal_position_sql();
// On the primary: whether every connected standby has replayed $1 (true with none).
std::string_view feed_standbys_replayed_sql();
// On a replica: whether it has replayed $1.
std::string_view feed_replica_replayed_sql();
// $1 = text of the last id of the batch, sent on FEED_DONE_CHANNEL at commit.
std::string feed_done_notify_sql();
// pg_try_advisory_lock of the consumer's key.
std::string feed_try_lock_sql();

// A postgresql+driver:// URL as libpq and asyncpg take it (postgresql://...).
std::string plain_postgres_dsn(std::string_view url);

}  // namespace kavu::tile_gate::core
