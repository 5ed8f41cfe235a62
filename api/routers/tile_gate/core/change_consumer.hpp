// The change consumer's settings, its log texts, and how one batch of queue
// rows becomes the cache work: per layer, in the order the layers first
// appear, either the list of extents to drop or the whole layer.
//
// One consumer per deployment holds the feed's advisory lock; every other
// worker that runs one retries the lock every `lock_retry` seconds and takes
// over when the holder's session ends. The holder wakes on the feed's NOTIFY
// and also looks at the queue every `poll_interval` seconds, so that a lost
// notification delays a change by that much at most.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tile_gate::core {

struct ConsumerSettings {
    double poll_interval = 0;  // seconds between looks at the queue without a NOTIFY
    double lock_retry = 0;     // seconds between attempts at the lock, and after a failure
    double batch_size = 0;     // queue rows per transaction (whole)
    double replica_wait = 0;   // seconds to wait for the replicas to replay a batch
    std::string replicas;      // "", "standbys", or comma-separated DSNs

    bool operator==(const ConsumerSettings&) const = default;
};

struct ConsumerSetting {
    std::string_view name;  // the environment variable
    double default_value;
    std::string_view meaning;
    double ConsumerSettings::*field;
};

inline constexpr ConsumerSetting CONSUMER_SETTINGS[] = {
    {"KAVU_FEED_POLL_INTERVAL", 5.0, "seconds between looks at the queue when no NOTIFY came",
     &ConsumerSettings::poll_interval},
    {"KAVU_FEED_LOCK_RETRY", 3.0,
     "seconds between a waiting worker's attempts at the consumer lock, and after a failure",
     &ConsumerSettings::lock_retry},
    {"KAVU_FEED_BATCH_SIZE", 500.0, "queue rows taken in one transaction", &ConsumerSettings::batch_size},
    {"KAVU_FEED_REPLICA_WAIT", 10.0, "seconds a batch waits for the replicas to replay it",
     &ConsumerSettings::replica_wait},
};

// The setting that names the replicas to wait for: empty (none), "standbys"
// (every standby the primary streams to, by pg_stat_replication) or
// comma-separated DSNs of the replicas the tiles are read from.
inline constexpr std::string_view REPLICAS_SETTING = "KAVU_FEED_REPLICAS";
inline constexpr std::string_view REPLICAS_OF_PRIMARY = "standbys";

ConsumerSettings default_consumer_settings();

// A value of one of the numeric settings: above 0 and finite (the batch size whole as well).
bool valid_consumer_setting(const ConsumerSetting& setting, double value);

// The DSNs of a comma-separated list, blanks trimmed, empty items left out.
std::vector<std::string> replica_dsns(std::string_view setting);

// One queue row: its layer and its extents ([xmin, ymin, xmax, ymax] in
// EPSG:3857), or none for the whole layer.
using Extent = std::array<double, 4>;
struct QueuedChange {
    std::string layer;
    std::optional<std::vector<Extent>> extents;
};

struct LayerWork {
    std::string layer;
    bool whole_layer = false;
    std::vector<Extent> extents;  // empty when whole_layer

    bool operator==(const LayerWork&) const = default;
};

std::vector<LayerWork> cache_work(const std::vector<QueuedChange>& batch);

// Log texts.
std::string consumer_waiting_message(double lock_retry);
std::string consumer_holds_lock_message();
std::string consumer_batch_message(std::size_t changes, std::string_view layers, std::string_view dropped,
                                   double milliseconds, double oldest_age_seconds);
std::string consumer_failed_message(std::string_view error, double retry);
std::string replica_wait_exceeded_message(double bound, std::string_view lagging);
std::string replica_unanswered_message(std::string_view error);

}  // namespace kavu::tile_gate::core
