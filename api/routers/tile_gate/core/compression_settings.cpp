/*
 * Holds the process's one set of compression settings, built from the defaults table on first use
 * and replaced whole by the setter.
 */
#include "core/compression_settings.hpp"

namespace kavu::tile_gate::core {

namespace {

TileCompression& in_force() {
    static TileCompression settings = default_tile_compression();
    return settings;
}

}  // namespace

TileCompression default_tile_compression() {
    TileCompression settings;
    // Each row carries a pointer to its member, so a new setting needs only a field and a row.
    for (const CompressionSetting& setting : COMPRESSION_SETTINGS) settings.*setting.field = setting.default_value;
    return settings;
}

const TileCompression& tile_compression() { return in_force(); }

void set_tile_compression(const TileCompression& settings) { in_force() = settings; }

}  // namespace kavu::tile_gate::core
