/*
 * Compresses a whole body in one library call per coding, into a buffer sized beforehand for the
 * worst case and then cut to the length written. No loop feeds the encoders, so anything short of
 * a finished stream is an error and throws.
 */
#include "core/compressors.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace kavu::tile_gate::core {

namespace {

// zlib's window bits plus 16: a gzip header and trailer around the stream.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
constexpr int ZLIB_MEMORY_LEVEL = 8;  // zlib's own default

std::string gzip(std::string_view body, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, GZIP_WINDOW_BITS, ZLIB_MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: deflateInit2 failed");
    // The bound depends on the level and window just set, so it must be asked for after
    // deflateInit2. With that much room a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t written = stream.total_out;
    // The stream's state is freed before the status is tested, so the throw below does not leak
    // it.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
    out.resize(written);
    return out;
}

std::string brotli(std::string_view body, int quality) {
    // `size` goes in as the room available and comes back as the bytes written, which the resize
    // below relies on.
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    std::string out(size, '\0');
    if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                              reinterpret_cast<const uint8_t*>(body.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE)
        throw std::runtime_error("brotli: BrotliEncoderCompress failed");
    out.resize(size);
    return out;
}

}  // namespace

std::string compress_body(std::string_view body, ContentCoding coding, int level) {
    switch (coding) {
        case ContentCoding::Gzip:
            return gzip(body, level);
        case ContentCoding::Brotli:
            return brotli(body, level);
        case ContentCoding::Identity:
            break;
    }
    // Identity ignores the level and returns a copy.
    return std::string(body);
}

}  // namespace kavu::tile_gate::core
