/*
 * Builds, for each tile endpoint, the table of answers to a failed query, and picks from it by
 * failure kind. An endpoint's function fills in the layer or tile name once; answer() then selects
 * the entry, and failure_log_line() turns that entry and the exception's text into the line to
 * log.
 */
#include "core/query_failure.hpp"

#include "core/bbox.hpp"
#include "core/discovery.hpp"
#include "core/tilejson.hpp"

namespace kavu::tile_gate::core {

// Returns a reference into this object, so the table must outlive its use; do not call it on a
// temporary and keep the result.
const FailureAnswer& QueryFailureAnswers::answer(QueryFailureKind kind) const {
    switch (kind) {
        case QueryFailureKind::Timeout:
            return timeout;
        case QueryFailureKind::Database:
            // Without an entry of its own, a database error gets the general one, as for the
            // bounding box.
            return database ? *database : other;
        case QueryFailureKind::Other:
            break;
    }
    return other;
}

std::string failure_log_line(const FailureAnswer& answer, std::string_view error_text) {
    // Time-out entries take this way, and error_text is dropped.
    if (!answer.with_error) return answer.log_line;
    return answer.log_line + ": " + std::string(error_text);
}

QueryFailureAnswers xyz_query_failures(std::string_view tile_name, std::int64_t z) {
    const std::string tile(tile_name);
    // The order is timeout, database, other.
    return {
        {{408, tile_timeout_detail(z)}, "Timeout generating tile " + tile, false},
        FailureAnswer{{500, std::string(DATABASE_ERROR_DETAIL)}, "Database error for tile " + tile, true},
        {{500, std::string(INTERNAL_ERROR_DETAIL)}, "Unexpected error for tile " + tile, true},
    };
}

QueryFailureAnswers bbox_query_failures(std::string_view layer_name) {
    const std::string layer(layer_name);
    return {
        {{408, std::string(BBOX_TIMEOUT_DETAIL)}, "Timeout generating bbox tile for " + layer, false},
        std::nullopt,
        {{500, std::string(INTERNAL_ERROR_DETAIL)}, "Error generating bbox tile for " + layer, true},
    };
}

QueryFailureAnswers centroid_query_failures(std::string_view layer_name) {
    const std::string layer(layer_name);
    // The general entry carries the database detail here, so any failure but a time-out reads as a
    // database error.
    return {
        {{408, std::string(CENTROID_TIMEOUT_DETAIL)}, "Timeout calculating centroid for " + layer, false},
        std::nullopt,
        {{500, std::string(DATABASE_ERROR_DETAIL)}, "Error calculating centroid for " + layer, true},
    };
}

QueryFailureAnswers tilejson_query_failures(std::string_view layer_name) {
    const std::string layer(layer_name);
    return {
        {{408, std::string(TILEJSON_TIMEOUT_DETAIL)}, "Timeout describing layer " + layer, false},
        std::nullopt,
        {{500, std::string(DATABASE_ERROR_DETAIL)}, "Error describing layer " + layer, true},
    };
}

}  // namespace kavu::tile_gate::core
