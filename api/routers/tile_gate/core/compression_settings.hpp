// The compression of tile answers as settings: one table of {environment
// variable, default, bounds, meaning}, read once when the module starts (as
// the routes' time-outs are) and in force for the life of the process.
//
// By default nothing is compressed here and a tile answer is the tile's bytes
// as stored; a deployment that compresses its answers sets the levels, and a
// client that accepts one of the codings then gets the tile compressed once
// per worker (core/compressed_tiles.hpp) instead of at every answer.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/content_coding.hpp"

namespace kavu::tile_gate::core {

struct TileCompression {
    std::int64_t gzip_level = 0;    // 1-9; 0: no gzip
    std::int64_t brotli_level = 0;  // brotli's quality 1-11; 0: no brotli
    std::int64_t min_size = 0;      // shorter bodies go as they are
    std::int64_t cache_bytes = 0;   // compressed bodies a worker keeps

    CodingLevels levels() const { return {static_cast<int>(gzip_level), static_cast<int>(brotli_level)}; }
    bool operator==(const TileCompression&) const = default;
};

struct CompressionSetting {
    std::string_view name;  // the environment variable
    std::int64_t default_value, least, most;
    std::string_view meaning;
    std::int64_t TileCompression::*field;
};

inline constexpr std::int64_t MEBIBYTE = 1024 * 1024;

inline constexpr CompressionSetting COMPRESSION_SETTINGS[] = {
    {"KAVU_TILE_GZIP_LEVEL", 0, 0, 9, "gzip level of XYZ and composite tile answers; 0: none",
     &TileCompression::gzip_level},
    {"KAVU_TILE_BROTLI_LEVEL", 0, 0, 11, "brotli quality of XYZ and composite tile answers; 0: none",
     &TileCompression::brotli_level},
    {"KAVU_TILE_COMPRESS_MIN_SIZE", 500, 0, INT64_MAX, "bytes a tile must have to be compressed",
     &TileCompression::min_size},
    {"KAVU_TILE_COMPRESSED_CACHE_BYTES", 64 * MEBIBYTE, 0, INT64_MAX,
     "bytes of compressed tile bodies each worker keeps (least recently used go first)", &TileCompression::cache_bytes},
};

// Every field at its default.
TileCompression default_tile_compression();

// The settings in force: the defaults until set (by the module's start-up).
const TileCompression& tile_compression();
void set_tile_compression(const TileCompression& settings);

}  // namespace kavu::tile_gate::core
