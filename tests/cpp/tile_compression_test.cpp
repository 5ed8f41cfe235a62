// Compressed tile answers: the coding chosen for an Accept-Encoding, the
// headers of an answer, the bodies decoding to the tile, and the bound of
// the compressed bodies a worker keeps.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "core/compressed_tiles.hpp"
#include "core/compressors.hpp"
#include "core/content_coding.hpp"
#include "core/tile_answer.hpp"

namespace kavu::tile_gate::core {
namespace {

// Follows a tile answer through compression: a coding is negotiated from the request header, the
// headers and entity tag are formed for it, the body is compressed, and the result is kept in a
// bounded store. Bodies are decoded again with zlib and Brotli directly, so the compressors are
// not checked against themselves. These constants give the gzip level and then the Brotli quality,
// where zero means that the coding is not offered.
constexpr CodingLevels BOTH{6, 5}, GZIP_ONLY{6, 0}, NONE{0, 0};

struct CodingCase {
    const char* accept_encoding;  // nullptr: no header
    CodingLevels made;
    ContentCoding chosen;
};

TEST(NegotiateCoding, FollowsTheWeightsThenPrefersTheSmallerBody) {
    using enum ContentCoding;
    // A coding named in the header takes its own weight, and the star covers only those not named.
    // With "*;q=0.2, gzip;q=0" gzip is therefore refused while Brotli gets 0.2 and wins. Weights
    // that do not parse or exceed 1 count as a refusal, and when nothing usable is left the body
    // goes out uncompressed.
    const CodingCase cases[] = {
        {nullptr, BOTH, Identity},
        {"", BOTH, Identity},
        {"gzip", BOTH, Gzip},
        {"GZip", BOTH, Gzip},
        {"x-gzip", BOTH, Gzip},
        {"gzip, deflate, br, zstd", BOTH, Brotli},  // a browser's
        {"gzip, deflate, br, zstd", GZIP_ONLY, Gzip},
        {"gzip, deflate", NONE, Identity},
        {"br;q=0.5, gzip", BOTH, Gzip},          // the heavier wins
        {"br;q=0.5, gzip;q=0.5", BOTH, Brotli},  // equals: the smaller body
        {"gzip;q=0", BOTH, Identity},
        {"gzip;q=0.000", BOTH, Identity},
        {"gzip; q=0.001", BOTH, Gzip},
        {"gzip;Q=1.0", BOTH, Gzip},
        {"gzip;q=abc", BOTH, Identity},  // an unreadable weight refuses
        {"gzip;q=1.5", BOTH, Identity},
        {"gzip;q=0.5, identity;q=1", BOTH, Identity},  // identity heavier
        {"gzip;q=1, identity;q=0.5", BOTH, Gzip},
        {"gzip;q=0.5", BOTH, Gzip},  // identity competes only when listed
        {"*", BOTH, Brotli},
        {"*;q=0", BOTH, Identity},
        {"*;q=0.2, gzip;q=0", BOTH, Brotli},  // br by the star, gzip refused by name
        {"*;q=0, gzip", BOTH, Gzip},
        {"identity", BOTH, Identity},
        {"deflate, compress", BOTH, Identity},
        {" gzip ; q=0.8 ,br;q=0.9", BOTH, Brotli},
    };
    for (const CodingCase& c : cases) {
        const bool present = c.accept_encoding != nullptr;
        // The flag carries the absence of a header, since a null pointer must not be turned into a
        // string.
        EXPECT_EQ(negotiate_coding(present ? c.accept_encoding : "", present, c.made), c.chosen)
            << (present ? c.accept_encoding : "(no header)");
    }
}

TileAnswer answer_of(std::int64_t ttl, bool from_cache, std::string etag, bool not_modified, std::size_t size,
                     ContentCoding coding) {
    TileAnswer answer;
    answer.ttl = ttl;
    answer.from_cache = from_cache;
    answer.etag = std::move(etag);
    answer.not_modified = not_modified;
    answer.body_size = size;
    answer.coding = coding;
    return answer;
}

TEST(TileAnswerHeaders, InTheFrameworksOrderWithTheCodingAfter) {
    // The lists are compared as a whole, so the order of the headers matters as well as their
    // values. An uncompressed answer carries neither content-encoding nor vary.
    const HeaderList hit = tile_answer_headers(answer_of(1800, true, "\"ab\"", false, 1234, ContentCoding::Identity));
    EXPECT_EQ(hit, (HeaderList{{"cache-control", "public, max-age=1800"},
                               {"x-cache", "HIT"},
                               {"etag", "\"ab\""},
                               {"content-length", "1234"},
                               {"content-type", "application/vnd.mapbox-vector-tile"}}));
    // An answer that did not come from the cache has no x-cache header at all, rather than one
    // with another value.
    const HeaderList fresh_gzip =
        tile_answer_headers(answer_of(1800, false, "\"ab-gzip\"", false, 99, ContentCoding::Gzip));
    EXPECT_EQ(fresh_gzip, (HeaderList{{"cache-control", "public, max-age=1800"},
                                      {"etag", "\"ab-gzip\""},
                                      {"content-length", "99"},
                                      {"content-type", "application/vnd.mapbox-vector-tile"},
                                      {"content-encoding", "gzip"},
                                      {"vary", "Accept-Encoding"}}));
    // Index 5 is content-encoding only because this answer is a cache hit: x-cache takes place 1
    // and pushes the later headers back by one.
    EXPECT_EQ(tile_answer_headers(answer_of(7200, true, "\"c\"", false, 5, ContentCoding::Brotli))[5].second, "br");
    // The 304 of a compressed tile: no body headers, the representation's tag and its Vary.
    EXPECT_EQ(tile_answer_headers(answer_of(7200, true, "\"c-br\"", true, 0, ContentCoding::Brotli)),
              (HeaderList{{"cache-control", "public, max-age=7200"},
                          {"x-cache", "HIT"},
                          {"etag", "\"c-br\""},
                          {"vary", "Accept-Encoding"}}));
}

// The suffix goes inside the closing quote, so the tag stays a valid quoted string and differs for
// each coding of the same tile.
TEST(TileAnswerHeaders, ACompressedBodyHasATagOfItsOwn) {
    EXPECT_EQ(coded_entity_tag("\"0f1e\"", ContentCoding::Identity), "\"0f1e\"");
    EXPECT_EQ(coded_entity_tag("\"0f1e\"", ContentCoding::Gzip), "\"0f1e-gzip\"");
    EXPECT_EQ(coded_entity_tag("\"0f1e\"", ContentCoding::Brotli), "\"0f1e-br\"");
}

// Bytes that look like a tile: runs of small varints beside noise.
std::string tile_like(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on each run, because the output of this engine is laid
    // down by the standard. Taking remainders avoids the library's distributions, whose results
    // may differ between implementations.
    std::mt19937 random(seed);
    std::string bytes;
    while (bytes.size() < size) {
        const unsigned run = random() % 24;
        for (unsigned i = 0; i < run && bytes.size() < size; ++i) bytes.push_back(static_cast<char>(random() % 8));
        bytes.push_back(static_cast<char>(random()));
    }
    return bytes;
}

std::string gunzip(const std::string& packed, std::size_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    // 15 is the largest window and the added 16 makes zlib accept the gzip wrapper only, so a bare
    // zlib stream would fail here.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Everything is decoded in one call, so the output buffer must hold the whole body. Reaching
    // the end of the stream also means that the checksum and length in the gzip trailer matched.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cutting the buffer to what was really written lets a body that came out too short show up in
    // the comparison.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

std::string unbrotli(const std::string& packed, std::size_t size) {
    std::string out(size, '\0');
    std::size_t written = out.size();
    // The size argument works both ways: it holds the room in the buffer on entry and the decoded
    // length on return.
    EXPECT_EQ(BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &written,
                                      reinterpret_cast<uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(written);
    return out;
}

TEST(CompressBody, DecodesToTheBodyByteForByte) {
    for (std::size_t size : {1u, 600u, 46000u, 120000u}) {
        const std::string raw = tile_like(size, static_cast<unsigned>(size));
        for (int level : {1, 6, 9}) {
            const std::string packed = compress_body(raw, ContentCoding::Gzip, level);
            // These two bytes open every gzip stream, which tells it from a zlib one.
            EXPECT_EQ(packed.substr(0, 2), std::string("\x1f\x8b")) << size;
            EXPECT_EQ(gunzip(packed, raw.size()), raw) << size << " gzip " << level;
        }
        for (int quality : {1, 5, 11}) {
            EXPECT_EQ(unbrotli(compress_body(raw, ContentCoding::Brotli, quality), raw.size()), raw)
                << size << " br " << quality;
        }
    }
}

TEST(CompressedTiles, KeepsEachBodyOnceWithinTheBoundAndEvictsTheLeastRecentlyUsed) {
    const std::string a = tile_like(20000, 1), b = tile_like(20000, 2), c = tile_like(20000, 3);
    // An entry is charged for its compressed bytes plus a fixed overhead, so the bound has to be
    // worked out from both.
    const std::size_t one = compress_body(a, ContentCoding::Gzip, 6).size() + CompressedTiles::ENTRY_OVERHEAD;
    // Two and a half entries leave some slack if b or c packs slightly larger than a, yet a third
    // body still cannot fit.
    CompressedTiles store(one * 5 / 2);  // room for two such bodies

    auto first = store.body(a, ContentCoding::Gzip, 6);
    EXPECT_EQ(store.body(a, ContentCoding::Gzip, 6), first);  // kept: the same object again
    EXPECT_EQ(gunzip(*first, a.size()), a);
    store.body(b, ContentCoding::Gzip, 6);
    EXPECT_EQ(store.entries(), 2u);
    // The order of these calls is the point of the test. Without this second use a would be the
    // oldest entry, and adding c would evict it instead of b.
    store.body(a, ContentCoding::Gzip, 6);  // a is now the most recent
    store.body(c, ContentCoding::Gzip, 6);  // evicts b
    EXPECT_EQ(store.entries(), 2u);
    EXPECT_LE(store.bytes_held(), store.capacity());
    // Getting the first object back shows that a survived the eviction.
    EXPECT_EQ(store.body(a, ContentCoding::Gzip, 6), first);
    auto again = store.body(b, ContentCoding::Gzip, 6);  // compressed afresh
    EXPECT_EQ(gunzip(*again, b.size()), b);
    EXPECT_LE(store.bytes_held(), store.capacity());

    // Another coding of the same tile is another entry.
    EXPECT_EQ(unbrotli(*store.body(a, ContentCoding::Brotli, 5), a.size()), a);
    EXPECT_LE(store.bytes_held(), store.capacity());
}

TEST(CompressedTiles, AChangedTileIsNeverAnsweredWithTheBodyOfItsPredecessor) {
    CompressedTiles store(1 << 20);
    std::string raw = tile_like(5000, 7);
    const auto before = store.body(raw, ContentCoding::Gzip, 6);
    // An equal length and an almost equal body must still lead to a separate entry, so a lookup by
    // size or by a sample of the bytes would fail here. The old entry stays beside the new one,
    // which makes two.
    raw[2500] ^= 1;  // the same length, one bit apart
    EXPECT_EQ(gunzip(*store.body(raw, ContentCoding::Gzip, 6), raw.size()), raw);
    EXPECT_EQ(store.entries(), 2u);
}

TEST(CompressedTiles, ABodyLargerThanTheBoundIsAnsweredButNotKept) {
    CompressedTiles store(1000);
    // Runs have at most 23 small bytes before each noise byte, so at least 50000 / 24, some 2083
    // bytes, are noise that gzip cannot shrink. The packed body is therefore well above the bound
    // of 1000.
    const std::string raw = tile_like(50000, 9);
    EXPECT_EQ(gunzip(*store.body(raw, ContentCoding::Gzip, 1), raw.size()), raw);
    EXPECT_EQ(store.entries(), 0u);
    EXPECT_EQ(store.bytes_held(), 0u);
    // A bound of zero turns keeping off, but the caller still gets a compressed body.
    CompressedTiles none(0);
    EXPECT_EQ(gunzip(*none.body(raw, ContentCoding::Gzip, 1), raw.size()), raw);
    EXPECT_EQ(none.entries(), 0u);
}

}  // namespace
}  // namespace kavu::tile_gate::core
