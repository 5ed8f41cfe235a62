// The host's HTTP conventions as the fast lane makes them on its own answers:
// each expected header list is what the host's CORS middleware (Starlette's)
// and its Vary: Origin layer make of the same answer for the same request,
// names, values and order; then the gzip layer's tags, its reading of
// Accept-Encoding, and the requests the host answers itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/host_conventions.hpp"

namespace kavu::tile_gate::core {
namespace {

// Joined with a comma and a blank, in this order, into one access-control-expose-headers value. It
// has to stay above the settings below, which copy it while the file's globals are initialised
// from top to bottom.
const std::vector<std::string> EXPOSED = {"X-Cache", "Retry-After", "ETag"};
constexpr const char* ALLOWED = "http://a.test";
constexpr const char* OTHER = "http://c.test";

// Turns on CORS and the Vary: Origin layer together and leaves the gzip and URL length settings at
// their defaults, so the expected lists show these two layers alone.
HostConventionSettings cors(std::vector<std::string> origins, bool credentials, std::vector<std::string> exposed) {
    HostConventionSettings settings;
    settings.cors_origins = std::move(origins);
    settings.cors_allow_credentials = credentials;
    settings.cors_expose_headers = std::move(exposed);
    settings.vary_origin = true;
    return settings;
}

const HostConventionSettings LISTED = cors({ALLOWED}, false, EXPOSED);
const HostConventionSettings ANY = cors({"*"}, false, EXPOSED);
// Exposes no headers, so its expected list has no access-control-expose-headers at all rather than
// an empty one.
const HostConventionSettings LISTED_CREDENTIALS = cors({ALLOWED, "http://b.test"}, true, {});
const HostConventionSettings ANY_CREDENTIALS = cors({"*"}, true, {"X-Cache"});

// Has no Vary, so Origin arrives as a new field at the end; CODED below has one, and there Origin
// is joined to the value in place.
const HeaderList IDENTITY = {{"cache-control", "max-age=60"}, {"etag", "\"t\""}, {"content-length", "3"}};
const HeaderList CODED = {{"cache-control", "max-age=60"},
                          {"etag", "\"t\""},
                          {"content-length", "3"},
                          {"content-encoding", "gzip"},
                          {"vary", "Accept-Encoding"}};
// Duplicates and a Vary of another case: CORS sets by exact lower-case
// name, the Vary: Origin layer reads names in any case.
const HeaderList TANGLED = {{"vary", "Accept-Encoding"},
                            {"access-control-allow-origin", "x"},
                            {"Vary", "User-Agent"},
                            {"vary", "Cookie"},
                            {"access-control-allow-origin", "y"}};
// The blank before the comma and the capitals check that the names are split, trimmed and compared
// without case before Origin is added.
const HeaderList VARIES_BY_ORIGIN = {{"vary", "accept-encoding , ORIGIN"}};

// settings and answer are references to the constants above, so a row copies neither and both must
// outlive the table.
struct DecorationCase {
    const char* name;
    const HostConventionSettings& settings;
    const HeaderList& answer;
    std::optional<std::string> origin;
    bool cookie;
    HeaderList expected;
};

ConventionRequest get(std::optional<std::string> origin, bool cookie) {
    ConventionRequest request;
    request.method = "GET";
    request.origin = std::move(origin);
    request.has_cookie = cookie;
    return request;
}

// The order of the expected fields follows the steps. First come the fields that do not depend on
// the origin: the star, then credentials, then the exposed names. Next an echoed origin replaces
// the star in its place or, with a fixed list, is appended, and CORS joins Origin to the first
// lower-case vary or makes one. Last, the Vary: Origin layer looks through the Vary fields and
// adds Origin only if none of them names it. So LISTED with ALLOWED ends in expose, allow-origin,
// vary, but ANY with a cookie in allow-origin, expose, vary.
TEST(HostConventions, DecoratesAnAnswerAsCorsAndVaryOriginDo) {
    const std::string expose = "X-Cache, Retry-After, ETag";
    // In the tangled rows an echo leaves one lower-case vary and drops the one with Cookie, as
    // setting a name removes its later duplicates. Vary: User-Agent is another name to that exact
    // comparison, so it survives, and it gets no Origin because the first field has it by then.
    // Without an echo no field names Origin yet, so all three get it.
    const DecorationCase cases[] = {
        {"no origin: Vary only",
         LISTED,
         IDENTITY,
         std::nullopt,
         false,
         {{"cache-control", "max-age=60"}, {"etag", "\"t\""}, {"content-length", "3"}, {"vary", "Origin"}}},
        {"listed origin echoed",
         LISTED,
         IDENTITY,
         ALLOWED,
         false,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"access-control-expose-headers", expose},
          {"access-control-allow-origin", ALLOWED},
          {"vary", "Origin"}}},
        {"unlisted origin: exposed headers only",
         LISTED,
         IDENTITY,
         OTHER,
         false,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"access-control-expose-headers", expose},
          {"vary", "Origin"}}},
        {"unlisted origin with a cookie",
         LISTED,
         IDENTITY,
         OTHER,
         true,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"access-control-expose-headers", expose},
          {"vary", "Origin"}}},
        {"any origin: a star",
         ANY,
         IDENTITY,
         OTHER,
         false,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"access-control-allow-origin", "*"},
          {"access-control-expose-headers", expose},
          {"vary", "Origin"}}},
        {"any origin with a cookie: echoed in the star's place",
         ANY,
         IDENTITY,
         OTHER,
         true,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"access-control-allow-origin", OTHER},
          {"access-control-expose-headers", expose},
          {"vary", "Origin"}}},
        {"listed origin, Vary of the coding joined",
         LISTED,
         CODED,
         ALLOWED,
         false,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"content-encoding", "gzip"},
          {"vary", "Accept-Encoding, Origin"},
          {"access-control-expose-headers", expose},
          {"access-control-allow-origin", ALLOWED}}},
        {"no origin, Vary of the coding joined",
         LISTED,
         CODED,
         std::nullopt,
         false,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"content-encoding", "gzip"},
          {"vary", "Accept-Encoding, Origin"}}},
        {"credentials, listed origin",
         LISTED_CREDENTIALS,
         CODED,
         ALLOWED,
         false,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"content-encoding", "gzip"},
          {"vary", "Accept-Encoding, Origin"},
          {"access-control-allow-credentials", "true"},
          {"access-control-allow-origin", ALLOWED}}},
        {"credentials, any origin",
         ANY_CREDENTIALS,
         IDENTITY,
         ALLOWED,
         false,
         {{"cache-control", "max-age=60"},
          {"etag", "\"t\""},
          {"content-length", "3"},
          {"access-control-allow-origin", "*"},
          {"access-control-allow-credentials", "true"},
          {"access-control-expose-headers", "X-Cache"},
          {"vary", "Origin"}}},
        {"duplicates: unlisted origin leaves them, every Vary gets Origin",
         LISTED,
         TANGLED,
         OTHER,
         false,
         {{"vary", "Accept-Encoding, Origin"},
          {"access-control-allow-origin", "x"},
          {"Vary", "User-Agent, Origin"},
          {"vary", "Cookie, Origin"},
          {"access-control-allow-origin", "y"},
          {"access-control-expose-headers", expose}}},
        {"duplicates: an echo replaces the first of each name in place",
         LISTED,
         TANGLED,
         ALLOWED,
         false,
         {{"vary", "Accept-Encoding, Origin"},
          {"access-control-allow-origin", ALLOWED},
          {"Vary", "User-Agent"},
          {"access-control-expose-headers", expose}}},
        {"duplicates: a star set in place",
         ANY_CREDENTIALS,
         TANGLED,
         ALLOWED,
         false,
         {{"vary", "Accept-Encoding, Origin"},
          {"access-control-allow-origin", "*"},
          {"Vary", "User-Agent, Origin"},
          {"vary", "Cookie, Origin"},
          {"access-control-allow-credentials", "true"},
          {"access-control-expose-headers", "X-Cache"}}},
        {"Origin among the Vary names already",
         LISTED,
         VARIES_BY_ORIGIN,
         std::nullopt,
         false,
         {{"vary", "accept-encoding , ORIGIN"}}},
        {"an echo joins Origin once more",
         ANY,
         VARIES_BY_ORIGIN,
         OTHER,
         true,
         {{"vary", "accept-encoding , ORIGIN, Origin"},
          {"access-control-allow-origin", OTHER},
          {"access-control-expose-headers", expose}}},
    };
    for (const auto& c : cases) {
        // decorate edits the list in place, so each row works on its own copy and the shared
        // constants stay as they are for the next.
        HeaderList headers = c.answer;
        HostConventions(c.settings).decorate(get(c.origin, c.cookie), 200, false, headers);
        EXPECT_EQ(headers, c.expected) << c.name;
    }
}

