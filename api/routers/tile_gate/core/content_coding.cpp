/*
 * Chooses the coding of an answer by weighing the codings this worker makes against the
 * Accept-Encoding value. The value is read in place, field by field, through string views, so
 * nothing is copied. A search for one listed name is the base: the weight of a coding falls back
 * from its own name to "*" and then to a default, and the negotiation compares those weights with
 * the one given to identity by name.
 */
#include "core/content_coding.hpp"

#include <optional>
#include <utility>

namespace kavu::tile_gate::core {

namespace {

constexpr std::string_view WHITESPACE = " \t";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

// Only `a` is lowered, so `b` must already be in lower case.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// A qvalue: "0", "1", or either with up to three decimals. Anything else
// refuses the coding, as a weight nobody can read is no consent.
double qvalue(std::string_view text) {
    // A result of 0 means refused, so malformed text counts as a refusal.
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
    double value = text[0] - '0';
    if (text.size() == 1) return value;
    // Five characters allow three decimals: "0.125" adds 0.1, 0.02 and 0.005 to 0, while "0.1255"
    // is refused.
    if (text[1] != '.' || text.size() > 5) return 0;
    double scale = 0.1;
    for (char c : text.substr(2)) {
        if (c < '0' || c > '9') return 0;
        value += (c - '0') * scale;
        scale /= 10;
    }
    // The first digit may be 1 with any decimals, so "1.000" gives 1 and "1.5" gives 0.
    return value > 1 ? 0 : value;
}

// The weight of one field "name;q=0.5" if it names `coding`.
struct Field {
    std::string_view name;
    double weight = 1;
};

// A field without a q parameter keeps the weight of 1; if q is repeated, the last one counts. In
// "gzip; level=5; Q=0.5" the unknown parameter is passed over and the weight is 0.5.
Field parse_field(std::string_view field) {
    const std::size_t semicolon = field.find(';');
    Field parsed{trimmed(field.substr(0, semicolon))};
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : field.substr(semicolon + 1);
    while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = trimmed(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const std::size_t equals = param.find('=');
        if (equals == std::string_view::npos) continue;
        if (same_name(trimmed(param.substr(0, equals)), "q")) parsed.weight = qvalue(trimmed(param.substr(equals + 1)));
    }
    return parsed;
}

bool names_coding(std::string_view name, std::string_view coding) {
    // The wildcard matches only itself here, so the caller can tell a coding listed by name from
    // one covered by "*".
    if (coding == "*") return name == "*";
    if (same_name(name, coding)) return true;
    return coding == "gzip" && same_name(name, "x-gzip");
}

}  // namespace

std::string_view coding_name(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Gzip:
            return "gzip";
        case ContentCoding::Brotli:
            return "br";
        case ContentCoding::Identity:
            break;
    }
    return {};
}

std::optional<double> listed_weight(std::string_view accept_encoding, std::string_view coding) {
    std::string_view rest = accept_encoding;
    while (true) {
        const std::size_t comma = rest.find(',');
        const Field field = parse_field(rest.substr(0, comma));
        // The first field that names the coding decides, and later repeats are not read. An empty
        // field has an empty name and matches nothing.
        if (names_coding(field.name, coding)) return field.weight;
        if (comma == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
}

double coding_weight(std::string_view accept_encoding, std::string_view coding) {
    // A listed weight of 0 is still a match, so "gzip;q=0, *" refuses gzip and gives brotli 1.
    if (auto named = listed_weight(accept_encoding, coding)) return *named;
    if (auto star = listed_weight(accept_encoding, "*")) return *star;
    return coding == "identity" ? 1.0 : 0.0;
}

ContentCoding negotiate_coding(std::string_view accept_encoding, bool present, const CodingLevels& made) {
    if (!present) return ContentCoding::Identity;
    // In the order of preference: a later one wins only when heavier.
    const std::pair<ContentCoding, int> candidates[] = {{ContentCoding::Brotli, made.brotli},
                                                        {ContentCoding::Gzip, made.gzip}};
    ContentCoding chosen = ContentCoding::Identity;
    double chosen_weight = 0;
    for (const auto& [coding, level] : candidates) {
        if (level <= 0) continue;
        const double weight = coding_weight(accept_encoding, coding_name(coding));
        // The strict comparison from 0 leaves out refused codings and lets brotli keep a tie. With
        // both made, "gzip;q=0.5, br;q=0.5" gives brotli and "gzip, br;q=0.5" gives gzip.
        if (weight > chosen_weight) {
            chosen = coding;
            chosen_weight = weight;
        }
    }
    // The body as it is stays acceptable unless refused, but competes only
    // with the weight the client gave it by name.
    if (chosen_weight < listed_weight(accept_encoding, "identity").value_or(0)) return ContentCoding::Identity;
    return chosen;
}

}  // namespace kavu::tile_gate::core
