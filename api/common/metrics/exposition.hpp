// The Prometheus text exposition of a deployment: the slots of every
// worker's file in the metrics directory summed, counters and histograms of
// workers that have exited kept (folded into one archive file, theirs
// removed), their gauges dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::metrics {

// The summed slots of `dir` (Layout::total of them), folding the files of
// exited workers into the archive under an exclusive lock of the directory.
std::vector<std::uint64_t> collect(const std::string& dir);

// Prometheus text format 0.0.4 of summed slots: every series of a family
// without labels, and the series of a labelled family that have counted
// something.
std::string render(const std::vector<std::uint64_t>& slots);

inline std::string exposition(const std::string& dir) { return render(collect(dir)); }

}  // namespace kavu::metrics
