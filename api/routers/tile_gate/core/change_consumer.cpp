// The change consumer's settings, batch grouping and log texts.
#include "core/change_consumer.hpp"

#include <cmath>
#include <cstdio>

namespace kavu::tile_gate::core {

namespace {

// %g drops trailing zeros and keeps six significant digits: 5.0 reads "5" and 0.25 reads "0.25".
std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

}  // namespace

ConsumerSettings default_consumer_settings() {
    ConsumerSettings settings;
    // Each table row carries a pointer to the member it fills, so a new numeric setting needs only
    // a member and a row. The replicas text is not in the table and stays empty.
    for (const ConsumerSetting& s : CONSUMER_SETTINGS) settings.*s.field = s.default_value;
    return settings;
}

bool valid_consumer_setting(const ConsumerSetting& setting, double value) {
    // Written as a negated comparison so that NaN, for which value > 0 is false, is rejected too.
    if (!(value > 0) || !std::isfinite(value)) return false;
    if (setting.field == &ConsumerSettings::batch_size) return value == std::floor(value);
    return true;
}

std::vector<std::string> replica_dsns(std::string_view setting) {
    std::vector<std::string> dsns;
    std::size_t start = 0;
    // With <= an empty last item is still visited, and the loop ends because start then becomes
    // size + 1. "a, b," yields "a", "b" and an empty item that is left out.
    while (start <= setting.size()) {
        std::size_t end = setting.find(',', start);
        if (end == std::string_view::npos) end = setting.size();
        std::string_view item = setting.substr(start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) dsns.emplace_back(item);
        start = end + 1;
    }
    return dsns;
}

// Merges a batch into one entry per layer. Extents are appended as they come, without removing
// duplicates. Once a change without extents is met, the layer stays whole and its later extents
// are ignored.
std::vector<LayerWork> cache_work(const std::vector<QueuedChange>& batch) {
    std::vector<LayerWork> work;
    for (const QueuedChange& change : batch) {
        // Looked up afresh for every change, because push_back may move the vector's elements and
        // leave an older pointer dangling.
        LayerWork* entry = nullptr;
        for (LayerWork& w : work)
            if (w.layer == change.layer) entry = &w;
        if (entry == nullptr) {
            work.push_back(LayerWork{change.layer, false, {}});
            entry = &work.back();
        }
        if (entry->whole_layer) continue;
        // No extents at all means the whole layer, while a present but empty list adds nothing to
        // drop.
        if (!change.extents) {
            entry->whole_layer = true;
            entry->extents.clear();
            continue;
        }
        entry->extents.insert(entry->extents.end(), change.extents->begin(), change.extents->end());
    }
    return work;
}

std::string consumer_waiting_message(double lock_retry) {
    return "Change consumer: another worker consumes the change feed; trying its lock every " +
           seconds_text(lock_retry) + " s";
}

std::string consumer_holds_lock_message() { return "Change consumer: this worker consumes the change feed"; }

std::string consumer_batch_message(std::size_t changes, std::string_view layers, std::string_view dropped,
                                   double milliseconds, double oldest_age_seconds) {
    char timing[96];
    // snprintf cuts the text at the buffer's size, so extreme timings shorten the message instead
    // of overrunning it.
    std::snprintf(timing, sizeof timing, " in %.1f ms (oldest queued %.3f s before)", milliseconds, oldest_age_seconds);
    return "Change consumer: " + std::to_string(changes) + " change(s) of " + std::string(layers) +
           " done: " + std::string(dropped) + " cache entries dropped" + timing;
}

std::string consumer_failed_message(std::string_view error, double retry) {
    return "Change consumer failed, the batch stays queued: " + std::string(error) + "; again in " +
           seconds_text(retry) + " s";
}

std::string replica_wait_exceeded_message(double bound, std::string_view lagging) {
    return "Change consumer: " + std::string(lagging) + " did not replay the batch within " + seconds_text(bound) +
           " s; invalidating anyway";
}

std::string replica_unanswered_message(std::string_view error) {
    return "Change consumer: a replica did not tell its replay position: " + std::string(error);
}

}  // namespace kavu::tile_gate::core