TEST(HostConventions, WithoutSettingsAddsNothing) {
    const HostConventions none;
    EXPECT_FALSE(none.any());
    HeaderList headers = CODED;
    none.decorate(get(ALLOWED, true), 200, false, headers);
    EXPECT_EQ(headers, CODED);
    // With vary_origin alone there is no CORS, so the request's Origin brings no access-control
    // field, only the Vary.
    HostConventionSettings vary_only;
    vary_only.vary_origin = true;
    headers = IDENTITY;
    HostConventions(vary_only).decorate(get(ALLOWED, false), 200, false, headers);
    HeaderList expected = IDENTITY;
    expected.emplace_back("vary", "Origin");
    EXPECT_EQ(headers, expected);
}

struct GzipCase {
    const char* accept_encoding;
    bool accepted;
};

// The field that names gzip or x-gzip, the first if there are more, decides before a star does,
// and among stars the last one counts. A weight must be a number above zero in the reading of
// Python's float: 1_0 is ten and inf passes, while 0x1, abc and an absent value are no numbers and
// nan is not above zero, so they refuse.
TEST(HostConventions, ReadsAcceptEncodingAsTheHostGzipLayerDoes) {
    const GzipCase cases[] = {
        {"", false},
        {"gzip", true},
        {"GZIP", true},
        {" x-gzip ", true},
        {"gzip;q=0", false},
        {"gzip; q=0.0", false},
        {"gzip;q=0.001", true},
        {"gzip;q=1_0", true},
        {"gzip;q=0x1", false},
        {"gzip;q=abc", false},
        {"gzip;q=", false},
        {"gzip;q", false},
        {"gzip;q=nan", false},
        {"gzip;q=inf", true},
        {"gzip;q=0.5;q=0", false},  // the last q of a field
        {"gzip;q=0, gzip", false},  // the first field naming gzip decides
        {"br, *", true},
        {"*;q=0", false},
        {"*, *;q=0", false},  // the last star
        {"*;q=0, gzip", true},
        {"br, deflate", false},
        {"identity;q=1, gzip;q=0.5", true},  // identity's weight is not read
    };
    for (const auto& c : cases) EXPECT_EQ(host_accepts_gzip(c.accept_encoding), c.accepted) << c.accept_encoding;
}

