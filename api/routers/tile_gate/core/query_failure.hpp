// How an endpoint answers a failed database step, as data.
//
// The XYZ, bounding-box, centroid and TileJSON endpoints tell the same kinds of failure
// apart, in this order: the statement's time-out (asyncio.TimeoutError), a
// database error (SQLAlchemyError; only where the endpoint names it), any
// other Exception.  Anything else (a cancellation) is no failure of theirs
// and passes.  Each kind has its status, detail and error log line; the
// endpoints differ only in these texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {

enum class QueryFailureKind { Timeout, Database, Other };

struct FailureAnswer {
    HttpError error;
    std::string log_line;     // the error line, without the exception's text
    bool with_error = false;  // the line ends in ": " + str(exception)

    bool operator==(const FailureAnswer&) const = default;
};

struct QueryFailureAnswers {
    FailureAnswer timeout;
    std::optional<FailureAnswer> database;  // absent: a database error is an "other" failure
    FailureAnswer other;

    // The answer to a failure of `kind`.
    const FailureAnswer& answer(QueryFailureKind kind) const;
};

// The line to log for `answer`, `error_text` being str() of the exception.
std::string failure_log_line(const FailureAnswer& answer, std::string_view error_text);

// XYZ tile {tile_name} = "{layer}/{z}/{x}/{y}":
//   time-out  408 tile_timeout_detail(z)                 "Timeout generating tile {tile_name}"
//   database  500 DATABASE_ERROR_DETAIL                  "Database error for tile {tile_name}: {e}"
//   other     500 INTERNAL_ERROR_DETAIL                  "Unexpected error for tile {tile_name}: {e}"
QueryFailureAnswers xyz_query_failures(std::string_view tile_name, std::int64_t z);

// Bounding-box tile of {layer}:
//   time-out  408 "Query timeout"          "Timeout generating bbox tile for {layer}"
//   other     500 INTERNAL_ERROR_DETAIL    "Error generating bbox tile for {layer}: {e}"
QueryFailureAnswers bbox_query_failures(std::string_view layer_name);

// Centroid of {layer}:
//   time-out  408 "Centroid calculation timeout"  "Timeout calculating centroid for {layer}"
//   other     500 DATABASE_ERROR_DETAIL           "Error calculating centroid for {layer}: {e}"
QueryFailureAnswers centroid_query_failures(std::string_view layer_name);

// TileJSON description of {layer}:
//   time-out  408 TILEJSON_TIMEOUT_DETAIL  "Timeout describing layer {layer}"
//   other     500 DATABASE_ERROR_DETAIL    "Error describing layer {layer}: {e}"
QueryFailureAnswers tilejson_query_failures(std::string_view layer_name);

}  // namespace kavu::tile_gate::core
