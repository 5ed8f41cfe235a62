// The exemption of bulk clients from the rate limit, and the conditional
// request checks of the cacheable answers.
#include <gtest/gtest.h>

#include <string>

#include "core/http_caching.hpp"
#include "core/trusted_clients.hpp"

namespace kavu::tile_gate::core {
namespace {

TrustedClients parsed(std::string_view networks, std::string_view tokens) {
    std::string error;
    auto trusted = parse_trusted_clients(networks, tokens, error);
    EXPECT_TRUE(trusted) << error;
    return trusted ? *trusted : TrustedClients{};
}

struct TrustCase {
    std::string networks, tokens, client, authorization;
    bool trusted;
};

class Trust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(Trust, ExemptsOnlyTheNamedNetworksAndTokens) {
    const TrustCase& c = GetParam();
    EXPECT_EQ(is_trusted(parsed(c.networks, c.tokens), c.client, c.authorization), c.trusted)
        << "networks '" << c.networks << "' client '" << c.client << "' authorization '" << c.authorization << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Trust,
    ::testing::Values(
        // Off by default: nobody is exempt, whatever it sends.
        TrustCase{"", "", "127.0.0.1", "", false}, TrustCase{"", "", "10.0.0.1", "Bearer ", false},
        TrustCase{"10.1.0.0/16", "", "10.1.255.7", "", true}, TrustCase{"10.1.0.0/16", "", "10.2.0.1", "", false},
        TrustCase{"10.1.0.0/16", "", "10.0.255.255", "", false},  // just below the block
        TrustCase{"192.0.2.7", "", "192.0.2.7", "", true},        // a bare address is a /32
        TrustCase{"192.0.2.7", "", "192.0.2.8", "", false},
        TrustCase{"10.1.2.3/16", "", "10.1.9.9", "", true},          // host bits of the block are ignored
        TrustCase{"0.0.0.0/0", "", "203.0.113.9", "", true},         // every IPv4 client
        TrustCase{"0.0.0.0/0", "", "2001:db8::1", "", false},        // but no IPv6 one
        TrustCase{"127.0.0.0/8", "", "::ffff:127.0.0.5", "", true},  // IPv4 seen as mapped IPv6
        TrustCase{"2001:db8::/32", "", "2001:db8:ffff::1", "", true},
        TrustCase{"2001:db8::/32", "", "2001:db9::1", "", false},
        TrustCase{"2001:db8::/33", "", "2001:db8:8000::1", "", false},  // a prefix inside a byte
        TrustCase{"::1", "", "::1", "", true}, TrustCase{" 10.0.0.0/8 , ::1/128 ", "", "::1", "", true},
        TrustCase{"10.0.0.0/8", "", "unknown", "", false},  // a client without an address
        TrustCase{"10.0.0.0/8", "", "testclient", "", false},
        // Tokens: the bearer scheme and exactly one of the tokens.
        TrustCase{"", "alpha,beta", "198.51.100.1", "Bearer beta", true},
        TrustCase{"", "alpha,beta", "198.51.100.1", "bearer  alpha", true},
        TrustCase{"", " alpha , beta ", "198.51.100.1", "Bearer alpha", true},
        TrustCase{"", "alpha,beta", "198.51.100.1", "Bearer alph", false},
        TrustCase{"", "alpha,beta", "198.51.100.1", "Bearer alphabeta", false},
        TrustCase{"", "alpha,beta", "198.51.100.1", "Basic alpha", false},
        TrustCase{"", "alpha,beta", "198.51.100.1", "alpha", false},
        TrustCase{"", "alpha,,beta", "198.51.100.1", "Bearer ", false},  // an empty entry is no token
        // Either is enough.
        TrustCase{"10.0.0.0/8", "alpha", "198.51.100.1", "Bearer alpha", true},
        TrustCase{"10.0.0.0/8", "alpha", "10.0.0.1", "Bearer wrong", true}));

TEST(TrustSetting, RefusesMalformedNetworksNamingTheEntryButNeverAToken) {
    for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "::1/129", "example.org",
                            "10.0.0.0/8/8", "10.0.0.0/-1", "10.0.0.0/+8"}) {
        std::string error;
        EXPECT_FALSE(parse_trusted_clients(std::string("127.0.0.1,") + bad, "s3cret-token", error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_NE(error.find(TRUSTED_NETWORKS_SETTING), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret-token"), std::string::npos) << error;
    }
}

TEST(TrustSetting, EmptyAndBlankSettingsTrustNobody) {
    for (const char* blank : {"", " ", ",", " , ,"}) EXPECT_TRUE(parsed(blank, blank).empty()) << "'" << blank << "'";
}

TEST(EntityTag, IsTheQuotedHexOfTheDigest) {
    EXPECT_EQ(entity_tag(std::string("\x00\x1f\xab\xff", 4)), "\"001fabff\"");
    EXPECT_EQ(entity_tag(""), "\"\"");
}

struct NoneMatchCase {
    std::string if_none_match;
    bool names;
};

class NoneMatch : public ::testing::TestWithParam<NoneMatchCase> {};

TEST_P(NoneMatch, UsesTheWeakComparison) {
    EXPECT_EQ(none_match_names(GetParam().if_none_match, "\"abc1\""), GetParam().names)
        << "'" << GetParam().if_none_match << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, NoneMatch,
    ::testing::Values(NoneMatchCase{"\"abc1\"", true}, NoneMatchCase{"W/\"abc1\"", true}, NoneMatchCase{"*", true},
                      NoneMatchCase{"\"x\", \"abc1\"", true}, NoneMatchCase{"\"x\",W/\"abc1\"", true},
                      NoneMatchCase{" , \"abc1\" ,", true}, NoneMatchCase{"", false}, NoneMatchCase{"\"abc\"", false},
                      NoneMatchCase{"\"abc12\"", false}, NoneMatchCase{"abc1", false},  // unquoted: no tag
                      NoneMatchCase{"\"abc1", false},                                   // unterminated
                      NoneMatchCase{"\"a,b\", \"abc1\"", true},  // a comma inside a tag is the tag's
                      NoneMatchCase{"w/\"abc1\"", false}));      // the weak prefix is upper case

TEST(EmptyTileTtl, FollowsTheZoomBands) {
    EXPECT_EQ(empty_tile_ttl(1), 7200);
    EXPECT_EQ(empty_tile_ttl(10), 7200);
    EXPECT_EQ(empty_tile_ttl(11), 1800);
    EXPECT_EQ(empty_tile_ttl(20), 1800);
}

}  // namespace
}  // namespace kavu::tile_gate::core
