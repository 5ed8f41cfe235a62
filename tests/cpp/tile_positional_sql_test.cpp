// Named placeholders to asyncpg's positional ones, numbered as SQLAlchemy
// numbers them; texts where text() and the database could read the
// placeholders differently get no positional form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bbox.hpp"
#include "core/catalogue.hpp"
#include "core/mvt_sql.hpp"
#include "core/positional_sql.hpp"
#include "default_layers.hpp"

namespace kavu::tile_gate::core {
namespace {

struct MappingCase {
    const char* sql;
    std::optional<PositionalSql> expected;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.sql; }

class PositionalMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PositionalMapping, AsTextReadsIt) { EXPECT_EQ(positional_sql(GetParam().sql), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, PositionalMapping,
    ::testing::Values(MappingCase{"SELECT 1", PositionalSql{"SELECT 1", {}}},
                      MappingCase{"SELECT :a, :b", PositionalSql{"SELECT $1, $2", {"a", "b"}}},
                      // a repeated name keeps the number of its first appearance
                      MappingCase{"f(:min_x, :min_y) && g(:min_x, :max_y, :min_y)",
                                  PositionalSql{"f($1, $2) && g($1, $3, $2)", {"min_x", "min_y", "max_y"}}},
                      // casts are no placeholders
                      MappingCase{"SELECT x::int, :a::text",
                                  std::nullopt},  // text() would bind "a" cut short: "" + ":text"
                      MappingCase{"SELECT x::int, (:a)::text", PositionalSql{"SELECT x::int, ($1)::text", {"a"}}},
                      MappingCase{"SELECT :a_1,:b2", PositionalSql{"SELECT $1,$2", {"a_1", "b2"}}},
                      // a colon inside a word, or alone, is text
                      MappingCase{"SELECT 'a' || ':' , x:y", PositionalSql{"SELECT 'a' || ':' , x:y", {}}},
                      MappingCase{"SELECT '10:30'", PositionalSql{"SELECT '10:30'", {}}},
                      MappingCase{"SELECT 'it''s', :a", PositionalSql{"SELECT 'it''s', $1", {"a"}}},
                      // text() binds inside literals, quoted names and comments; the database does not
                      MappingCase{"SELECT ':a'", std::nullopt}, MappingCase{"SELECT \"x :a\"", std::nullopt},
                      MappingCase{"SELECT 1 -- :a", std::nullopt}, MappingCase{"SELECT /* :a */ 1", std::nullopt},
                      MappingCase{"SELECT 1 -- note", std::nullopt},
                      // escapes, positional markers already there, unterminated quotes, non-ASCII
                      MappingCase{"SELECT \\:a", std::nullopt}, MappingCase{"SELECT $1", std::nullopt},
                      MappingCase{"SELECT 'open", std::nullopt},
                      MappingCase{"SELECT :\xc3\xa9t\xc3\xa9", std::nullopt}));

// The tile statements of the default catalogue all take the prepared path,
// with the envelope (and the bounding box's limit) in a fixed order.
TEST(PositionalMapping, EveryDefaultTileStatementHasOne) {
    const std::vector<std::string> envelope = {"min_x", "min_y", "max_x", "max_y"};
    for (const Layer& layer : default_layer_catalogue()) {
        for (std::int64_t z = std::max<std::int64_t>(static_cast<std::int64_t>(layer.min_zoom), 1); z <= 20; ++z) {
            std::optional<PositionalSql> mapped = positional_sql(generate_mvt_sql(layer, z).sql);
            ASSERT_TRUE(mapped) << layer.name << " " << z;
            EXPECT_EQ(mapped->names, envelope);
            EXPECT_EQ(mapped->sql.find(":m"), std::string::npos);
            EXPECT_NE(mapped->sql.find("ST_MakeEnvelope($1, $2, $3, $4, 3857)"), std::string::npos);
        }
        for (bool simplified : {false, true}) {
            std::optional<PositionalSql> mapped = positional_sql(bbox_mvt_sql(layer, simplified));
            ASSERT_TRUE(mapped) << layer.name;
            std::vector<std::string> with_limit = envelope;
            with_limit.push_back("max_features");
            EXPECT_EQ(mapped->names, with_limit);
            EXPECT_NE(mapped->sql.find("LIMIT $5"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kavu::tile_gate::core
