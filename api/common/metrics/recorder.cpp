/*
 * Counts metric events in a file-backed array of slots shared with the exposition. open_recorder
 * prepares this process's file, maps it and publishes the slot pointer; until then add, observe
 * and set_gauge find a null pointer and return. Layout turns a family and its label indexes into a
 * slot number, and the slots are changed with atomics so that threads can record without a lock.
 */
#include "metrics/recorder.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kavu::metrics {

namespace {

// Null means recording is off. Once set, the pointer is not reset here and the mapping stays for
// the life of the process.
std::atomic<std::uint64_t*> g_slots{nullptr};
std::string g_dir;
// Serialises opening only; the recording calls do not take it.
std::mutex g_open_mutex;

// Lays the families end to end in table order. Requests takes slots 0 to 9239, RequestDuration
// starts at 9240 with 1848 * 18 slots, and TileBytes follows at 42504.
Layout make_layout() {
    Layout layout{};
    std::size_t at = 0;
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the table's shape
    auto mix = [&hash](std::string_view text) {
        for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
        // A separator after each text, so that "ab", "c" and "a", "bc" hash differently.
        hash = (hash ^ 0xff) * 1099511628211ull;
    };
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        const FamilySpec& spec = families()[f];
        std::size_t series = 1;
        mix(spec.name);
        for (Dim d : spec.dims) {
            series *= dimension(d).values.size();
            for (std::string_view v : dimension(d).values) mix(v);
        }
        // A histogram needs a slot per bound, one for +Inf and one for the sum: 16 bounds make 18.
        const std::size_t width = spec.kind == Kind::Histogram ? spec.buckets.size() + 2 : 1;
        mix(std::to_string(width));
        layout.offset[f] = at;
        layout.series[f] = series;
        layout.width[f] = width;
        at += series * width;
    }
    layout.total = at;
    layout.hash = hash;
    return layout;
}

