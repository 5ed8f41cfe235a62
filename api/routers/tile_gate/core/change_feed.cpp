// The change feed's SQL (see change_feed.hpp for what it records and why).
#include "core/change_feed.hpp"

#include <stdexcept>

namespace kavu::tile_gate::core {

namespace {

// The quoted name that starts at text[pos] (a '"'); returns the index after
// its closing quote. Doubled quotes inside belong to the name.
std::size_t end_of_quoted(std::string_view text, std::size_t pos) {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        // A doubled quote is one character of the name, so both are skipped: in "a""b" the name
        // ends at the last quote, not at the second.
        if (i + 1 < text.size() && text[i + 1] == '"') {
            ++i;
            continue;
        }
        return i + 1;
    }
    throw std::invalid_argument("identifier with an unclosed quote: " + std::string(text));
}

std::string schema_object(std::string_view name) { return quote_name(FEED_SCHEMA) + "." + quote_name(name); }

std::string queue_table() { return schema_object("change_queue"); }

// The prefix is joined before quoting, so a quote inside the layer name is doubled along with the
// rest.
std::string record_function(const Layer& layer) { return schema_object("record_" + layer.name); }

std::string trigger_name(const Layer& layer, std::string_view operation) {
    return quote_name("kavu_feed_" + layer.name + "_" + std::string(operation));
}

// The queue row of one statement of `operation` over `boxes`, a query of the
// changed rows' box geometries; no row when the statement changed none.
std::string record_statement(const Layer& layer, std::string_view rows_query, std::string_view count_query) {
    // The WHERE clause inserts nothing for a statement that changed no rows. That leaves FOUND
    // false in the calling function, which then sends no notification.
    return "        INSERT INTO " + queue_table() +
           " (layer, operation, row_count, extents)\n"
           "        SELECT " +
           quote_literal(layer.name) + ", TG_OP, changed.n, " + schema_object("grouped_extents") + "(ARRAY(" +
           std::string(rows_query) +
           "))\n"
           "        FROM (" +
           std::string(count_query) + ") AS changed WHERE changed.n > 0;\n";
}

// Writes the trigger function that the four triggers of a layer share, branching on TG_OP. Each
// branch names only the transition tables its trigger supplies; PL/pgSQL plans a statement when it
// is first executed, so the names missing in the other branches do no harm. TRUNCATE has no
// transition tables and therefore queues NULL extents, the whole layer. UPDATE queues both old and
// new boxes, since a moved feature changes the tiles it left as well as those it entered.
std::string layer_function_sql(const Layer& layer) {
    const std::string geom = quoted_identifier(layer.geom_col, 1);
    const std::string box = "ST_Envelope(" + geom + ")";
    const std::string old_boxes = "SELECT " + box + " FROM old_rows";
    const std::string new_boxes = "SELECT " + box + " FROM new_rows";
    const std::string literal = quote_literal(layer.name);
    // SECURITY DEFINER lets an editor without rights on the queue table still record the change.
    // SET search_path FROM CURRENT stores the installing session's path, so the PostGIS functions
    // must be reachable through it at install time.
    return "CREATE OR REPLACE FUNCTION " + record_function(layer) +
           "() RETURNS trigger\n"
           "LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $feed$\n"
           "BEGIN\n"
           "    IF TG_OP = 'TRUNCATE' THEN\n"
           "        INSERT INTO " +
           queue_table() + " (layer, operation, row_count, extents) VALUES (" + literal +
           ", TG_OP, 0, NULL);\n"
           "    ELSIF TG_OP = 'INSERT' THEN\n" +
           record_statement(layer, new_boxes, "SELECT count(*) AS n FROM new_rows") +
           "    ELSIF TG_OP = 'UPDATE' THEN\n" +
           record_statement(layer, old_boxes + " UNION ALL " + new_boxes, "SELECT count(*) AS n FROM new_rows") +
           "    ELSE\n" + record_statement(layer, old_boxes, "SELECT count(*) AS n FROM old_rows") +
           "    END IF;\n"
           "    IF FOUND THEN\n"
           "        PERFORM pg_notify(" +
           quote_literal(FEED_CHANNEL) + ", " + literal +
           ");\n"
           "    END IF;\n"
           "    RETURN NULL;\n"
           "END\n"
           "$feed$;\n";
}

// One trigger per event, because PostgreSQL does not allow transition tables on a trigger for
// several events. Dropping each trigger first lets the script run again over an existing
// installation.
std::string layer_triggers_sql(const Layer& layer) {
    const std::string table = quoted_identifier(layer.table, 2);
    const std::string run = " FOR EACH STATEMENT EXECUTE FUNCTION " + record_function(layer) + "();\n";
    struct Event {
        std::string_view name, event, transition;
    };
    static constexpr Event EVENTS[] = {
        {"insert", "INSERT", " REFERENCING NEW TABLE AS new_rows"},
        {"update", "UPDATE", " REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows"},
        {"delete", "DELETE", " REFERENCING OLD TABLE AS old_rows"},
        {"truncate", "TRUNCATE", ""},
    };
    std::string sql;
    for (const Event& e : EVENTS) {
        const std::string name = trigger_name(layer, e.name);
        sql += "DROP TRIGGER IF EXISTS " + name + " ON " + table + ";\n";
        sql += "CREATE TRIGGER " + name + " AFTER " + std::string(e.event) + " ON " + table +
               std::string(e.transition) + run;
    }
    return sql;
}

}  // namespace

