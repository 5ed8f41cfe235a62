// The Redis wire protocol (RESP2) as the module's own connection speaks it:
// commands written as arrays of bulk strings, replies read back one whole
// value at a time from whatever pieces the socket delivers.
//
// The reader keeps the bytes of a reply that has not fully arrived and
// hands out nothing until it has: a reply split at any byte comes out the
// same as one read in one piece. A malformed reply (a type byte it does not
// know, a length or number it cannot read) is a protocol error, after which
// the connection cannot be trusted and is dropped by its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tile_gate::core {

// Appends one command (its name and arguments, each sent as a bulk string)
// to `out`: several commands appended to one buffer go out in one write.
void append_command(std::string& out, const std::vector<std::string_view>& parts);

struct RespValue {
    enum class Kind { SimpleString, Error, Integer, Bulk, Nil, Array, NilArray };
    Kind kind = Kind::Nil;
    std::string text;  // simple string, error text or bulk bytes
    long long integer = 0;
    std::vector<RespValue> elements;  // of an array

    bool operator==(const RespValue&) const = default;
};

// The reader's answer to a malformed reply.
class RespProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RespReader {
public:
    // Takes the next piece of the byte stream.
    void feed(std::string_view bytes);
    // The next whole reply, or nothing while it has not fully arrived;
    // RespProtocolError for a malformed one.
    std::optional<RespValue> next();
    // Bytes fed and not yet handed out as replies.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    // Parses one value at `pos`; nothing (pos unchanged) when incomplete.
    std::optional<RespValue> parse(std::size_t& pos, int depth) const;
    std::optional<std::string_view> line(std::size_t& pos) const;

    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet handed out
};

}  // namespace kavu::tile_gate::core
