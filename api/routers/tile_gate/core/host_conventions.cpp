/*
 * Works out what the host's HTTP layers would do to a request and its answer, and applies the same
 * header changes to a header list in place. The settings are turned into fixed CORS headers once,
 * at construction, and the const methods then only read them. For one request, the flag set while
 * rewriting its If-None-Match must be carried to the decoration of its answer, because that
 * decides whether a 304 gets the gzip tag. Header and token names are mostly compared in lower
 * case, but the CORS helpers match the stored name exactly.
 */
#include "core/host_conventions.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace kavu::tile_gate::core {

namespace {

// The media types the host's gzip layer compresses.
constexpr std::array<std::string_view, 9> GZIP_COMPRESSIBLE = {
    "application/vnd.mapbox-vector-tile",
    "application/x-protobuf",
    "application/json",
    "application/geo+json",
    "text/html",
    "text/css",
    "text/plain",
    "text/javascript",
    "application/javascript",
};
constexpr std::string_view GZIP_TAG_SUFFIX = "-gzip";
constexpr std::string_view GZIP_TAG_END = "-gzip\"";

// Text whitespace of a Latin-1 header value as the host's text functions see it.
bool text_space(char c) {
    // Where char is signed, 0x85 and 0xa0 would be negative and never equal these constants, hence
    // the cast.
    const auto u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f) || u == 0x85 || u == 0xa0;
}

// Whitespace of a byte string.
bool byte_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into `text`, so the string behind it must outlive it.
template <typename Space>
std::string_view trimmed(std::string_view text, Space space) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Changes A to Z only, whatever the locale; other bytes, those above 0x7f included, pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A q value read as the host reads a number: surrounding whitespace, a sign,
// digits with single underscores between them, a fraction, an exponent, or
// inf/infinity/nan; anything else reads as 0.
double host_number(std::string_view text) {
    text = trimmed(text, text_space);
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // An underscore needs a digit on both sides and is then dropped: "1_0" reads as 10,
            // while "_1", "1_" and "1__0" read as 0.
            if (i == 0 || i + 1 == text.size() || !digit(text[i - 1]) || !digit(text[i + 1])) return 0.0;
            continue;
        }
        // strtod would take hexadecimal numbers and the "nan(...)" form, and would skip leading
        // whitespace, so these characters are refused before it sees them.
        if (c == 'x' || c == 'X' || c == '(' || c == ')' || text_space(c)) return 0.0;
        plain += c;
    }
    if (plain.empty()) return 0.0;
    char* end = nullptr;
    const double value = std::strtod(plain.c_str(), &end);
    // A number followed by leftovers, such as "0.5abc", stops strtod early and counts as 0. A nan
    // can be returned, but the callers' test q > 0 is false for it.
    return end == plain.c_str() + plain.size() ? value : 0.0;
}

// Every field named `name` (exactly; CORS compares the lower-case names as
// sent), the first one of them.
HeaderList::iterator first_named(HeaderList& headers, std::string_view name) {
    return std::find_if(headers.begin(), headers.end(), [&](const auto& header) { return header.first == name; });
}

// CORS's way of setting a field: the first of that name takes the value in
// place and the others go; without one it is appended.
void set_field(HeaderList& headers, std::string_view name, std::string value) {
    auto first = first_named(headers, name);
    if (first == headers.end()) {
        headers.emplace_back(std::string(name), std::move(value));
        return;
    }
    first->second = std::move(value);
    const auto index = first - headers.begin();
    // Only fields after the first are searched, so the one just set keeps its place while its
    // later duplicates go.
    headers.erase(std::remove_if(headers.begin() + index + 1, headers.end(),
                                 [&](const auto& header) { return header.first == name; }),
                  headers.end());
}

