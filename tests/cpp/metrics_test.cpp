// The metric table's layout, the text exposition, and a deployment's files:
// workers' figures summed, an exited worker's counters kept and its gauges
// dropped, another build's file left out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "metrics/exposition.hpp"
#include "metrics/recorder.hpp"

namespace kavu::metrics {
namespace {

// Checks how metric values are labelled, laid out in one flat array of slots, rendered as text and
// summed over the processes that share a directory. The rendering test fills the slots by hand, so
// it needs no recorder; the last test goes through open_recorder in forked children and in the
// parent, then reads the result with exposition. Both compare whole lines of the text through
// has_line. The order in the last test matters: the children must have exited before the parent
// reads, since their counters have to survive them and their gauges must not.
std::string temp_dir() {
    char pattern[] = "/tmp/kavu-metrics-test-XXXXXX";
    return ::mkdtemp(pattern);
}

// Matches a whole line, so "kavu_db_pool_size 2" is not found in "kavu_db_pool_size 20". The rfind
// at position 0 covers the first line of the text, which has no newline before it.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(MetricTable, LabelValuesOutsideTheirListsFallToTheCatchAll) {
    EXPECT_EQ(value_index(Layer, "plots"), 0);
    EXPECT_EQ(dimension(Layer).values[value_index(Layer, "parcels; drop")], "unknown");
    // Zooms beyond either end go to the nearest band, not to a catch-all: -3 counts in the first
    // band and 99 in the last.
    EXPECT_EQ(dimension(ZoomBand).values[zoom_band_index(-3)], "0-6");
    EXPECT_EQ(dimension(ZoomBand).values[zoom_band_index(16)], "15-16");
    EXPECT_EQ(dimension(ZoomBand).values[zoom_band_index(99)], "17+");
    EXPECT_EQ(dimension(StatusClass).values[status_class_index(204)], "2xx");
    EXPECT_EQ(dimension(StatusClass).values[status_class_index(429)], "4xx");
    EXPECT_EQ(dimension(StatusClass).values[status_class_index(99)], "other");
    // The class is the first two characters of the SQLSTATE, so 57014 gives "57"; a class that is
    // not listed and an empty code both give "other".
    EXPECT_EQ(dimension(SqlstateClass).values[sqlstate_class_index("57014")], "57");
    EXPECT_EQ(dimension(SqlstateClass).values[sqlstate_class_index("P0001")], "other");
    EXPECT_EQ(dimension(SqlstateClass).values[sqlstate_class_index("")], "other");
}

TEST(MetricTable, EverySeriesHasASlotOfItsOwn) {
    const Layout& layout = Layout::get();
    std::size_t expected = 0;
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        // Families lie back to back: each starts where the one before it ended, after series *
        // width slots. A gap or an overlap would shift this running sum away from the offset.
        EXPECT_EQ(layout.offset[f], expected) << family(static_cast<Family>(f)).name;
        expected += layout.series[f] * layout.width[f];
    }
    EXPECT_EQ(layout.total, expected);
    // Mixed radix, last dimension fastest; an index past a dimension's size is its catch-all.
    const std::size_t last = layout.series[Requests] - 1;
    EXPECT_EQ(layout.series_index(Requests, {99, 99, 99, 99, 99}), last);
    EXPECT_EQ(layout.series_index(Requests, {0, 0, 0, 0, 1}), 1u);
}

