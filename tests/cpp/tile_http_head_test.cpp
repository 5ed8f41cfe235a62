/*
 * Checks the byte-level reading of requests and the writing of answer heads. read_request_head
 * sorts a stream into Complete, Incomplete (more bytes may finish it) or Declined (left to the
 * server), and the tests look into the RequestHead only when it is Complete. delimited_head_length
 * serves requests that are left to the server: it gives where such a head ends, or 0 when the next
 * request cannot be found from it. url_quote and answer_head are compared with exact texts.
 */
#include "core/http_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core = kavu::tile_gate::core;
using core::HeadReading;

namespace {

// The two blanks before gzip and the capitals in the names and in Keep-Alive show that blanks are
// trimmed and names lower-cased while values keep their case.
const std::string TILE_GET =
    "GET /gis/plots/16/39272/26567.pbf?v=2 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8000\r\n"
    "Accept-Encoding:  gzip, br\r\n"
    "Connection: Keep-Alive\r\n"
    "\r\n";

TEST(HttpHead, ReadsAPlainGetAndItsFields) {
    core::RequestHead head;
    // The start of a second request follows, so length must end at the first blank line and not at
    // the end of the bytes.
    const std::string stream = TILE_GET + "GET /next HTTP/1.1\r\n";
    ASSERT_EQ(core::read_request_head(stream, head), HeadReading::Complete);
    EXPECT_EQ(head.length, TILE_GET.size());
    EXPECT_EQ(head.target, "/gis/plots/16/39272/26567.pbf?v=2");
    EXPECT_EQ(head.path, "/gis/plots/16/39272/26567.pbf");
    EXPECT_EQ(head.query, "v=2");
    ASSERT_EQ(head.fields.size(), 3u);
    EXPECT_EQ(head.fields[0].first, "host");
    EXPECT_EQ(head.fields[1].first, "accept-encoding");
    EXPECT_EQ(head.fields[1].second, "gzip, br");
    EXPECT_EQ(head.fields[2].second, "Keep-Alive");
}

TEST(HttpHead, WaitsForTheBlankLineWhereverTheHeadIsCut) {
    // Runs from no bytes at all to a head lacking only its last line feed; a prefix taken for
    // Declined would turn away a request that is merely arriving in pieces.
    for (std::size_t cut = 0; cut < TILE_GET.size(); ++cut) {
        core::RequestHead head;
        EXPECT_EQ(core::read_request_head(TILE_GET.substr(0, cut), head), HeadReading::Incomplete) << cut;
    }
}

// Every head the server's own parser might read differently, or that is not
// a plain body-less GET, is left to it.
TEST(HttpHead, DeclinesWhatTheServerMustRead) {
    const char* const heads[] = {
        "POST /gis/plots/1/0/0.pbf HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
        "HEAD /gis/plots/1/0/0.pbf HTTP/1.1\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.0\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /gis/pl%6Fts/1/0/0.pbf HTTP/1.1\r\n\r\n",        // decoded by the server
        "GET /gis/plots/1/0/0.pbf#frag HTTP/1.1\r\n\r\n",     // a fragment
        "GET http://h/gis/plots/1/0/0.pbf HTTP/1.1\r\n\r\n",  // absolute form
        "GET /gis/plots/1/0/0.pbf?a b HTTP/1.1\r\n\r\n",      // a blank in the target
        "GET  /gis/plots/1/0/0.pbf HTTP/1.1\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\nHost: h\n\n",  // bare line feeds
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nHost h\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nHo st: h\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\n folded: h\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nOrigin: http://h \r\n\r\n",  // a blank after the value
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nOrigin: http://h\xc3\xa9\r\n\r\n",
        "GET /gis/plots/1/0/0.pbf HTTP/1.1\r\nX: a\rb\r\n\r\n",
    };
    for (const char* text : heads) {
        core::RequestHead head;
        EXPECT_EQ(core::read_request_head(text, head), HeadReading::Declined) << text;
    }
    core::RequestHead head;
    // A bare line feed is declined at once, without waiting for a blank line.
    EXPECT_EQ(core::read_request_head("GET /gis/plots/1/0/0.pbf HTTP/1.1\n", head), HeadReading::Declined);
    // One byte over the cap and still no line end, so waiting for more must stop here. The next
    // text is a finished head, declined for its size.
    EXPECT_EQ(core::read_request_head(std::string(core::MAX_RAW_HEAD + 1, 'a'), head), HeadReading::Declined);
    const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(core::MAX_RAW_HEAD, 'a') + "\r\n\r\n";
    EXPECT_EQ(core::read_request_head(huge, head), HeadReading::Declined);
}

// A request the lane leaves to the server is still delimited, so that the
// request after it can be read again; a body or an upgrade is not.
TEST(HttpHead, DelimitsBodylessRequestsItLeavesToTheServer) {
    const std::string options = "OPTIONS /gis/plots/1/0/0.pbf HTTP/1.1\r\nOrigin: http://h\r\n\r\n";
    // The request behind it is not counted: the result is where the next reading starts.
    EXPECT_EQ(core::delimited_head_length(options + "GET / HTTP/1.1\r\n\r\n"), options.size());
    const std::string close = "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(core::delimited_head_length(close), close.size());
    const std::string old = "GET /gis/pl%6Fts/1/0/0.pbf HTTP/1.0\r\n\r\n";
    EXPECT_EQ(core::delimited_head_length(old), old.size());
    // Zero means that no next request can be found, since a body or another protocol follows the
    // head. A head still lacking its blank line, as further down, gives zero too, so the number
    // alone does not tell the cases apart.
    EXPECT_EQ(core::delimited_head_length("POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"), 0u);
    EXPECT_EQ(core::delimited_head_length("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), 0u);
    EXPECT_EQ(core::delimited_head_length("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"), 0u);
    EXPECT_EQ(core::delimited_head_length("GET / HTTP/1.1\r\nHost: h\r\n"), 0u);
    EXPECT_EQ(core::delimited_head_length("GET / HTTP/1.1\nHost: h\n\n"), 0u);
}

TEST(HttpHead, QuotesAsTheAccessLogDoes) {
    EXPECT_EQ(core::url_quote("/gis/plots/16/1/2.pbf"), "/gis/plots/16/1/2.pbf");
    // Quotes byte by byte in upper-case hex, so the two UTF-8 bytes c3 a9 become %C3%A9. Slashes
    // stay, but a question mark is quoted as part of the path.
    EXPECT_EQ(core::url_quote("/a b/\xc3\xa9?"), "/a%20b/%C3%A9%3F");
    EXPECT_EQ(core::url_quote("~_.-"), "~_.-");
}

TEST(HttpHead, WritesTheAnswerHeadAsTheServerDoes) {
    const core::HeadFields defaults = {{"date", "Sat, 19 Dec 2026 17:00:00 GMT"}, {"server", "uvicorn"}};
    // The capitals check that names are written in lower case; these fields follow the defaults,
    // and the blank line is added after them.
    const core::HeadFields fields = {{"Cache-Control", "max-age=60"}, {"content-length", "3"}};
    EXPECT_EQ(core::answer_head("HTTP/1.1 200 OK\r\n", defaults, fields),
              "HTTP/1.1 200 OK\r\n"
              "date: Sat, 19 Dec 2026 17:00:00 GMT\r\n"
              "server: uvicorn\r\n"
              "cache-control: max-age=60\r\n"
              "content-length: 3\r\n"
              "\r\n");
}

}  // namespace
