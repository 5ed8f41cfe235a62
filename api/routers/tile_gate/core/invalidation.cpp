/*
 * Turns an Invalidation into the Redis glob that picks its keys, and into the texts that tell how
 * it went. The functions that take an Invalidation switch on its scope: Layer and Pattern use the
 * subject, All ignores it. They only build strings; the scan, the deletes and the logging are the
 * caller's, which passes the count or the error in as text.
 */
#include "core/invalidation.hpp"

#include "core/cache_keys.hpp"

namespace kavu::tile_gate::core {

namespace {

// The subject goes between the quotes unchanged: the pattern plots:18:* reads 'plots:18:*'.
std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

}  // namespace

// A new scope needs its own case here: without one it would leave the switch and get the pattern
// of the whole namespace. As there is no default label, a compiler can warn of the gap.
std::string invalidation_match_pattern(std::string_view ns, const Invalidation& what) {
    switch (what.scope) {
        case InvalidationScope::Layer:
            return layer_invalidation_pattern(ns, what.subject);
        case InvalidationScope::Pattern:
            return custom_invalidation_pattern(ns, what.subject);
        case InvalidationScope::All:
            break;
    }
    return all_invalidation_pattern(ns);
}

// The count comes before the wording for a layer or a pattern but inside it for All, so each
// branch adds it itself.
std::string invalidation_done_message(const Invalidation& what, std::string_view deleted_count) {
    std::string out = "Background task: Invalidated ";
    switch (what.scope) {
        case InvalidationScope::Layer:
            return out.append(deleted_count).append(" cache entries for layer ").append(quoted(what.subject));
        case InvalidationScope::Pattern:
            return out.append(deleted_count).append(" cache entries matching pattern ").append(quoted(what.subject));
        case InvalidationScope::All:
            break;
    }
    return out.append("ALL cache entries: ").append(deleted_count).append(" keys deleted");
}

// The cases break instead of returning, because all three share the ending with the error text.
std::string invalidation_failed_message(const Invalidation& what, std::string_view error) {
    std::string out = "Background task failed to invalidate ";
    switch (what.scope) {
        case InvalidationScope::Layer:
            out.append("cache for layer ").append(quoted(what.subject));
            break;
        case InvalidationScope::Pattern:
            out.append("cache by pattern ").append(quoted(what.subject));
            break;
        case InvalidationScope::All:
            out.append("all cache");
            break;
    }
    return out.append(": ").append(error);
}

std::string invalidation_scheduled_message(const Invalidation& what) {
    std::string out = "Scheduled background cache invalidation for ";
    switch (what.scope) {
        case InvalidationScope::Layer:
            return out.append("layer ").append(quoted(what.subject));
        case InvalidationScope::Pattern:
            return out.append("pattern ").append(quoted(what.subject));
        case InvalidationScope::All:
            break;
    }
    return out.append("ALL layers");
}

std::string all_invalidated_message(std::string_view deleted_count) {
    return std::string("All cache invalidated successfully. ").append(deleted_count).append(" keys deleted.");
}

std::string layer_invalidated_message(std::string_view layer_name, std::string_view deleted_count) {
    return std::string("Cache for layer ")
        .append(quoted(layer_name))
        .append(" invalidated successfully. ")
        .append(deleted_count)
        .append(" keys deleted.");
}

}  // namespace kavu::tile_gate::core