std::string quote_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // Doubling keeps an inner quote part of the name: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Checks that the text is one to max_parts quoted names joined by dots, and returns it unchanged.
// For "GIS"."PLOT" the first name ends at index 5, the dot is there, and the second name ends at
// 12, the text's length. A trailing dot fails on the next pass, where pos has reached the end.
std::string quoted_identifier(std::string_view catalogue_text, int max_parts) {
    std::size_t pos = 0;
    int parts = 0;
    for (;;) {
        if (pos >= catalogue_text.size() || catalogue_text[pos] != '"' || ++parts > max_parts)
            throw std::invalid_argument("not a quoted identifier: " + std::string(catalogue_text));
        const std::size_t end = end_of_quoted(catalogue_text, pos);
        // Two characters are just the pair of quotes, and PostgreSQL rejects a zero-length name.
        if (end - pos == 2) throw std::invalid_argument("empty quoted identifier: " + std::string(catalogue_text));
        if (end == catalogue_text.size()) return std::string(catalogue_text);
        if (catalogue_text[end] != '.')
            throw std::invalid_argument("not a quoted identifier: " + std::string(catalogue_text));
        pos = end + 1;
    }
}

// The first statement takes a lock that lasts until the transaction ends, so the whole script must
// run in one transaction for it to keep two installers apart. An existing queue table keeps its
// rows and also its old columns: a column added here does not reach it.
std::string change_feed_install_sql(const std::vector<Layer>& layers) {
    const std::string schema = quote_name(FEED_SCHEMA);
    const std::string grid = std::to_string(FEED_GRID);
    // grouped_extents sorts boxes by their centres into a square grid and returns one joint extent
    // per occupied cell, so a large edit yields a bounded list. The span is at least 1e-9, which
    // avoids dividing by zero for a single point. A centre on the far edge would land one cell
    // outside, so least() pulls it back: in a grid of 4 it computes 4 and becomes 3. Without
    // usable boxes the result is '{}', not NULL, which would mean the whole layer.
    std::string sql =
        "SELECT pg_advisory_xact_lock(" + std::to_string(FEED_INSTALL_LOCK) +
        ");\n"
        "CREATE SCHEMA IF NOT EXISTS " +
        schema +
        ";\n"
        "CREATE TABLE IF NOT EXISTS " +
        queue_table() +
        " (\n"
        "    id bigserial PRIMARY KEY,\n"
        "    layer text NOT NULL,\n"
        "    operation text NOT NULL,\n"
        "    row_count bigint NOT NULL,\n"
        "    extents double precision[],\n"
        "    queued_at timestamptz NOT NULL DEFAULT clock_timestamp()\n"
        ");\n"
        "COMMENT ON TABLE " +
        queue_table() +
        " IS 'kavu change feed: one row per edit statement of a tile layer; extents NULL: the whole "
        "layer';\n"
        "CREATE OR REPLACE FUNCTION " +
        schema_object("grouped_extents") +
        "(boxes geometry[]) RETURNS double precision[]\n"
        "LANGUAGE sql IMMUTABLE AS $feed$\n"
        "    WITH box AS (\n"
        "        SELECT b, (ST_XMin(b) + ST_XMax(b)) / 2 AS cx, (ST_YMin(b) + ST_YMax(b)) / 2 AS cy\n"
        "        FROM unnest(boxes) AS b WHERE b IS NOT NULL AND NOT ST_IsEmpty(b)\n"
        "    ), whole AS (\n"
        "        SELECT ST_XMin(e) AS x0, ST_YMin(e) AS y0,\n"
        "               greatest(ST_XMax(e) - ST_XMin(e), ST_YMax(e) - ST_YMin(e), 1e-9) AS span\n"
        "        FROM (SELECT ST_Extent(b) AS e FROM box) AS joint\n"
        "    ), cell AS (\n"
        "        SELECT ST_Extent(box.b) AS e\n"
        "        FROM box, whole\n"
        "        GROUP BY least(floor((box.cx - whole.x0) / whole.span * " +
        grid + "), " + std::to_string(FEED_GRID - 1) +
        "),\n"
        "                 least(floor((box.cy - whole.y0) / whole.span * " +
        grid + "), " + std::to_string(FEED_GRID - 1) +
        ")\n"
        "    )\n"
        "    SELECT coalesce(array_agg(ARRAY[ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e)]), '{}') FROM cell\n"
        "$feed$;\n";
    // The function comes before its triggers, since CREATE TRIGGER needs it to exist.
    for (const Layer& layer : layers) sql += layer_function_sql(layer) + layer_triggers_sql(layer);
    return sql;
}

