// Exact invalidation in three kinds of round trip, each bounded: the
// generation's INCR first (so that no miss that read the old data can write
// after the keys are gone), then UNLINKs of the named keys, many UNLINKs to a
// pipeline, then the SCANs that find the layer's bounding-box entries and the
// keys of zooms dropped whole, each page's removal pipelined with the SCAN of
// the next page.
#include "io/area_invalidation.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/bounded_wait.hpp"
#include "core/cache_keys.hpp"
#include "core/composite_share.hpp"
#include "core/invalidation.hpp"
#include "core/tilejson.hpp"
#include "io/cache_fence.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

// Keys per UNLINK, and UNLINKs per round trip.
constexpr std::size_t UNLINK_BATCH = 1000;
constexpr std::size_t UNLINKS_PER_TRIP = 16;

py::object bounded(py::object awaitable) {
    return bridge::bounded_wait(std::move(awaitable), core::INVALIDATION_ROUND_TRIP_TIMEOUT);
}

std::int64_t sum_of_counts(const py::list& replies) {
    std::int64_t n = 0;
    for (py::handle reply : replies)
        if (PyLong_Check(reply.ptr())) n += reply.cast<std::int64_t>();
    return n;
}

// UNLINK of `keys`, UNLINK_BATCH keys a command, UNLINKS_PER_TRIP commands a
// round trip; the number removed.
Coro unlink_keys(py::object client, std::vector<std::string> keys) {
    std::int64_t removed = 0;
    std::size_t next = 0;
    while (next < keys.size()) {
        py::object pipeline = client.attr("pipeline")(py::arg("transaction") = false);
        for (std::size_t command = 0; command < UNLINKS_PER_TRIP && next < keys.size(); ++command) {
            py::list batch;
            for (std::size_t i = 0; i < UNLINK_BATCH && next < keys.size(); ++i) batch.append(py::str(keys[next++]));
            pipeline.attr("unlink")(*batch);
        }
        py::list replies = co_await bounded(pipeline.attr("execute")());
        removed += sum_of_counts(replies);
    }
    co_return removed;
}

std::string key_text(py::handle key) {
    if (PyBytes_Check(key.ptr())) return key.cast<std::string>();
    return to_str(key);
}

using KeyFilter = std::function<bool(std::string_view key_without_namespace)>;

// SCAN MATCH `pattern` page by page; the keys that pass `keep` (every key
// when it is empty) go to one UNLINK pipelined with the SCAN of the next
// page. The number removed.
Coro scan_and_unlink_matching(py::object client, py::str pattern, std::size_t ns_length, KeyFilter keep) {
    py::int_ page_size(core::INVALIDATION_SCAN_COUNT);
    py::int_ end_of_scan(0);
    py::object first =
        co_await bounded(client.attr("scan")(end_of_scan, py::arg("match") = pattern, py::arg("count") = page_size));
    py::tuple page = py::reinterpret_borrow<py::tuple>(first);
    std::int64_t removed = 0;
    for (;;) {
        py::object cursor = page[0];
        py::list chosen;
        for (py::handle key : py::reinterpret_borrow<py::list>(page[1])) {
            const std::string text = key_text(key);
            if (!keep || keep(std::string_view(text).substr(std::min(ns_length, text.size())))) chosen.append(key);
        }
        const bool last_page = cursor.equal(end_of_scan);
        if (last_page && chosen.size() == 0) break;
        py::object pipeline = client.attr("pipeline")(py::arg("transaction") = false);
        if (chosen.size() > 0) pipeline.attr("unlink")(*chosen);
        if (!last_page) pipeline.attr("scan")(cursor, py::arg("match") = pattern, py::arg("count") = page_size);
        py::list replies = co_await bounded(pipeline.attr("execute")());
        if (chosen.size() > 0) removed += replies[0].cast<std::int64_t>();
        if (last_page) break;
        page = py::reinterpret_borrow<py::tuple>(replies[replies.size() - 1]);
    }
    co_return removed;
}

std::int64_t read_tile_limit() {
    py::object text = names::os().attr("environ").attr("get")(std::string(core::COVER_TILE_LIMIT_SETTING));
    if (text.is_none()) return core::DEFAULT_COVER_TILE_LIMIT;
    try {
        const std::int64_t limit = py::int_(text).cast<std::int64_t>();
        if (limit > 0) return limit;
    } catch (py::error_already_set&) {
    } catch (py::cast_error&) {
    }
    log_warning(std::string(core::COVER_TILE_LIMIT_SETTING) + " is not a whole number above 0: " + to_str(text) +
                "; using " + std::to_string(core::DEFAULT_COVER_TILE_LIMIT));
    return core::DEFAULT_COVER_TILE_LIMIT;
}

}  // namespace

std::int64_t cover_tile_limit() {
    static const std::int64_t limit = read_tile_limit();
    return limit;
}

Coro invalidate_extents(std::string layer_name, std::vector<core::Extent3857> extents) {
    py::object client = names::redis_client();
    std::vector<std::string> bumped_layers(1, layer_name);
    py::object bumped = co_await bump_generations(std::move(bumped_layers));

    const std::string ns = to_str(names::cache().attr("namespace"));
    const double min_zoom = py::float_(catalogue_min_zoom(py::str(layer_name))).cast<double>();
    const std::vector<core::ZoomCover> covers = core::layer_tile_cover(extents, min_zoom, cover_tile_limit());

    // Named keys: the tiles of the zooms covered exactly (ranges of several
    // extents may overlap), the centroid and the TileJSON document.
    std::set<std::string> named;
    std::vector<int> whole_zooms;
    for (const core::ZoomCover& cover : covers) {
        if (cover.whole_zoom) {
            whole_zooms.push_back(cover.z);
            continue;
        }
        // Where a composite takes a capped share of the layer, that share is kept beside the tile.
        const bool shared = core::composite_feature_cap(layer_name, cover.z).has_value();
        for (const core::TileRange& r : cover.ranges)
            for (std::int64_t x = r.x_min; x <= r.x_max; ++x)
                for (std::int64_t y = r.y_min; y <= r.y_max; ++y) {
                    const std::string key = core::namespaced_key(ns, core::tile_cache_key(layer_name, cover.z, x, y));
                    if (shared) named.insert(key + std::string(core::COMPOSITE_SHARE_KEY_SUFFIX));
                    named.insert(key);
                }
    }
    named.insert(core::namespaced_key(ns, core::centroid_cache_key(layer_name)));
    named.insert(core::namespaced_key(ns, core::tilejson_cache_key(layer_name)));
    py::object dropped = co_await unlink_keys(client, std::vector<std::string>(named.begin(), named.end()));
    std::int64_t removed = dropped.cast<std::int64_t>();

    const std::size_t ns_length = ns.size() + 1;
    KeyFilter affected = [layer_name, extents](std::string_view key) {
        return core::bbox_entry_affected(key, layer_name, extents);
    };
    py::object boxes = co_await scan_and_unlink_matching(
        client, py::str(core::bbox_invalidation_pattern(ns, layer_name)), ns_length, affected);
    removed += boxes.cast<std::int64_t>();
    for (int z : whole_zooms) {
        py::object zoom = co_await scan_and_unlink_matching(
            client, py::str(core::zoom_invalidation_pattern(ns, layer_name, z)), ns_length, KeyFilter());
        removed += zoom.cast<std::int64_t>();
    }
    log_info("Invalidated " + std::to_string(removed) + " cache entries of layer '" + layer_name + "' for " +
             std::to_string(extents.size()) + " changed extent(s)");
    co_return removed;
}

}  // namespace kavu::tile_gate
