// Whole-body compressors of the content codings: zlib's gzip format and
// brotli, each one call over a body held in memory.
#pragma once

#include <string>
#include <string_view>

#include "core/content_coding.hpp"

namespace kavu::tile_gate::core {

// `body` in `coding` at `level` (gzip 1-9, brotli quality 1-11); identity
// returns it as it is. Throws std::runtime_error when the library fails.
std::string compress_body(std::string_view body, ContentCoding coding, int level);

}  // namespace kavu::tile_gate::core