// CORS's echo of the request's origin, with "Origin" joined to the first Vary.
void allow_explicit_origin(HeaderList& headers, const std::string& origin) {
    set_field(headers, "access-control-allow-origin", origin);
    auto vary = first_named(headers, "vary");
    // The new value is built as a separate string before the field is overwritten.
    // "Accept-Encoding" becomes "Accept-Encoding, Origin", and later fields named "vary" are
    // dropped by the setter.
    set_field(headers, "vary", vary == headers.end() ? std::string("Origin") : vary->second + ", Origin");
}

// The host's Vary: Origin layer (names of fields compared without case).
void vary_origin(HeaderList& headers) {
    auto is_vary = [](const auto& header) { return ascii_lower(header.first) == "vary"; };
    auto first = std::find_if(headers.begin(), headers.end(), is_vary);
    if (first == headers.end()) {
        headers.emplace_back("vary", "Origin");
        return;
    }
    std::string_view rest = first->second;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string name = ascii_lower(trimmed(rest.substr(0, comma), byte_space));
        // Returning here prevents a second "Origin" when CORS has already joined one to this
        // field.
        if (name == "origin" || name == "*") return;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (auto& header : headers)
        if (is_vary(header)) header.second += ", Origin";
}

// The gzip layer's tag of its own representation on a revalidated 304.
void gzip_tagged(HeaderList& headers) {
    for (auto& [name, value] : headers) {
        if (ascii_lower(name) != "etag") continue;
        // Weak tags, unquoted values and tags already marked stay as they are, so tagging twice
        // changes nothing. Otherwise the suffix goes inside the closing quote: "abc" becomes
        // "abc-gzip".
        if (value.starts_with("W/") || !value.ends_with('"') || value.ends_with(GZIP_TAG_END)) continue;
        value.insert(value.size() - 1, GZIP_TAG_SUFFIX);
    }
}

// Gives the first match or null; the pointer refers into `headers` and holds only until the list
// is changed.
const std::string* field(const HeaderList& headers, std::string_view lower_name) {
    for (const auto& [name, value] : headers)
        if (ascii_lower(name) == lower_name) return &value;
    return nullptr;
}

}  // namespace

bool host_accepts_gzip(std::string_view accept_encoding) {
    bool star = false;
    std::string_view rest = accept_encoding;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trimmed(rest.substr(0, comma), text_space);
        const std::size_t semicolon = item.find(';');
        const std::string name = ascii_lower(trimmed(item.substr(0, semicolon), text_space));
        // A coding without a q parameter counts as fully accepted. When q is repeated the last one
        // holds, and a q without "=" is 0.
        double q = 1.0;
        if (semicolon != std::string_view::npos) {
            std::string_view params = item.substr(semicolon + 1);
            while (true) {
                const std::size_t next = params.find(';');
                const std::string_view param = trimmed(params.substr(0, next), text_space);
                const std::size_t equals = param.find('=');
                if (ascii_lower(trimmed(param.substr(0, equals), text_space)) == "q")
                    q = equals == std::string_view::npos ? 0.0 : host_number(param.substr(equals + 1));
                if (next == std::string_view::npos) break;
                params.remove_prefix(next + 1);
            }
        }
        // An explicit gzip entry ends the search, so "gzip;q=0, *" is refused although the star
        // would admit it; "br, *;q=0.5" is accepted through the star. An empty value names neither
        // and is refused.
        if (name == "gzip" || name == "x-gzip") return q > 0;
        if (name == "*") star = q > 0;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return star;
}

HostConventions::HostConventions(HostConventionSettings settings) : settings_(std::move(settings)) {
    // Refers to the stored settings, since the parameter has been moved from by now.
    const auto& origins = settings_.cors_origins;
    allow_all_origins_ = std::find(origins.begin(), origins.end(), "*") != origins.end();
    if (!origins.empty()) {
        // This "*" is the default for any origin; decoration later replaces it with the request's
        // own origin when a Cookie is present.
        if (allow_all_origins_) cors_simple_headers_.emplace_back("access-control-allow-origin", "*");
        if (settings_.cors_allow_credentials)
            cors_simple_headers_.emplace_back("access-control-allow-credentials", "true");
        if (!settings_.cors_expose_headers.empty()) {
            std::string exposed;
            for (const auto& name : settings_.cors_expose_headers) exposed += (exposed.empty() ? "" : ", ") + name;
            cors_simple_headers_.emplace_back("access-control-expose-headers", std::move(exposed));
        }
    }
    any_ = !origins.empty() || settings_.vary_origin || settings_.max_url_length > 0 || settings_.gzip_level > 0;
}

