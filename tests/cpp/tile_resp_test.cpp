// The Redis wire codec: commands as arrays of bulk strings, and replies read
// back whole whichever way the stream is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/resp.hpp"

namespace kavu::tile_gate::core {
namespace {

using Kind = RespValue::Kind;

// Serves the kinds whose content is text. The number stays 0 and the elements empty, so comparing
// whole values also shows that the reader left those members alone.
RespValue simple(Kind kind, std::string text) { return RespValue{kind, std::move(text), 0, {}}; }
RespValue integer(long long n) { return RespValue{Kind::Integer, "", n, {}}; }
RespValue array(std::vector<RespValue> elements) { return RespValue{Kind::Array, "", 0, std::move(elements)}; }

TEST(RespCommand, EachPartIsABulkStringAndCommandsConcatenate) {
    std::string out;
    append_command(out, {"EVALSHA", "abc", "1", "rate_limit:gis:1.2.3.4", "1"});
    // The explicit length 9 is the 7 bytes of "mvt_v8:" plus NUL and 0xff; without it the view
    // would end at the NUL.
    append_command(out, {"GET", std::string_view("mvt_v8:\0\xff", 9)});
    // An empty part is still written, as $0 and a blank body, because the header has already
    // announced two parts.
    append_command(out, {"GET", ""});
    EXPECT_EQ(out,
              "*5\r\n$7\r\nEVALSHA\r\n$3\r\nabc\r\n$1\r\n1\r\n$22\r\nrate_limit:gis:1.2.3.4\r\n$1\r\n1\r\n"
              "*2\r\n$3\r\nGET\r\n$9\r\nmvt_v8:" +
                  std::string("\0\xff", 2) + "\r\n*2\r\n$3\r\nGET\r\n$0\r\n\r\n");
}

struct ReplyCase {
    const char* name;
    std::string wire;
    RespValue value;
};

// The default RespValue{} stands for the nil bulk, which must stay distinct from the empty bulk
// and from the nil array.
std::vector<ReplyCase> reply_cases() {
    // The payload holds a CRLF of its own, so a reader that searched for the line end instead of
    // counting 5 bytes would cut it short.
    const std::string tile("\x1a\x00\r\n\xff", 5);
    return {
        {"simple string", "+OK\r\n", simple(Kind::SimpleString, "OK")},
        {"error", "-NOSCRIPT No matching script. Please use EVAL.\r\n",
         simple(Kind::Error, "NOSCRIPT No matching script. Please use EVAL.")},
        {"integer", ":41\r\n", integer(41)},
        {"negative integer", ":-2\r\n", integer(-2)},
        {"bulk with CRLF and NUL inside", "$5\r\n" + tile + "\r\n", simple(Kind::Bulk, tile)},
        {"empty bulk", "$0\r\n\r\n", simple(Kind::Bulk, "")},
        {"nil bulk", "$-1\r\n", RespValue{}},
        {"nil array", "*-1\r\n", RespValue{Kind::NilArray, "", 0, {}}},
        {"empty array", "*0\r\n", array({})},
        {"nested array", "*3\r\n:1\r\n$-1\r\n*1\r\n$2\r\nab\r\n",
         array({integer(1), RespValue{}, array({simple(Kind::Bulk, "ab")})})},
    };
}

TEST(RespReader, ReadsEachKindOfReply) {
    for (const ReplyCase& c : reply_cases()) {
        RespReader reader;
        reader.feed(c.wire);
        std::optional<RespValue> got = reader.next();
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.value) << c.name;
        EXPECT_FALSE(reader.next()) << c.name;
        // Zero bytes left means the closing CRLF was consumed too; otherwise the next reply would
        // start at the wrong byte.
        EXPECT_EQ(reader.buffered(), 0u) << c.name;
    }
}

// The whole stream of every case, cut at every byte into two pieces and
// fed one byte at a time: the same replies, in order, each only once whole.
TEST(RespReader, ARepliesStreamCutAnywhereGivesTheSameReplies) {
    std::string stream;
    std::vector<RespValue> expected;
    for (const ReplyCase& c : reply_cases()) {
        stream += c.wire;
        expected.push_back(c.value);
    }
    // The loop includes both ends, so at cut 0 and at cut size one of the two pieces is empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        RespReader reader;
        std::vector<RespValue> got;
        reader.feed(std::string_view(stream).substr(0, cut));
        while (auto v = reader.next()) got.push_back(std::move(*v));
        reader.feed(std::string_view(stream).substr(cut));
        while (auto v = reader.next()) got.push_back(std::move(*v));
        EXPECT_EQ(got, expected) << "cut at " << cut;
    }
    RespReader bytewise;
    std::vector<RespValue> got;
    for (char byte : stream) {
        // The view points at a loop variable that changes on the next pass, so the right replies
        // come out only if the reader has kept the bytes fed earlier.
        bytewise.feed(std::string_view(&byte, 1));
        while (auto v = bytewise.next()) got.push_back(std::move(*v));
    }
    EXPECT_EQ(got, expected);
}

TEST(RespReader, AnIncompleteReplyIsHeldNotHandedOut) {
    RespReader reader;
    reader.feed("$10\r\n01234");
    EXPECT_FALSE(reader.next());
    // The header counts as well while the body is incomplete: 5 bytes of "$10\r\n" and 5 digits
    // make 10.
    EXPECT_EQ(reader.buffered(), 10u);
    // The ten digits are now there, but half of the terminator is not, so the reply is still held
    // back.
    reader.feed("56789\r");
    EXPECT_FALSE(reader.next());
    // One feed both ends the bulk and brings a whole integer; the two calls of next() hand them
    // out in order.
    reader.feed("\n:7\r\n");
    EXPECT_EQ(reader.next(), simple(Kind::Bulk, "0123456789"));
    EXPECT_EQ(reader.next(), integer(7));
}

TEST(RespReader, AMalformedReplyIsAProtocolError) {
    // In order: an unknown type byte, a stray letter in a number, a number without digits, a
    // length below -1, a body followed by "de" instead of CRLF, and a count below -1.
    for (std::string wire : {"?what\r\n", ":12x\r\n", ":\r\n", "$-5\r\n", "$3\r\nabcde", "*-3\r\n"}) {
        RespReader reader;
        // Feeding stands outside the EXPECT_THROW, so the error has to come from next(); a throw
        // here would fail the test.
        reader.feed(wire);
        EXPECT_THROW(reader.next(), RespProtocolError) << wire;
    }
}

TEST(RespReader, LargeBulkArrivingInChunksIsOneReply) {
    // 300 * 1024 is 307200 bytes. With the 9-byte header, the CRLF and "+OK\r\n" the wire has
    // 307216 bytes, which arrive in five chunks, the last one shorter.
    const std::string body(300 * 1024, 'x');
    const std::string wire = "$" + std::to_string(body.size()) + "\r\n" + body + "\r\n+OK\r\n";
    RespReader reader;
    std::vector<RespValue> got;
    for (std::size_t at = 0; at < wire.size(); at += 65536) {
        reader.feed(std::string_view(wire).substr(at, 65536));
        while (auto v = reader.next()) got.push_back(std::move(*v));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, body);
    EXPECT_EQ(got[1], simple(Kind::SimpleString, "OK"));
}

}  // namespace
}  // namespace kavu::tile_gate::core