// Behind the gzip layer tags have no -gzip suffix, so it is taken off the client's condition on
// the way in and put back on the 304 on the way out. Otherwise the client would get a tag other
// than the one it sent.
TEST(HostConventions, HandsOnGzipTagsAndTagsTheRevalidated304) {
    HostConventionSettings settings;
    settings.gzip_level = 6;
    const HostConventions gzip(settings);
    ConventionRequest request = get(std::nullopt, false);
    request.accept_encoding = "gzip";
    // Starts true so that the first call has to clear it, as neither tag there ends in -gzip.
    bool revalidated = true;
    EXPECT_EQ(gzip.condition_as_handed_on(request, "\"a\", \"b-br\"", revalidated), "\"a\", \"b-br\"");
    EXPECT_FALSE(revalidated);
    // Strong and weak tags both lose the suffix and the list keeps its commas and blanks; c-gzipx
    // stays, since the suffix has to stand right before the closing quote.
    EXPECT_EQ(gzip.condition_as_handed_on(request, "\"a-gzip\", W/\"b-gzip\", \"c-gzipx\"", revalidated),
              "\"a\", W/\"b\", \"c-gzipx\"");
    EXPECT_TRUE(revalidated);

    HeaderList headers = {{"cache-control", "max-age=60"}, {"etag", "\"a-br\""}, {"vary", "Accept-Encoding"}};
    gzip.decorate(request, 304, true, headers);
    // The suffix goes inside the closing quote and after another coding's suffix, so a-br becomes
    // a-br-gzip.
    EXPECT_EQ(headers[1].second, "\"a-br-gzip\"");
    for (const char* kept : {"\"a-gzip\"", "W/\"a\"", "a"}) {
        headers = {{"ETag", kept}};
        gzip.decorate(request, 304, true, headers);
        EXPECT_EQ(headers[0].second, kept);
    }
    // A 200 keeps its tag even with the flag set; the suffix is for the 304.
    headers = {{"etag", "\"a\""}};
    gzip.decorate(request, 200, true, headers);
    EXPECT_EQ(headers[0].second, "\"a\"");

    request.accept_encoding = "gzip;q=0";
    // The flag is still true from the list above, so this also shows that a request refusing gzip
    // clears it and gets its condition back unchanged.
    EXPECT_EQ(gzip.condition_as_handed_on(request, "\"a-gzip\"", revalidated), "\"a-gzip\"");
    EXPECT_FALSE(revalidated);
}

