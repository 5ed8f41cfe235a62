// The change consumer's grouping of a batch into cache work, its settings and
// the list of replica DSNs.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/change_consumer.hpp"

namespace kavu::tile_gate::core {
namespace {

// Pins down how queued changes turn into cache work and which settings and replica lists are
// accepted. A batch is folded by layer name: boxes of the same layer are joined in arrival order,
// and an entry without a box list turns the layer's work into a drop of the whole layer. The
// functions are called on plain values, so the tests need no database.
TEST(ChangeConsumer, ABatchBecomesOneJobPerLayerInOrderOfFirstAppearance) {
    const Extent a{0, 0, 1, 1}, b{2, 2, 3, 3}, c{4, 4, 5, 5};
    const std::vector<QueuedChange> batch = {
        {"plots", std::vector<Extent>{a}},
        {"beacons", std::vector<Extent>{b}},
        {"plots", std::vector<Extent>{b, c}},
        {"lgas", std::vector<Extent>{}},  // rows without geometry: nothing to drop
        {"cadzones", std::vector<Extent>{a}},
        {"cadzones", std::nullopt},  // a TRUNCATE: the whole layer, whatever else
                                     // came
        {"cadzones", std::vector<Extent>{c}},
    };
    // The two plots entries merge into a, b, c. For cadzones the entry without a list sets the
    // flag and discards both box a, which came before it, and box c, which came after.
    const std::vector<LayerWork> expected = {
        {"plots", false, {a, b, c}},
        {"beacons", false, {b}},
        {"lgas", false, {}},
        {"cadzones", true, {}},
    };
    EXPECT_EQ(cache_work(batch), expected);
    EXPECT_TRUE(cache_work({}).empty());
}

TEST(ChangeConsumer, SettingsArePositiveFiniteAndTheBatchWhole) {
    EXPECT_EQ(default_consumer_settings().poll_interval, 5.0);
    EXPECT_EQ(default_consumer_settings().batch_size, 500.0);
    for (const ConsumerSetting& s : CONSUMER_SETTINGS) {
        EXPECT_TRUE(valid_consumer_setting(s, 2.0)) << s.name;
        EXPECT_FALSE(valid_consumer_setting(s, 0.0)) << s.name;
        EXPECT_FALSE(valid_consumer_setting(s, -1.0)) << s.name;
        EXPECT_FALSE(valid_consumer_setting(s, std::numeric_limits<double>::infinity())) << s.name;
        EXPECT_FALSE(valid_consumer_setting(s, std::numeric_limits<double>::quiet_NaN())) << s.name;
        // A fraction passes for each setting but the batch size, which must be whole. Comparing
        // the member pointer picks that setting out of the table.
        EXPECT_EQ(valid_consumer_setting(s, 0.5), s.field != &ConsumerSettings::batch_size) << s.name;
    }
}

TEST(ChangeConsumer, ReplicaDsnsAreTrimmedAndEmptyItemsLeftOut) {
    EXPECT_EQ(replica_dsns(""), std::vector<std::string>{});
    EXPECT_EQ(replica_dsns(" postgresql://a/db , ,postgresql://b/db,"),
              (std::vector<std::string>{"postgresql://a/db", "postgresql://b/db"}));
}

}  // namespace
}  // namespace kavu::tile_gate::core
