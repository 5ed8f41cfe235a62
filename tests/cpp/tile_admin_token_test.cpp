// The bearer check of the invalidation endpoint's optional admin token.
#include <gtest/gtest.h>

#include <string>

#include "core/admin_token.hpp"

namespace kavu::tile_gate::core {
namespace {

struct BearerCase {
    std::string authorization, token;
    bool matches;
};

class Bearer : public ::testing::TestWithParam<BearerCase> {};

TEST_P(Bearer, AcceptsOnlyTheSchemeAndTheExactToken) {
    const BearerCase& c = GetParam();
    EXPECT_EQ(bearer_token_matches(c.authorization, c.token), c.matches) << "'" << c.authorization << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, Bearer,
    ::testing::Values(BearerCase{"Bearer s3cret", "s3cret", true},
                      BearerCase{"bearer s3cret", "s3cret", true},    // the scheme has no letter case
                      BearerCase{"BEARER   s3cret", "s3cret", true},  // blanks between scheme and token
                      BearerCase{"Bearer S3cret", "s3cret", false},   // the token has
                      BearerCase{"Bearer s3cre", "s3cret", false},    // a prefix
                      BearerCase{"Bearer s3crets", "s3cret", false},  // an extension
                      BearerCase{"Bearer s3cret ", "s3cret", false},  // a trailing blank
                      BearerCase{"Bearers3cret", "s3cret", false},    // no blank
                      BearerCase{"Basic s3cret", "s3cret", false},    // another scheme
                      BearerCase{"s3cret", "s3cret", false},          // no scheme
                      BearerCase{"Bearer ", "s3cret", false}, BearerCase{"", "s3cret", false},
                      BearerCase{"Bearer ", "", false},  // an empty token never matches
                      BearerCase{std::string("Bearer s3\0ret", 13), "s3cret", false}));

}  // namespace
}  // namespace kavu::tile_gate::core