bool HostConventions::answered_by_host(const ConventionRequest& request) const {
    // A target exactly as long as the bound still passes; a bound of 0 switches the test off.
    if (settings_.max_url_length > 0 && request.target_length > settings_.max_url_length) return true;
    return !settings_.cors_origins.empty() && request.origin && request.method == "OPTIONS" &&
           request.has_access_control_request_method;
}

bool HostConventions::gzip_applies(const ConventionRequest& request) const {
    // A request without Accept-Encoding is read as an empty value, which does not admit gzip.
    return settings_.gzip_level > 0 && host_accepts_gzip(request.accept_encoding.value_or(std::string()));
}

std::string HostConventions::condition_as_handed_on(const ConventionRequest& request, std::string condition,
                                                    bool& revalidated) const {
    revalidated = false;
    // The flag depends on "-gzip" appearing anywhere in the condition, while the loop below
    // rewrites it only directly before a closing quote.
    if (condition.find(GZIP_TAG_SUFFIX) == std::string::npos || !gzip_applies(request)) return condition;
    revalidated = true;
    std::string handed;
    std::size_t from = 0;
    // Copies the text up to each tagged ending, puts back the quote that the match swallowed and
    // goes on after it: "a-gzip", "b" becomes "a", "b".
    for (std::size_t at; (at = condition.find(GZIP_TAG_END, from)) != std::string::npos;
         from = at + GZIP_TAG_END.size())
        handed.append(condition, from, at - from).push_back('"');
    handed.append(condition, from);
    return handed;
}

bool HostConventions::gzip_would_compress(const ConventionRequest& request, const HeaderList& headers,
                                          std::size_t body_size) const {
    // A body of exactly the minimum size does count as compressible.
    if (!gzip_applies(request) || body_size < settings_.gzip_min_size) return false;
    // The mere presence of the field rules compression out, whatever its value.
    if (field(headers, "content-encoding") != nullptr) return false;
    const std::string* type = field(headers, "content-type");
    if (type == nullptr) return false;
    // Parameters are cut off before the lookup, so "application/json; charset=utf-8" is matched as
    // "application/json"; without a semicolon the whole value is used.
    const std::string media = ascii_lower(trimmed(std::string_view(*type).substr(0, type->find(';')), byte_space));
    return std::find(GZIP_COMPRESSIBLE.begin(), GZIP_COMPRESSIBLE.end(), media) != GZIP_COMPRESSIBLE.end();
}

void HostConventions::decorate(const ConventionRequest& request, int status, bool revalidated,
                               HeaderList& headers) const {
    // `revalidated` has to be the flag obtained for this same request; other statuses keep their
    // tag unchanged.
    if (revalidated && status == 304) gzip_tagged(headers);
    if (!settings_.cors_origins.empty() && request.origin) {
        // The fixed headers must come before the origin echo, which overwrites the "*" among them.
        // An unlisted origin still gets these fixed headers, but no echo.
        for (const auto& [name, value] : cors_simple_headers_) set_field(headers, name, value);
        const auto& origins = settings_.cors_origins;
        if (allow_all_origins_ ? request.has_cookie
                               : std::find(origins.begin(), origins.end(), *request.origin) != origins.end())
            allow_explicit_origin(headers, *request.origin);
    }
    // Comes last so that it sees an "Origin" which CORS has just added to Vary.
    if (settings_.vary_origin) vary_origin(headers);
}

}  // namespace kavu::tile_gate::core
