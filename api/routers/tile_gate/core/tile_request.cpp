/*
 * Decides whether tile coordinates are in range and builds the texts of refusals and of the
 * Cache-Control header, as functions that share no state. The overload taking numbers formats them
 * and hands on to the one taking texts, so both word the detail alike.
 */
#include "core/tile_request.hpp"

#include "pytext/pytext.hpp"

namespace kavu::tile_gate::core {

bool validate_tile_coords(std::int64_t z, std::int64_t x, std::int64_t y) {
    if (!(1 <= z && z <= 20)) return false;
    // The range test on z must come first: a shift by a negative count, or by 64 or more, is
    // undefined. For z = 3 the side is 8, so x = 7 passes and x = 8 fails.
    const std::int64_t side = std::int64_t{1} << z;
    return 0 <= x && x < side && 0 <= y && y < side;
}

std::optional<HttpError> check_tile_request(bool in_catalogue, std::string_view layer_name, std::int64_t z,
                                            std::int64_t x, std::int64_t y, std::string_view z_text,
                                            std::string_view x_text, std::string_view y_text) {
    if (!in_catalogue) return HttpError{404, layer_not_found_detail(layer_name)};
    // The numbers alone decide; the texts are only shown, so a clamped value can still be reported
    // as the caller wrote it.
    if (!validate_tile_coords(z, x, y)) return HttpError{400, invalid_tile_coords_detail(z_text, x_text, y_text)};
    return std::nullopt;
}

std::string layer_not_found_detail(std::string_view layer_name) {
    return "Layer '" + std::string(layer_name) + "' not found";
}

std::string invalid_tile_coords_detail(std::string_view z, std::string_view x, std::string_view y) {
    std::string out = "Invalid tile coordinates: z=";
    out += z;
    out += ", x=";
    out += x;
    out += ", y=";
    out += y;
    return out;
}

std::string invalid_tile_coords_detail(std::int64_t z, std::int64_t x, std::int64_t y) {
    return invalid_tile_coords_detail(pytext::int_str(z), pytext::int_str(x), pytext::int_str(y));
}

std::string tile_timeout_detail(std::int64_t z) { return "Tile generation timeout at zoom " + pytext::int_str(z); }

std::string cache_control_value(std::int64_t ttl) { return "public, max-age=" + pytext::int_str(ttl); }

std::string invalidation_layer_not_found_detail(std::string_view layer_name, std::string_view valid_layers) {
    return layer_not_found_detail(layer_name) + ". Valid layers: " + std::string(valid_layers);
}

}  // namespace kavu::tile_gate::core
