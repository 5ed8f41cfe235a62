// Cache invalidation patterns and texts, the health check's texts, and the
// docstrings as each interpreter shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cache_keys.hpp"
#include "core/docstring.hpp"
#include "core/health.hpp"
#include "core/invalidation.hpp"

namespace kavu::tile_gate::core {
namespace {

struct InvalidationCase {
    Invalidation what;
    std::string pattern, done, failed, scheduled;
};

TEST(Invalidation, PatternsAndLogTextsOfEachKind) {
    const std::vector<InvalidationCase> cases = {
        {{InvalidationScope::Layer, "plots"},
         "mvt_v8:plots:*",
         "Background task: Invalidated 3 cache entries for layer 'plots'",
         "Background task failed to invalidate cache for layer 'plots': Connection refused",
         "Scheduled background cache invalidation for layer 'plots'"},
        {{InvalidationScope::All, ""},
         "mvt_v8:*",
         "Background task: Invalidated ALL cache entries: 3 keys deleted",
         "Background task failed to invalidate all cache: Connection refused",
         "Scheduled background cache invalidation for ALL layers"},
        // The caller's pattern shows in the texts without the namespace.
        {{InvalidationScope::Pattern, "plots:18:*"},
         "mvt_v8:plots:18:*",
         "Background task: Invalidated 3 cache entries matching pattern 'plots:18:*'",
         "Background task failed to invalidate cache by pattern 'plots:18:*': Connection refused",
         "Scheduled background cache invalidation for pattern 'plots:18:*'"},
        // Names are inserted as they are, quotes and all (no repr()).
        {{InvalidationScope::Layer, "it's"},
         "mvt_v8:it's:*",
         "Background task: Invalidated 3 cache entries for layer 'it's'",
         "Background task failed to invalidate cache for layer 'it's': Connection refused",
         "Scheduled background cache invalidation for layer 'it's'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invalidation_match_pattern(CACHE_NAMESPACE, c.what), c.pattern) << c.pattern;
        EXPECT_EQ(invalidation_done_message(c.what, "3"), c.done);
        EXPECT_EQ(invalidation_failed_message(c.what, "Connection refused"), c.failed);
        EXPECT_EQ(invalidation_scheduled_message(c.what), c.scheduled);
    }
    // Another namespace goes in front unchanged; an empty error leaves ": ".
    EXPECT_EQ(invalidation_match_pattern(DEFAULT_CACHE_NAMESPACE, {InvalidationScope::All, ""}), "mvt:*");
    EXPECT_EQ(invalidation_failed_message({InvalidationScope::All, ""}, ""),
              "Background task failed to invalidate all cache: ");
    // Pages of 1000 keys: few round trips for large invalidations.
    EXPECT_EQ(INVALIDATION_SCAN_COUNT, 1000);
}

TEST(Invalidation, EndpointMessages) {
    EXPECT_EQ(all_invalidated_message("0"), "All cache invalidated successfully. 0 keys deleted.");
    EXPECT_EQ(all_invalidated_message("250"), "All cache invalidated successfully. 250 keys deleted.");
    EXPECT_EQ(layer_invalidated_message("plots", "3"),
              "Cache for layer 'plots' invalidated successfully. 3 keys deleted.");
}

TEST(Health, Texts) {
    EXPECT_EQ(HEALTHY, "healthy");
    EXPECT_EQ(UNHEALTHY, "unhealthy");
    EXPECT_EQ(ZOOM_SUPPORT_TEXT, "1-20 with layer-specific minimums");
    EXPECT_EQ(HEALTH_PROBE_TIMEOUT, 2.0);
    EXPECT_EQ(namespaced_key(CACHE_NAMESPACE, HEALTH_CHECK_KEY), "mvt_v8:health_check");
}

struct DocCase {
    std::string source, cleaned;
};

TEST(Docstring, SourceTextUpTo312AndCompilerCleanedFrom313) {
    const std::vector<DocCase> cases = {
        {"One line.", "One line."},
        {"\n    Manually invalidate.\n    Useful.\n    ", "\nManually invalidate.\nUseful.\n"},
        // Blank lines do not count for the margin; deeper lines keep the rest.
        {"\n    Head.\n\n    Args:\n        x: the x\n    \n    Tail.\n    ",
         "\nHead.\n\nArgs:\n    x: the x\n\nTail.\n"},
        {"  First.\n      Second.\n        Third.", "First.\nSecond.\n  Third."},
        // A blank line shorter or longer than the margin loses at most the margin.
        {"A\n      \n  B\n", "A\n    \nB\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(python_docstring(c.source, false), c.source);
        EXPECT_EQ(python_docstring(c.source, true), c.cleaned) << c.source;
    }
    EXPECT_EQ(python_docstring(INVALIDATE_CACHE_ENDPOINT_DOC, true),
              "\nManually invalidate cache for a specific layer.\nUseful after bulk data updates or for testing.\n");
}

}  // namespace
}  // namespace kavu::tile_gate::core
