// The named `:param` placeholders of a statement text turned into the
// driver's positional `$1..$n`, numbered as SQLAlchemy numbers them for
// asyncpg: by first appearance, a repeated name keeping its number.
//
// A placeholder is what SQLAlchemy's text() takes for one: a colon and a
// run of ASCII letters, digits and underscores, not preceded by a colon, a
// word character or a backslash (so `x::int` is a cast). text() does not see
// quotes or comments, and the database does; so a text where the two could
// differ -- a placeholder inside a literal, a quoted name or a comment, a
// backslash escape, a `$` already there, a name run straight into a colon
// (which text() would cut short), a non-ASCII character (which text() may
// take for a word character) -- gets no positional form, and the caller
// runs it through text() as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tile_gate::core {

struct PositionalSql {
    std::string sql;                 // the text with $1..$n in place of the names
    std::vector<std::string> names;  // names[i] is bound to $(i + 1)

    bool operator==(const PositionalSql&) const = default;
};

std::optional<PositionalSql> positional_sql(std::string_view sql);

}  // namespace kavu::tile_gate::core