TEST(HostConventions, LeavesToTheHostWhatItsGzipWouldCompress) {
    HostConventionSettings settings;
    settings.gzip_level = 6;
    // The minimum size is inclusive: 100 bytes would be compressed, 99 would not.
    settings.gzip_min_size = 100;
    const HostConventions gzip(settings);
    ConventionRequest request = get(std::nullopt, false);
    request.accept_encoding = "gzip;q=0.5, identity";
    const HeaderList plain = {{"content-length", "100"}, {"content-type", "application/vnd.mapbox-vector-tile"}};
    EXPECT_TRUE(gzip.gzip_would_compress(request, plain, 100));
    EXPECT_FALSE(gzip.gzip_would_compress(request, plain, 99));
    // The media type is compared without its parameters, outer blanks and case, so this reads as
    // application/json.
    EXPECT_TRUE(gzip.gzip_would_compress(request, {{"Content-Type", " Application/JSON ; charset=utf-8"}}, 100));
    EXPECT_FALSE(gzip.gzip_would_compress(request, {{"content-type", "image/png"}}, 100));
    EXPECT_FALSE(gzip.gzip_would_compress(request, {{"cache-control", "max-age=60"}}, 100));  // a 304's
    HeaderList coded = plain;
    coded.emplace_back("content-encoding", "br");
    EXPECT_FALSE(gzip.gzip_would_compress(request, coded, 100));
    request.accept_encoding = "br";
    EXPECT_FALSE(gzip.gzip_would_compress(request, plain, 100));
    request.accept_encoding.reset();
    EXPECT_FALSE(gzip.gzip_would_compress(request, plain, 100));
    EXPECT_FALSE(HostConventions(LISTED).gzip_would_compress(get(std::nullopt, false), plain, 100));
}

TEST(HostConventions, KnowsTheRequestsTheHostAnswersItself) {
    HostConventionSettings settings = LISTED;
    // The limit itself is allowed: a target of 20 goes on, one of 21 is answered by the host.
    settings.max_url_length = 20;
    const HostConventions host(settings);
    ConventionRequest request = get(ALLOWED, false);
    request.target_length = 20;
    EXPECT_FALSE(host.answered_by_host(request));
    request.target_length = 21;
    EXPECT_TRUE(host.answered_by_host(request));  // the 414

    // Back under the limit, so the answers below turn on the preflight's three marks alone:
    // OPTIONS, an Origin and Access-Control-Request-Method. Without one of the two headers the
    // request is routed like another.
    request.target_length = 5;
    request.method = "OPTIONS";
    EXPECT_FALSE(host.answered_by_host(request));  // no Access-Control-Request-Method: routed
    request.has_access_control_request_method = true;
    EXPECT_TRUE(host.answered_by_host(request));  // a preflight
    request.origin.reset();
    EXPECT_FALSE(host.answered_by_host(request));

    // Without CORS origins no layer answers preflights, so a request with all three marks is
    // passed on.
    HostConventionSettings no_cors;
    no_cors.max_url_length = 20;
    request = get(ALLOWED, false);
    request.method = "OPTIONS";
    request.has_access_control_request_method = true;
    EXPECT_FALSE(HostConventions(no_cors).answered_by_host(request));
}

}  // namespace
}  // namespace kavu::tile_gate::core
