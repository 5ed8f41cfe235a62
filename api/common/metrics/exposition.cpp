/*
 * Sums the slot files that worker processes keep in one directory and writes the result as
 * Prometheus text. collect takes a lock file, adds live workers' slots to a total, folds exited
 * workers' slots into the archive and removes their files, then adds the archive last. render
 * walks the family table and turns that total into lines. Both take each family's position from
 * Layout, so a file whose size or header disagrees with it is left out of the sum.
 */
#include "metrics/exposition.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "metrics/recorder.hpp"

namespace kavu::metrics {

namespace {

constexpr const char* ARCHIVE = "archive.metrics";

// Signal 0 delivers nothing and only tests for the process; a failure other than ESRCH, such as
// EPERM, still means the pid exists. The start time then tells the worker apart from a later
// process given the same pid.
bool alive(std::int64_t pid, std::uint64_t start_time) {
    // kill treats 0 and negative pids as process groups, so they must not reach it.
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    return process_start_time(pid) == start_time;
}

// A mapped file of slots; empty when it is not one of this build's.
struct Mapped {
    // MAP_FAILED marks the empty state because that is what a failed mmap returns. The struct owns
    // its mapping and is passed by reference: a copy would unmap the same range twice.
    void* base = MAP_FAILED;
    std::size_t size = 0;
    const FileHeader* header() const { return static_cast<const FileHeader*>(base); }
    // Slots start right behind the header, whose size is a multiple of 8, so each one is aligned
    // for 64-bit access.
    std::uint64_t* slots() const { return reinterpret_cast<std::uint64_t*>(static_cast<FileHeader*>(base) + 1); }
    bool ok() const { return base != MAP_FAILED; }
    ~Mapped() {
        if (ok()) ::munmap(base, size);
    }
};

// Gives true only for a file of exactly this layout. On false, foreign tells a file that belongs
// to another layout from one that is absent, empty or could not be mapped; collect deletes only
// the foreign ones.
bool map_file(const std::string& path, bool writable, Mapped& out, bool& foreign) {
    foreign = false;
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const Layout& layout = Layout::get();
    const std::size_t size = sizeof(FileHeader) + layout.total * sizeof(std::uint64_t);
    // The exact size is checked before mapping, since touching pages beyond the end of a mapped
    // file raises SIGBUS.
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != size) {
        foreign = st.st_size != 0;  // a worker still sizing its file has size 0
        ::close(fd);
        return false;
    }
    // MAP_SHARED lets a reader see a running worker's counts and carries the archive's additions
    // back to the file. The mapping outlives the descriptor closed below.
    out.base = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    out.size = size;
    ::close(fd);
    if (!out.ok()) return false;
    const FileHeader* header = out.header();
    if (std::memcmp(header->magic, FILE_MAGIC, sizeof FILE_MAGIC) != 0 || header->layout_hash != layout.hash ||
        header->slot_count != layout.total) {
        foreign = true;
        return false;
    }
    return true;
}

// Gauges are a live worker's state: an exited one's are not kept.
bool is_gauge_slot(std::size_t at) {
    const Layout& layout = Layout::get();
    for (int f = 0; f < FAMILY_COUNT; ++f)
        if (families()[f].kind == Kind::Gauge && at >= layout.offset[f] &&
            at < layout.offset[f] + layout.series[f] * layout.width[f])
            return true;
    return false;
}

// Adds one exited worker's slots to the archive, creating it when there is no usable one. The
// read-modify-write below is not atomic, so callers must hold the directory lock.
void fold_into_archive(const std::string& dir, const std::uint64_t* slots) {
    const Layout& layout = Layout::get();
    const std::string path = dir + "/" + ARCHIVE;
    Mapped archive;
    bool foreign = false;
    if (!map_file(path, true, archive, foreign)) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // pid and start_time stay 0, as the archive belongs to no process; collect skips it by
        // name before it tests for life.
        FileHeader fresh{};
        std::memcpy(fresh.magic, FILE_MAGIC, sizeof FILE_MAGIC);
        fresh.layout_hash = layout.hash;
        fresh.slot_count = layout.total;
        const bool written =
            ::write(fd, &fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) &&
            ::ftruncate(fd, static_cast<off_t>(archive.size = sizeof fresh + layout.total * sizeof(std::uint64_t))) ==
                0;
        ::close(fd);
        if (!written || !map_file(path, true, archive, foreign)) return;
    }
    std::uint64_t* into = archive.slots();
    // Gauge slots stay 0 in the archive: an exited worker's open connections must not go on
    // counting in the sum.
    for (std::size_t at = 0; at < layout.total; ++at)
        if (!is_gauge_slot(at)) into[at] += slots[at];
}

void append_labels(std::string& out, Family f, std::size_t series, const char* extra_name = nullptr,
                   const std::string& extra_value = {}) {
    const auto dims = family(f).dims;
    if (dims.empty() && extra_name == nullptr) return;
    // Series index is mixed radix, the last dimension fastest.
    std::vector<std::size_t> values(dims.size());
    // Undoes Layout::series_index. For layer and zoom, series 15 gives 15 % 6 = 3 ("15-16"), then
    // 15 / 6 = 2 ("cadzones").
    for (std::size_t i = dims.size(); i-- > 0;) {
        const std::size_t size = dimension(dims[i]).values.size();
        values[i] = series % size;
        series /= size;
    }
    out += '{';
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ',';
        out += dimension(dims[i]).name;
        out += "=\"";
        out += dimension(dims[i]).values[values[i]];  // fixed texts: nothing to escape
        out += '"';
    }
    if (extra_name != nullptr) {
        if (!dims.empty()) out += ',';
        out += extra_name;
        out += "=\"" + extra_value + '"';
    }
    out += '}';
}

