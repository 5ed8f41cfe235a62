#include "core/positional_sql.hpp"

#include <algorithm>
#include <cstddef>

namespace kavu::tile_gate::core {

namespace {

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The length of the placeholder name after the colon at `at`, 0 when that
// colon starts none.
std::size_t name_length_after(std::string_view sql, std::size_t at) {
    if (at > 0 && (sql[at - 1] == ':' || is_word(sql[at - 1]))) return 0;
    std::size_t end = at + 1;
    while (end < sql.size() && is_word(sql[end])) ++end;
    return end - at - 1;
}

bool readable_as_text_reads_it(std::string_view sql) {
    if (sql.find_first_of("\\$") != std::string_view::npos) return false;
    if (sql.find("--") != std::string_view::npos || sql.find("/*") != std::string_view::npos) return false;
    return std::all_of(sql.begin(), sql.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<PositionalSql> positional_sql(std::string_view sql) {
    if (!readable_as_text_reads_it(sql)) return std::nullopt;

    PositionalSql out;
    out.sql.reserve(sql.size());
    char quote = 0;  // the quote character we are inside, or 0
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        const std::size_t length = c == ':' ? name_length_after(sql, i) : 0;
        if (quote || length == 0) {
            if (length > 0) return std::nullopt;  // text() would bind inside the quotes
            if (quote && c == quote)
                quote = 0;  // a doubled quote closes and opens again: the same
            else if (!quote && (c == '\'' || c == '"'))
                quote = c;
            out.sql += c;
            continue;
        }
        const std::size_t end = i + 1 + length;
        if (end < sql.size() && sql[end] == ':') return std::nullopt;
        std::string name(sql.substr(i + 1, length));
        auto known = std::find(out.names.begin(), out.names.end(), name);
        if (known == out.names.end()) known = out.names.insert(out.names.end(), std::move(name));
        out.sql += '$';
        out.sql += std::to_string(known - out.names.begin() + 1);
        i = end - 1;
    }
    if (quote) return std::nullopt;
    return out;
}

}  // namespace kavu::tile_gate::core
