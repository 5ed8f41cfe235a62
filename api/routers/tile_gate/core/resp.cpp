/*
 * Encodes commands into the caller's buffer and decodes replies from a buffer that grows with each
 * feed(). next() parses from start_ on a local position and moves start_ only when a whole value
 * came out, so an incomplete reply stays buffered and is parsed again from its first byte after
 * the next feed(). Arrays make parse() call itself for each element, with the position carried
 * from one element to the next.
 */
#include "core/resp.hpp"

#include <charconv>

namespace kavu::tile_gate::core {

namespace {

// Deeper nesting than any reply of the commands sent is a broken stream.
constexpr int MAX_DEPTH = 16;
// Redis's own bound on a bulk string (proto-max-bulk-len's ceiling).
constexpr long long MAX_BULK = 512LL * 1024 * 1024;
// Compacting the buffer once the consumed prefix is this large keeps the
// copy rare and the buffer small.
constexpr std::size_t COMPACT_AT = 64 * 1024;

void append_bulk(std::string& out, std::string_view part) {
    out += '$';
    out += std::to_string(part.size());
    out += "\r\n";
    out.append(part.data(), part.size());
    out += "\r\n";
}

// The whole text must be one decimal number: from_chars stops at the first foreign character, so
// "12a" fails on the end pointer, and an empty text, a leading "+" or a value beyond long long
// throws as well.
long long number(std::string_view text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw RespProtocolError("Protocol error: bad number '" + std::string(text) + "'");
    return value;
}

}  // namespace

void append_command(std::string& out, const std::vector<std::string_view>& parts) {
    out += '*';
    out += std::to_string(parts.size());
    out += "\r\n";
    for (std::string_view part : parts) append_bulk(out, part);
}

// Bytes are dropped only here, between parses, because erasing shifts the positions and the views
// that parse() and line() hold into buffer_.
void RespReader::feed(std::string_view bytes) {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ >= COMPACT_AT) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes.data(), bytes.size());
}

std::optional<RespValue> RespReader::next() {
    // A throw from parse() also leaves start_ where it was, so another call meets the same
    // malformed reply again.
    std::size_t pos = start_;
    std::optional<RespValue> value = parse(pos, 0);
    if (value) start_ = pos;
    return value;
}

// The view points into buffer_ and holds only until the next feed() changes it; pos moves past the
// CRLF only when one was found.
std::optional<std::string_view> RespReader::line(std::size_t& pos) const {
    const std::size_t end = buffer_.find("\r\n", pos);
    if (end == std::string::npos) return std::nullopt;
    std::string_view text(buffer_.data() + pos, end - pos);
    pos = end + 2;
    return text;
}

std::optional<RespValue> RespReader::parse(std::size_t& pos, int depth) const {
    if (depth > MAX_DEPTH) throw RespProtocolError("Protocol error: replies nested too deep");
    if (pos >= buffer_.size()) return std::nullopt;
    // Work goes on in a copy, and pos takes it over only after the whole value is read; every
    // early return therefore leaves the caller's position alone.
    std::size_t at = pos + 1;
    const char type = buffer_[pos];
    std::optional<std::string_view> head = line(at);
    if (!head) return std::nullopt;
    RespValue value;
    switch (type) {
        case '+':
            value.kind = RespValue::Kind::SimpleString;
            value.text = *head;
            break;
        case '-':
            value.kind = RespValue::Kind::Error;
            value.text = *head;
            break;
        case ':':
            value.kind = RespValue::Kind::Integer;
            value.integer = number(*head);
            break;
        case '$': {
            const long long size = number(*head);
            if (size == -1) {
                value.kind = RespValue::Kind::Nil;
                break;
            }
            if (size < 0 || size > MAX_BULK) throw RespProtocolError("Protocol error: bad bulk length");
            const auto length = static_cast<std::size_t>(size);
            // line() left `at` no further than the buffer's end, so the subtraction cannot wrap.
            // For "$3\r\nabc\r\n" at is 4 and 9 - 4 = 5 bytes remain, exactly the 3 of the body
            // and its CRLF.
            if (buffer_.size() - at < length + 2) return std::nullopt;
            if (buffer_.compare(at + length, 2, "\r\n") != 0)
                throw RespProtocolError("Protocol error: bulk string not terminated");
            value.kind = RespValue::Kind::Bulk;
            value.text.assign(buffer_, at, length);
            at += length + 2;
            break;
        }
        case '*': {
            const long long count = number(*head);
            if (count == -1) {
                value.kind = RespValue::Kind::NilArray;
                break;
            }
            if (count < 0) throw RespProtocolError("Protocol error: bad array length");
            value.kind = RespValue::Kind::Array;
            // Elements are added as they are parsed, with nothing reserved from the announced
            // count. If one is incomplete, those already read are discarded and the array starts
            // over on the next call.
            for (long long i = 0; i < count; ++i) {
                std::optional<RespValue> element = parse(at, depth + 1);
                if (!element) return std::nullopt;
                value.elements.push_back(std::move(*element));
            }
            break;
        }
        default:
            throw RespProtocolError(std::string("Protocol error, got \"") + type + "\" as reply type byte");
    }
    pos = at;
    return value;
}

}  // namespace kavu::tile_gate::core
