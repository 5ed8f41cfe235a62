// The compressed bodies of tile answers and their entity tags, kept per worker
// so that each tile is compressed and digested once instead of at every answer.
//
// An entry is found by a digest of the raw tile bytes (a 128-bit XXH3 with a
// seed drawn when the worker starts, and the length), never by the tile's
// address: a tile that changed in Redis has another digest, so a body kept
// here always decodes to the bytes being answered. The entries together stay
// within a bound in bytes; the least recently used go first. A body larger
// than the whole bound is compressed but not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/content_coding.hpp"

namespace kavu::tile_gate::core {

class CompressedTiles {
public:
    explicit CompressedTiles(std::size_t capacity_bytes);

    // `raw` in `coding` at `level`: the kept body, or compressed now and kept.
    std::shared_ptr<const std::string> body(std::string_view raw, ContentCoding coding, int level);

    // The entity tag of `raw`: the kept one, or `make(raw)` now and kept (a
    // digest of the whole tile, made once per tile rather than per answer).
    std::shared_ptr<const std::string> entity_tag(std::string_view raw,
                                                  const std::function<std::string(std::string_view)>& make);

    // What the entries hold (bodies and their bookkeeping), and how many.
    std::size_t bytes_held() const;
    std::size_t entries() const;
    std::size_t capacity() const { return capacity_; }

    // Each entry's bookkeeping, counted against the bound beside its body.
    static constexpr std::size_t ENTRY_OVERHEAD = 128;

private:
    static constexpr int ENTITY_TAG_LEVEL = -1;  // the key of a tag, beside the bodies' levels

    std::shared_ptr<const std::string> derived(std::string_view raw, ContentCoding coding, int level,
                                               const std::function<std::string(std::string_view)>& make);

    struct Key {
        std::uint64_t low, high, size;
        ContentCoding coding;
        int level;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept { return static_cast<std::size_t>(key.low); }
    };
    struct Entry {
        Key key;
        std::shared_ptr<const std::string> body;
    };

    Key key_of(std::string_view raw, ContentCoding coding, int level) const;
    void keep(const Key& key, std::shared_ptr<const std::string> body);

    const std::size_t capacity_;
    const std::uint64_t seed_;
    mutable std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
    std::size_t held_ = 0;
};

// The worker's one store, sized by the settings in force when first used.
CompressedTiles& compressed_tiles();

}  // namespace kavu::tile_gate::core