// Takes the installer's lock, so the two cannot interleave. CASCADE also drops the triggers on the
// layer tables, which depend on the schema's functions; unread queue rows go with the table.
std::string change_feed_remove_sql() {
    return "SELECT pg_advisory_xact_lock(" + std::to_string(FEED_INSTALL_LOCK) +
           ");\n"
           "DROP SCHEMA IF EXISTS " +
           quote_name(FEED_SCHEMA) + " CASCADE;\n";
}

std::string feed_batch_sql() {
    // Takes the oldest rows by deleting them, so they return to the queue if the transaction rolls
    // back; the work must be finished before the commit. RETURNING promises no order, so a caller
    // that needs one must sort by id.
    return "DELETE FROM " + queue_table() + " WHERE id IN (SELECT id FROM " + queue_table() +
           " ORDER BY id LIMIT $1 FOR UPDATE SKIP LOCKED)\n"
           "RETURNING id, layer, extents, extract(epoch FROM queued_at)::float8 AS queued_at";
}

// Read after a batch is taken, this position lies past the WAL of the edits in it, as their rows
// were visible only once committed. A replica that has replayed up to it has them all.
std::string_view feed_wal_position_sql() { return "SELECT pg_current_wal_insert_lsn()::text"; }

std::string_view feed_standbys_replayed_sql() {
    // bool_and skips NULLs, so the IS NOT NULL test is what makes a standby without a known
    // position count as behind. With no standbys the aggregate is NULL and coalesce answers true.
    return "SELECT coalesce(bool_and(replay_lsn IS NOT NULL AND replay_lsn >= $1::text::pg_lsn), true) "
           "FROM pg_stat_replication";
}

std::string_view feed_replica_replayed_sql() {
    // The replay position is NULL on a server that was not started in recovery, and such a server
    // counts as up to date.
    return "SELECT coalesce(pg_last_wal_replay_lsn() >= $1::text::pg_lsn, true)";
}

std::string feed_done_notify_sql() { return "SELECT pg_notify(" + quote_literal(FEED_DONE_CHANNEL) + ", $1)"; }

// Answers at once with true or false instead of waiting. The lock belongs to the session, so the
// holder must keep this same connection open for as long as it consumes.
std::string feed_try_lock_sql() { return "SELECT pg_try_advisory_lock(" + std::to_string(FEED_CONSUMER_LOCK) + ")"; }

// Drops a driver suffix from the scheme and spells it "postgresql": the scheme "postgres+x" first
// becomes "postgres", then "postgresql". Text without "://", such as a key=value DSN, is returned
// as it is.
std::string plain_postgres_dsn(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::string_view scheme = url.substr(0, scheme_end);
    const std::size_t plus = scheme.find('+');
    if (plus != std::string_view::npos) scheme = scheme.substr(0, plus);
    if (scheme == "postgres") scheme = "postgresql";
    return std::string(scheme) + std::string(url.substr(scheme_end));
}

}  // namespace kavu::tile_gate::core
