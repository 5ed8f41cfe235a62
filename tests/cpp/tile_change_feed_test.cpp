// The change feed's SQL: the installation of the default catalogue byte for
// byte, the identifiers it accepts from a record, and the texts the
// consumer sends.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/catalogue.hpp"
#include "core/change_feed.hpp"
#include "golden_sql.hpp"

namespace kavu::tile_gate::core {
namespace {

TEST(ChangeFeed, InstallOfTheDefaultCatalogueIsTheGoldenText) {
    EXPECT_EQ(change_feed_install_sql(default_layer_catalogue()), golden_sql("change_feed_install.sql"));
    EXPECT_EQ(change_feed_remove_sql(), golden_sql("change_feed_remove.sql"));
}

TEST(ChangeFeed, CatalogueIdentifiersMustBeQuoted) {
    struct Case {
        std::string text;
        int parts;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"\"GIS\".\"PLOT\"", 2, true},
        {"\"a\"\"b\"", 1, true},         // a doubled quote is part of the name
        {"\"GIS\".\"PLOT\"", 1, false},  // a column is one name
        {"GIS.PLOT", 2, false},          // unquoted
        {"\"GIS\".\"PLOT\"; DROP TABLE x", 2, false},
        {"\"PLOT", 1, false},      // left open
        {"\"PLOT\"\"", 1, false},  // the last quote is doubled, so still open
        {"\"\"", 1, false},        // empty
        {"\"a\".\"b\".\"c\"", 2, false},
        {"", 1, false},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(quoted_identifier(c.text, c.parts), c.text);
        } else {
            EXPECT_THROW(quoted_identifier(c.text, c.parts), std::invalid_argument) << c.text;
        }
    }
}

TEST(ChangeFeed, LayerNamesAreQuotedAsLiteralsAndIdentifiers) {
    Layer odd{"it's \"odd\"", "\"GIS\".\"PLOT\"", "\"ID\"", "\"GEOMETRY\"", {"\"ID\""}, 8};
    const std::string sql = change_feed_install_sql({odd});
    EXPECT_NE(sql.find("'it''s \"odd\"'"), std::string::npos);
    EXPECT_NE(sql.find("\"kavu_feed\".\"record_it's \"\"odd\"\"\"()"), std::string::npos);
    Layer bad = odd;
    bad.table = "GIS.PLOT";
    EXPECT_THROW(change_feed_install_sql({bad}), std::invalid_argument);
}

TEST(ChangeFeed, DsnsWithoutTheDriver) {
    EXPECT_EQ(plain_postgres_dsn("postgresql+asyncpg://kavu@127.0.0.1:5432/kavu"),
              "postgresql://kavu@127.0.0.1:5432/kavu");
    EXPECT_EQ(plain_postgres_dsn("postgres://u@h/d"), "postgresql://u@h/d");
    EXPECT_EQ(plain_postgres_dsn("postgresql://u@h/d"), "postgresql://u@h/d");
}

}  // namespace
}  // namespace kavu::tile_gate::core
