/*
 * Reads a request path into a tile address in two steps: the mount prefix is taken off first, then
 * the rest is split on slashes from left to right. A path that departs from the plain form gives
 * no address rather than an error.
 */
#include "core/fast_lane.hpp"

namespace kavu::tile_gate::core {

namespace {

// Far above any coordinate of the pyramid, far below int64's range.
constexpr std::size_t MAX_DIGITS = 15;

std::optional<std::int64_t> plain_decimal(std::string_view text) {
    // "0" passes but "07" does not; the length cap means the sum below cannot overflow.
    if (text.empty() || text.size() > MAX_DIGITS || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The next segment of `rest` up to `end`; `rest` moves past it.
std::string_view take_segment(std::string_view& rest, char end) {
    const std::size_t stop = rest.find(end);
    // Without the delimiter `rest` stays put and the empty result makes the caller's checks fail.
    if (stop == std::string_view::npos) return {};
    std::string_view segment = rest.substr(0, stop);
    rest.remove_prefix(stop + 1);
    return segment;
}

}  // namespace

std::string_view route_path(std::string_view path, std::string_view root_path) {
    if (root_path.empty() || !path.starts_with(root_path)) return path;
    if (path.size() == root_path.size()) return {};
    // Root "/api" turns "/api/gis" into "/gis" but leaves "/apix" whole.
    if (path[root_path.size()] == '/') return path.substr(root_path.size());
    return path;
}

std::optional<TileAddress> match_tile_path(std::string_view route_path, std::string_view prefix) {
    if (!route_path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = route_path.substr(prefix.size());
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
    constexpr std::string_view suffix = ".pbf";
    if (!rest.ends_with(suffix)) return std::nullopt;
    rest.remove_suffix(suffix.size());

    const std::string_view layer = take_segment(rest, '/');
    // These reads must stay in this order, since each one moves `rest`; an extra slash ends up in
    // y and is refused there as a non-digit.
    const auto z = plain_decimal(take_segment(rest, '/'));
    const auto x = plain_decimal(take_segment(rest, '/'));
    const auto y = plain_decimal(rest);
    if (layer.empty() || !z || !x || !y) return std::nullopt;
    return TileAddress{std::string(layer), *z, *x, *y};
}

}  // namespace kavu::tile_gate::core
