// Where a process records its metric figures: one flat array of 64-bit
// slots laid out by the family table (metric_table.hpp), mapped from a file
// of its own in the metrics directory, so that the exposition (exposition.hpp)
// can sum every worker of a deployment slot by slot.
//
// Recording is off until `open_recorder` succeeds: every call below is then
// one load and a branch. Counting is a relaxed atomic add on the shared
// mapping, so the event loop's thread and the plan renderer's executor
// threads may record at once. Both modules of one process map the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "metrics/metric_table.hpp"

namespace kavu::metrics {

// The slot layout of the family table: where each family's series begin and
// how many slots each series takes (1; a histogram's buckets, +Inf and sum).
struct Layout {
    std::size_t offset[FAMILY_COUNT];
    std::size_t series[FAMILY_COUNT];
    std::size_t width[FAMILY_COUNT];
    std::size_t total;
    std::uint64_t hash;  // of the table's shape: files of another build are not summed

    static const Layout& get();
    // The series index of one value index per dimension of `f`, in its order.
    std::size_t series_index(Family f, std::initializer_list<int> labels) const;
};

// The file header, followed by Layout::total slots.
struct FileHeader {
    char magic[8];
    std::uint64_t layout_hash;
    std::int64_t pid;
    std::uint64_t start_time;  // the process's start (clock ticks after boot): a reused pid is another process
    std::uint64_t slot_count;
    std::uint64_t reserved[3];
};
inline constexpr char FILE_MAGIC[8] = {'K', 'A', 'V', 'U', 'M', 'E', 'T', '1'};
inline constexpr const char* FILE_SUFFIX = ".metrics";

// The settings that name the metrics directory, the first one set wins: ours,
// then the one the Prometheus client's multiprocess mode uses, so that a host
// that set that one up for its own metrics gets ours beside them.
inline constexpr const char* DIRECTORY_SETTINGS[] = {"KAVU_METRICS_DIR", "PROMETHEUS_MULTIPROC_DIR"};

// Maps this process's file "kavu-{pid}.metrics" under `dir` (made if
// missing) and turns recording on. Gives an empty string, or why it could
// not (recording stays off). Opening again in the same process is a no-op.
std::string open_recorder(const std::string& dir);
bool recording();
const std::string& recorder_dir();

void add(Family f, std::initializer_list<int> labels, std::uint64_t n = 1);
void observe(Family f, std::initializer_list<int> labels, double value);
void set_gauge(Family f, std::int64_t value);

// Process start time as the kernel gives it in /proc/{pid}/stat (0 when unknown).
std::uint64_t process_start_time(std::int64_t pid);

}  // namespace kavu::metrics