// The shortest text that reads back as `value` (0.0005, not 0.00050000000000000001).
std::string number(double value) {
    char text[400];  // fixed notation of any double
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    return std::string(text, end);
}

}  // namespace

// Returns one summed value per slot of the layout. A directory that cannot be listed adds no
// worker files, so the result may be all zeros but keeps its full length.
std::vector<std::uint64_t> collect(const std::string& dir) {
    const Layout& layout = Layout::get();
    std::vector<std::uint64_t> total(layout.total, 0);
    const std::string lock_path = dir + "/.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Blocks until any other collector is done, so that two of them cannot fold the same exited
    // worker twice.
    if (lock >= 0) ::flock(lock, LOCK_EX);

    // Names are gathered before any file is touched, because the loop below creates and removes
    // entries in this directory.
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            const std::string suffix = FILE_SUFFIX;
            // The suffix test also passes over the lock file. The archive has the same suffix, so
            // it is left out by name and added once at the end.
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                name != ARCHIVE)
                names.push_back(name);
        }
        ::closedir(listing);
    }
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        Mapped file;
        bool foreign = false;
        if (!map_file(path, false, file, foreign)) {
            if (foreign) ::unlink(path.c_str());  // another build's, and its worker is gone or will remake it
            continue;
        }
        const std::uint64_t* slots = file.slots();
        // A live worker is added straight to the total and keeps its file, as it is still counting
        // there.
        if (alive(file.header()->pid, file.header()->start_time)) {
            for (std::size_t at = 0; at < layout.total; ++at) total[at] += slots[at];
        } else {
            // Folded figures are not added to total here, since the archive read below brings them
            // in. With 10 archived and 5 from this worker, the archive becomes 15 and is counted
            // once.
            fold_into_archive(dir, slots);
            ::unlink(path.c_str());
        }
    }
    // Has to come after the loop, so that the figures of workers folded in this pass are part of
    // the answer.
    Mapped archive;
    bool foreign = false;
    if (map_file(dir + "/" + ARCHIVE, false, archive, foreign)) {
        for (std::size_t at = 0; at < layout.total; ++at) total[at] += archive.slots()[at];
    } else if (foreign) {
        ::unlink((dir + "/" + ARCHIVE).c_str());
    }
    if (lock >= 0) ::close(lock);  // releases the lock
    return total;
}

std::string render(const std::vector<std::uint64_t>& slots) {
    const Layout& layout = Layout::get();
    std::string out;
    // Offsets are only valid for a vector of the full layout; any other length gives an empty
    // text.
    if (slots.size() != layout.total) return out;
    for (int fi = 0; fi < FAMILY_COUNT; ++fi) {
        const Family f = static_cast<Family>(fi);
        const FamilySpec& spec = family(f);
        out += "# HELP " + std::string(spec.name) + " " + std::string(spec.help) + "\n";
        out += "# TYPE " + std::string(spec.name) + " ";
        out += spec.kind == Kind::Counter ? "counter\n" : spec.kind == Kind::Gauge ? "gauge\n" : "histogram\n";
        for (std::size_t s = 0; s < layout.series[f]; ++s) {
            // Start of this series' slots: one value, or for a histogram its buckets, the +Inf
            // bucket and the scaled sum.
            const std::uint64_t* at = slots.data() + layout.offset[f] + s * layout.width[f];
            if (spec.kind != Kind::Histogram) {
                // A labelled series that is still 0 is left out, which keeps thousands of unused
                // label combinations out of the text. An unlabelled one is written even at 0.
                if (*at == 0 && !spec.dims.empty()) continue;
                out += spec.name;
                append_labels(out, f, s);
                out += ' ';
                // Gauges are stored as the bits of a signed number, and unsigned wrap-around keeps
                // their sum right: -1 and 3 add up to 2.
                out += spec.kind == Kind::Gauge ? std::to_string(static_cast<std::int64_t>(*at)) : std::to_string(*at);
                out += '\n';
                continue;
            }
            std::uint64_t count = 0;
            // The count has no slot of its own. Adding up the buckets, with +Inf at index size(),
            // makes _count equal the +Inf line.
            for (std::size_t b = 0; b <= spec.buckets.size(); ++b) count += at[b];
            if (count == 0) continue;
            std::uint64_t cumulative = 0;
            for (std::size_t b = 0; b <= spec.buckets.size(); ++b) {
                // Slots hold separate buckets but the format wants running totals: 2, 0, 3 is
                // written as 2, 2, 5.
                cumulative += at[b];
                out += std::string(spec.name) + "_bucket";
                append_labels(out, f, s, "le", b < spec.buckets.size() ? number(spec.buckets[b]) : "+Inf");
                out += ' ' + std::to_string(cumulative) + '\n';
            }
            out += std::string(spec.name) + "_sum";
            append_labels(out, f, s);
            // The sum slot follows the +Inf bucket. Dividing by sum_scale restores the unit:
            // 3000000 / 1e9 is 0.003 seconds.
            out += ' ' + number(static_cast<double>(at[spec.buckets.size() + 1]) / spec.sum_scale) + '\n';
            out += std::string(spec.name) + "_count";
            append_labels(out, f, s);
            out += ' ' + std::to_string(count) + '\n';
        }
    }
    return out;
}

}  // namespace kavu::metrics
