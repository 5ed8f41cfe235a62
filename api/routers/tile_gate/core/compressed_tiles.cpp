/*
 * Keeps results derived from raw tile bytes in one store bounded by size, shared by compressed
 * bodies and entity tags. Both public lookups go through the same path: digest the bytes, look in
 * the index under the lock, and on a miss make the result unlocked and offer it to the store. The
 * list holds the entries in order of use and the index points into it, so the two and the byte
 * count must change together under the mutex.
 */
#include "core/compressed_tiles.hpp"

#include <xxhash.h>

#include <random>

#include "core/compression_settings.hpp"
#include "core/compressors.hpp"

namespace kavu::tile_gate::core {

namespace {

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::size_t charge(const std::string& body) { return body.size() + CompressedTiles::ENTRY_OVERHEAD; }

}  // namespace

CompressedTiles::CompressedTiles(std::size_t capacity_bytes) : capacity_(capacity_bytes), seed_(random_seed()) {}

CompressedTiles::Key CompressedTiles::key_of(std::string_view raw, ContentCoding coding, int level) const {
    const XXH128_hash_t digest = XXH3_128bits_withSeed(raw.data(), raw.size(), seed_);
    return {digest.low64, digest.high64, raw.size(), coding, level};
}

std::shared_ptr<const std::string> CompressedTiles::body(std::string_view raw, ContentCoding coding, int level) {
    return derived(raw, coding, level,
                   [coding, level](std::string_view bytes) { return compress_body(bytes, coding, level); });
}

std::shared_ptr<const std::string> CompressedTiles::entity_tag(
    std::string_view raw, const std::function<std::string(std::string_view)>& make) {
    // Tags share the index with bodies, and the level of -1 keeps the two apart. The key does not
    // cover `make`, so callers must pass functions that give the same tag for the same bytes.
    return derived(raw, ContentCoding::Identity, ENTITY_TAG_LEVEL, make);
}

std::shared_ptr<const std::string> CompressedTiles::derived(std::string_view raw, ContentCoding coding, int level,
                                                            const std::function<std::string(std::string_view)>& make) {
    const Key key = key_of(raw, coding, level);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) {
            // Splicing moves the node without copying it, so the iterator held in the index stays
            // valid.
            recent_.splice(recent_.begin(), recent_, found->second);
            return found->second->body;
        }
    }
    // Made outside the lock: of two threads that race, the first kept stays.
    auto made = std::make_shared<const std::string>(make(raw));
    // The caller gets its own result even when nothing is kept. Shared ownership lets a body
    // outlive its eviction while an answer still uses it.
    keep(key, made);
    return made;
}

void CompressedTiles::keep(const Key& key, std::shared_ptr<const std::string> body) {
    const std::size_t cost = charge(*body);
    // Tested before the eviction loop, so a body that can never fit does not empty the store
    // first.
    if (cost > capacity_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (index_.count(key) != 0) return;
    // With a capacity of 1000 and 700 held, a 300-byte body costs 428, so entries go from the back
    // until at most 572 are held.
    while (held_ + cost > capacity_ && !recent_.empty()) {
        held_ -= charge(*recent_.back().body);
        index_.erase(recent_.back().key);
        recent_.pop_back();
    }
    recent_.push_front(Entry{key, std::move(body)});
    index_.emplace(key, recent_.begin());
    held_ += cost;
}

std::size_t CompressedTiles::bytes_held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::size_t CompressedTiles::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

CompressedTiles& compressed_tiles() {
    static CompressedTiles store(static_cast<std::size_t>(tile_compression().cache_bytes));
    return store;
}

}  // namespace kavu::tile_gate::core