TEST(Exposition, RendersCountersAndCumulativeHistograms) {
    const Layout& layout = Layout::get();
    std::vector<std::uint64_t> slots(layout.total, 0);
    // The indices follow the label order route, layer, zoom, cache, status; the 3 is the "15-16"
    // band.
    slots[layout.offset[Requests] + layout.series_index(Requests, {0, 0, 3, 0, 0})] = 7;
    // First slot of one histogram series. The bucket counts come first, then the +Inf slot, then
    // the sum in nanoseconds. There is no slot for the count, which is the total of the buckets.
    const std::size_t h = layout.offset[RequestDuration] +
                          layout.series_index(RequestDuration, {0, 0, 3, 0}) * layout.width[RequestDuration];
    // Slots hold the count of their own bucket alone, and rendering adds them up: 2, 0, 1 and
    // finally 1 in +Inf come out as 2, 2, 3 and 4.
    slots[h + 0] = 2;                                                    // <= 0.5 ms
    slots[h + 2] = 1;                                                    // <= 2.5 ms
    slots[h + family(RequestDuration).buckets.size()] = 1;               // +Inf
    slots[h + family(RequestDuration).buckets.size() + 1] = 1500000000;  // 1.5 s in ns
    const std::string text = render(slots);
    EXPECT_TRUE(has_line(text, "# TYPE kavu_requests_total counter"));
    EXPECT_TRUE(
        has_line(text, R"(kavu_requests_total{route="xyz",layer="plots",zoom="15-16",cache="hit",status="2xx"} 7)"));
    EXPECT_TRUE(has_line(
        text,
        R"(kavu_request_duration_seconds_bucket{route="xyz",layer="plots",zoom="15-16",cache="hit",le="0.0005"} 2)"));
    EXPECT_TRUE(has_line(
        text,
        R"(kavu_request_duration_seconds_bucket{route="xyz",layer="plots",zoom="15-16",cache="hit",le="0.001"} 2)"));
    EXPECT_TRUE(has_line(
        text,
        R"(kavu_request_duration_seconds_bucket{route="xyz",layer="plots",zoom="15-16",cache="hit",le="0.0025"} 3)"));
    EXPECT_TRUE(has_line(
        text,
        R"(kavu_request_duration_seconds_bucket{route="xyz",layer="plots",zoom="15-16",cache="hit",le="+Inf"} 4)"));
    EXPECT_TRUE(
        has_line(text, R"(kavu_request_duration_seconds_sum{route="xyz",layer="plots",zoom="15-16",cache="hit"} 1.5)"));
    EXPECT_TRUE(
        has_line(text, R"(kavu_request_duration_seconds_count{route="xyz",layer="plots",zoom="15-16",cache="hit"} 4)"));
    // A labelled series that counted nothing is left out; an unlabelled gauge is always there.
    EXPECT_EQ(text.find("route=\"bbox\""), std::string::npos);
    EXPECT_TRUE(has_line(text, "kavu_db_pool_size 0"));
}

// A child process records, then exits: its counters outlive it, its gauges do not.
TEST(Exposition, SumsWorkersAndKeepsAnExitedWorkersCounters) {
    const std::string dir = temp_dir();
    auto worker = [&](int requests, int pool) {
        const pid_t child = ::fork();
        // The child leaves through _Exit on both paths, so it neither returns into the test runner
        // nor runs the exit handlers copied from the parent. Code 2 tells the parent that the
        // recorder did not open.
        if (child == 0) {
            if (!open_recorder(dir).empty()) std::_Exit(2);
            for (int i = 0; i < requests; ++i) add(Requests, {0, 0, 3, 0, 0});
            observe(RedisDuration, {0}, 0.002);
            set_gauge(PoolSize, pool);
            std::_Exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A failed ASSERT leaves only this lambda; the test body goes on to its next line.
        ASSERT_EQ(WEXITSTATUS(status), 0);
    };
    worker(3, 5);
    worker(4, 6);
    // Opened after both forks, so that the children do not inherit this recorder.
    ASSERT_EQ(open_recorder(dir), "");  // this process: a live worker
    add(Requests, {0, 0, 3, 0, 0}, 10);
    set_gauge(PoolSize, 2);

    // Requests add up to 3 + 4 + 10 = 17 and the Redis count to one for each child. The pool size
    // is the parent's 2 alone, as the 5 and 6 went with their workers. The same figures in the
    // second round show that archiving neither loses nor doubles them.
    for (int round = 0; round < 2; ++round) {  // the second reads the archive the first made
        const std::string text = exposition(dir);
        EXPECT_TRUE(has_line(
            text, R"(kavu_requests_total{route="xyz",layer="plots",zoom="15-16",cache="hit",status="2xx"} 17)"))
            << text;
        EXPECT_TRUE(has_line(text, R"(kavu_redis_duration_seconds_count{operation="count_and_read"} 2)"));
        EXPECT_TRUE(has_line(text, "kavu_db_pool_size 2"));
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".metrics") ++files;
    EXPECT_EQ(files, 2u);  // this worker's and the archive

    // A file of another build is not summed (and is removed).
    const std::string foreign = dir + "/kavu-1.metrics";
    {
        std::FILE* f = std::fopen(foreign.c_str(), "w");
        std::fputs("not a metrics file", f);
        std::fclose(f);
    }
    // The unreadable file must not stop the rendering of the live worker's figures.
    EXPECT_TRUE(has_line(exposition(dir), "kavu_db_pool_size 2"));
    EXPECT_FALSE(std::filesystem::exists(foreign));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavu::metrics
