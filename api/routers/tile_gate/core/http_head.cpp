/*
 * Splits raw request bytes into a request head under strict rules, and writes answer heads and
 * percent-quoted paths. Both readers go through parse, which cuts the buffer at the first blank
 * line and checks the request line, then the fields; read_request_head adds the GET and
 * plain-target tests, while delimited_head_length keeps only the length. A result starts as
 * Declined, so an early return from parse is a refusal unless it was set otherwise. The text views
 * in a RequestHead borrow from the caller's buffer, which has to outlive them.
 */
#include "core/http_head.hpp"

namespace kavu::tile_gate::core {

namespace {

constexpr std::string_view BLANK_LINE = "\r\n\r\n";

bool is_token_char(unsigned char c) {
    static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           SPECIALS.find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII and blanks: what a field value may hold here.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }

// The characters of a path the server hands on undecoded and the access log
// writes unquoted: RFC 3986's unreserved ones and "/".
bool is_plain_path_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

// A query the server hands on as sent and the access log writes as sent.
bool is_plain_query_char(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool has_bare_line_feed(std::string_view text) {
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r') return true;
    return false;
}

// Lane is the full set of rules for a request to be read here; Delimit also takes HTTP/1.0, Expect
// and other Connection values, because it needs only the place where the head ends.
enum class Reading { Lane, Delimit };

struct Parsed {
    HeadReading reading = HeadReading::Declined;
    std::string_view method, target, version;
};

// The request line and fields of the head at the start of `buffer`, read
// strictly; what the lane needs to know of its fields goes into `head`.
Parsed parse(std::string_view buffer, RequestHead& head, Reading mode) {
    Parsed parsed;
    const std::size_t end = buffer.find(BLANK_LINE);
    // While the head is still arriving, only its size and a bare line feed are tested; the other
    // rules wait for the blank line. Once that is there, the character checks below refuse a stray
    // line feed without a scan of its own.
    if (end == std::string_view::npos) {
        // A bare LF means a line end this reading does not take.
        if (buffer.size() > MAX_RAW_HEAD || has_bare_line_feed(buffer)) return parsed;
        parsed.reading = HeadReading::Incomplete;
        return parsed;
    }
    if (end + BLANK_LINE.size() > MAX_RAW_HEAD) return parsed;
    // Keeping the last CRLF lets the searches below find an end for each line. For "GET /
    // HTTP/1.1" and a blank line, end is 14, whole has 16 bytes, the field loop starts at 16 and
    // does not run, and length becomes 18.
    const std::string_view whole = buffer.substr(0, end + 2);  // every line with its CRLF

    std::size_t line_end = whole.find("\r\n");
    const std::string_view request_line = whole.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
        request_line.find(' ', second_space + 1) != std::string_view::npos)
        return parsed;
    parsed.method = request_line.substr(0, first_space);
    parsed.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    parsed.version = request_line.substr(second_space + 1);
    if (parsed.method.empty() || parsed.target.empty() || parsed.target.front() != '/') return parsed;
    for (unsigned char c : parsed.method)
        if (!is_token_char(c)) return parsed;
    for (unsigned char c : parsed.target)
        if (c <= 0x20 || c >= 0x7f || c == '#') return parsed;
    if (parsed.version != "HTTP/1.1" && (mode == Reading::Lane || parsed.version != "HTTP/1.0")) return parsed;

    bool has_body = false, upgrades = false, expects = false, other_connection = false;
    // Fields of an earlier reading must go if the caller reuses the head. A refusal further down
    // can leave some fields filled in, so head counts only with Complete.
    head.fields.clear();
    std::size_t at = line_end + 2;
    while (at < whole.size()) {
        line_end = whole.find("\r\n", at);
        const std::string_view line = whole.substr(at, line_end - at);
        at = line_end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return parsed;
        const std::string_view name = line.substr(0, colon);
        for (unsigned char c : name)
            if (!is_token_char(c)) return parsed;
        const std::string_view value = line.substr(colon + 1);
        for (unsigned char c : value)
            if (!is_value_char(c)) return parsed;
        // For " a " the end of bare lies one byte before the end of value and the head is refused;
        // " a" passes, as leading blanks are merely cut.
        const std::string_view bare = trimmed(value);
        // Blanks after a value: parsers differ on keeping them.
        if (!bare.empty() && bare.data() + bare.size() != value.data() + value.size()) return parsed;
        std::string lowered = lower(name);
        if (lowered == "content-length") {
            // Only the exact text "0" means no body: "00" counts as one, and a later "0" does not
            // clear an earlier nonzero length.
            has_body = has_body || bare != "0";
        } else if (lowered == "transfer-encoding") {
            has_body = true;
        } else if (lowered == "upgrade") {
            upgrades = true;
        } else if (lowered == "expect") {
            expects = true;
        } else if (lowered == "connection") {
            // The value is compared as a whole, so a list such as "keep-alive, x" counts as
            // something else.
            other_connection = other_connection || !equals_ignoring_case(bare, "keep-alive");
        }
        if (mode == Reading::Lane) head.fields.emplace_back(std::move(lowered), bare);
    }
    if (has_body || upgrades) return parsed;
    if (mode == Reading::Lane && (expects || other_connection)) return parsed;
    head.length = end + BLANK_LINE.size();
    parsed.reading = HeadReading::Complete;
    return parsed;
}

}  // namespace

HeadReading read_request_head(std::string_view buffer, RequestHead& head) {
    const Parsed parsed = parse(buffer, head, Reading::Lane);
    if (parsed.reading != HeadReading::Complete) return parsed.reading;
    if (parsed.method != "GET") return HeadReading::Declined;
    head.target = parsed.target;
    // Splits at the first question mark: "/a?b?c" gives path "/a" and query "b?c". Without one,
    // npos makes substr take the whole target.
    const std::size_t mark = parsed.target.find('?');
    head.path = parsed.target.substr(0, mark);
    head.query = mark == std::string_view::npos ? std::string_view() : parsed.target.substr(mark + 1);
    for (unsigned char c : head.path)
        if (!is_plain_path_char(c)) return HeadReading::Declined;
    for (unsigned char c : head.query)
        if (!is_plain_query_char(c)) return HeadReading::Declined;
    return HeadReading::Complete;
}

// An incomplete head gives 0 just as a refused one does, so 0 does not tell the caller whether
// more bytes would help.
std::size_t delimited_head_length(std::string_view buffer) {
    RequestHead head;
    const Parsed parsed = parse(buffer, head, Reading::Delimit);
    return parsed.reading == HeadReading::Complete ? head.length : 0;
}

// Works on bytes, so a character of several bytes gives several escapes: C3 A9 becomes "%C3%A9". A
// percent sign is quoted too, so text that is quoted already would be quoted twice.
std::string url_quote(std::string_view text) {
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_plain_path_char(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xf]);
        }
    }
    return out;
}

// status_line has to bring its own CRLF, as nothing is added after it: the 2 in size is the blank
// line, the 4 per field is ": " and CRLF. A name in both lists is written twice, the default
// first.
std::string answer_head(std::string_view status_line, const HeadFields& default_fields, const HeadFields& fields) {
    std::size_t size = status_line.size() + 2;
    for (const HeadFields* list : {&default_fields, &fields})
        for (const auto& [name, value] : *list) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out.append(status_line);
    for (const HeadFields* list : {&default_fields, &fields}) {
        for (const auto& [name, value] : *list) {
            for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            out.append(": ");
            out.append(value);
            out.append("\r\n");
        }
    }
    out.append("\r\n");
    return out;
}

}  // namespace kavu::tile_gate::core