// Relaxed order is enough, as each slot is a figure of its own and no other data is published
// through it.
void bump(std::uint64_t* slots, std::size_t at, std::uint64_t n) {
    std::atomic_ref<std::uint64_t>(slots[at]).fetch_add(n, std::memory_order_relaxed);
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Built on first use; the language guarantees that threads arriving together wait for a single
// initialisation.
const Layout& Layout::get() {
    static const Layout layout = make_layout();
    return layout;
}

// Mixed radix with the last dimension fastest, the order append_labels undoes. For layer 2 and
// zoom band 3 the index is 2 * 6 + 3 = 15.
std::size_t Layout::series_index(Family f, std::initializer_list<int> labels) const {
    const auto dims = family(f).dims;
    std::size_t index = 0;
    std::size_t i = 0;
    for (int label : labels) {
        if (i >= dims.size()) break;
        const std::size_t size = dimension(dims[i]).values.size();
        // A negative or too large label becomes the last value, so the index cannot run into
        // another series or family.
        const std::size_t value = label >= 0 && static_cast<std::size_t>(label) < size ? label : size - 1;
        index = index * size + value;
        ++i;
    }
    // Dimensions without a label count as value 0, which keeps the index in range.
    for (; i < dims.size(); ++i) index = index * dimension(dims[i]).values.size();
    return index;
}

std::uint64_t process_start_time(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The text after the command name begins with field 3, and field 22 is the start time.
    for (int n = 3; n <= 22 && fields >> field; ++n)
        if (n == 22) return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

std::string open_recorder(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    if (g_slots.load() != nullptr) return {};
    std::error_code made;
    // The error is not looked at, because opening the file below fails and reports it if the
    // directory is missing.
    std::filesystem::create_directories(dir, made);
    const Layout& layout = Layout::get();
    const std::int64_t pid = ::getpid();
    const std::uint64_t started = process_start_time(pid);
    const std::string path = dir + "/kavu-" + std::to_string(pid) + FILE_SUFFIX;
    const std::size_t size = sizeof(FileHeader) + layout.total * sizeof(std::uint64_t);

    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno_text("cannot open " + path);
    FileHeader existing{};
    const bool has_header = ::pread(fd, &existing, sizeof existing, 0) == static_cast<ssize_t>(sizeof existing) &&
                            std::memcmp(existing.magic, FILE_MAGIC, sizeof FILE_MAGIC) == 0;
    // A full match means this process has already made the file, for instance through its other
    // module. The counts in it are then kept and shared.
    const bool ours = has_header && existing.layout_hash == layout.hash && existing.pid == pid &&
                      existing.start_time == started && existing.slot_count == layout.total;
    if (has_header && !ours) {
        // An earlier process with this pid: keep its figures for the exposition to fold in.
        const std::string kept =
            dir + "/kavu-" + std::to_string(existing.pid) + "-" + std::to_string(existing.start_time) + FILE_SUFFIX;
        ::close(fd);
        // The new name keeps the suffix, so collect still finds the file, and the start time in it
        // keeps processes with the same pid apart.
        if (::rename(path.c_str(), kept.c_str()) != 0) return errno_text("cannot set aside " + path);
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return errno_text("cannot open " + path);
    }
    // Cutting to 0 first makes the growth below fill the file with zeros, so no old bytes remain
    // as counts. For a file that is ours the second call changes nothing.
    if (!ours && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return errno_text("cannot clear " + path);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return errno_text("cannot size " + path);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return errno_text("cannot map " + path);
    auto* header = static_cast<FileHeader*>(mapped);
    if (!ours) {
        FileHeader fresh{};
        std::memcpy(fresh.magic, FILE_MAGIC, sizeof FILE_MAGIC);
        fresh.layout_hash = layout.hash;
        fresh.pid = pid;
        fresh.start_time = started;
        fresh.slot_count = layout.total;
        *header = fresh;
    }
    g_dir = dir;
    // Published last with release order: a thread that loads the pointer with acquire finds the
    // file sized and its header written.
    g_slots.store(reinterpret_cast<std::uint64_t*>(header + 1), std::memory_order_release);
    return {};
}

bool recording() { return g_slots.load(std::memory_order_relaxed) != nullptr; }
const std::string& recorder_dir() { return g_dir; }

void add(Family f, std::initializer_list<int> labels, std::uint64_t n) {
    std::uint64_t* slots = g_slots.load(std::memory_order_acquire);
    if (slots == nullptr) return;
    const Layout& layout = Layout::get();
    // The series index is not multiplied by a width, so this is for families with one slot per
    // series, not histograms.
    bump(slots, layout.offset[f] + layout.series_index(f, labels), n);
}

// Adds one to a single bucket and the scaled value to the sum. 0.003 seconds passes the bounds
// 0.0005, 0.001 and 0.0025, lands in bucket 3 and adds 3000000 to the sum.
void observe(Family f, std::initializer_list<int> labels, double value) {
    std::uint64_t* slots = g_slots.load(std::memory_order_acquire);
    if (slots == nullptr) return;
    const Layout& layout = Layout::get();
    const FamilySpec& spec = family(f);
    const std::size_t base = layout.offset[f] + layout.series_index(f, labels) * layout.width[f];
    // A value equal to a bound stays in that bucket, as the "le" label demands.
    std::size_t bucket = 0;
    while (bucket < spec.buckets.size() && value > spec.buckets[bucket]) ++bucket;
    bump(slots, base + bucket, 1);  // bucket == size(): the +Inf bucket
    // Negative, infinite and NaN values add nothing to the sum, which has to stay an unsigned,
    // growing number; they are still counted in a bucket.
    const double scaled = std::isfinite(value) && value > 0 ? std::llround(value * spec.sum_scale) : 0;
    bump(slots, base + spec.buckets.size() + 1, static_cast<std::uint64_t>(scaled));
}

// Overwrites the slot instead of adding to it. No label is taken, so the family must be one
// without dimensions.
void set_gauge(Family f, std::int64_t value) {
    std::uint64_t* slots = g_slots.load(std::memory_order_acquire);
    if (slots == nullptr) return;
    std::atomic_ref<std::uint64_t>(slots[Layout::get().offset[f]])
        .store(static_cast<std::uint64_t>(value), std::memory_order_relaxed);
}

}  // namespace kavu::metrics
