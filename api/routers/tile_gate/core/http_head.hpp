// The request heads the raw HTTP lane reads itself, and the answer heads it
// writes, byte for byte as the server's own HTTP protocol would.
//
// The raw lane sits between the event loop's transport and the server's
// HTTP protocol. It reads a request itself only when it cannot read it
// differently from the server's parser: a head of plain ASCII, CRLF line
// ends, a GET over HTTP/1.1 with an origin-form target that needs no
// decoding, tokens for field names, no body, no Expect, no Upgrade, and a
// Connection field that says nothing but keep-alive. Everything else is
// "declined": the lane hands the bytes to the server's protocol as they
// came, which answers them as it always has (a 400 included).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavu::tile_gate::core {

// A head longer than this without its blank line is declined (the server's
// parser then applies its own rules to it).
constexpr std::size_t MAX_RAW_HEAD = 16 * 1024;

struct RequestHead {
    std::size_t length = 0;   // bytes of the head, the blank line included
    std::string_view target;  // as sent
    std::string_view path;    // the target before "?"
    std::string_view query;   // after the first "?" (empty without one)
    // Field names lower-cased, values without surrounding blanks, in order.
    std::vector<std::pair<std::string, std::string_view>> fields;
};

enum class HeadReading {
    Incomplete,  // no blank line yet: more bytes are needed
    Complete,    // `head` holds the request; `head.length` bytes are its own
    Declined,    // left to the server's parser
};

// Reads the head at the start of `buffer` into `head` (its views point into
// `buffer`).
HeadReading read_request_head(std::string_view buffer, RequestHead& head);

// The start of a body-less request that is not the raw lane's to read, when
// the server's parser still delimits it the same way: its head's length,
// else 0 (a body, an upgrade, or no head that the lane can delimit).
// Lets a request the lane leaves to the server go on alone, so that the lane
// can read the next one again.
std::size_t delimited_head_length(std::string_view buffer);

// urllib.parse.quote(text, safe="/") of UTF-8 text: the access log's path.
std::string url_quote(std::string_view text);

// The head of an answer as the server writes it: the status line, then each
// (name, value) of `default_fields` and of `fields` as "name: value" with
// the name lower-cased, then the blank line.
using HeadFields = std::vector<std::pair<std::string_view, std::string_view>>;
std::string answer_head(std::string_view status_line, const HeadFields& default_fields, const HeadFields& fields);

}  // namespace kavu::tile_gate::core
