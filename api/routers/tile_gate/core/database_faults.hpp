// How long a request may spend on the database, and which database failures
// are which, by the SQLSTATE the server (or the driver) gave them.
//
// A request's statement has its own time-out (the zoom's, the bounding box's,
// the centroid's). Around it the whole interaction -- taking a connection,
// the statement, commit or rollback, close -- gets DB_CLEANUP_MARGIN more;
// past that the connection is terminated (never handed back to the pool) and
// the request's own work on it gets DB_ABANDON_GRACE to wind down. (A hang
// while the pool is still checking a connection out leaves nothing to
// terminate yet: the pool then gives up on it within its own close time-out
// of 2 s.) A cancelled request's statement first gets DB_CANCEL_WAIT to stop
// the ordinary way before its connection is terminated.
#pragma once

#include <optional>
#include <string_view>

namespace kavu::tile_gate::core {

inline constexpr double DB_CLEANUP_MARGIN = 2.0;  // seconds beyond the statement's time-out
inline constexpr double DB_ABANDON_GRACE = 3.0;   // seconds for work on a terminated connection to end
inline constexpr double DB_CANCEL_WAIT = 0.5;     // seconds for a cancelled statement to stop by itself

// A read whose connection died before its transaction ended is run once more
// on a fresh connection, within what is left of the same time-out. (Only
// reads go this way: running one again changes nothing.)
inline constexpr int DB_READ_ATTEMPTS = 2;

// True for the SQLSTATEs of a connection that is gone: class 08 (connection
// exception) and the server ending the session (57P01 admin shutdown, 57P02
// crash shutdown, 57P03 cannot connect now).
bool is_connection_loss_sqlstate(std::string_view sqlstate);

// A Python exception class, by its module and its qualified name.
struct ErrorClass {
    std::string_view module;
    std::string_view name;
};

// The driver's refusals to work on a connection that it can no longer use.
// asyncpg raises exactly these classes (never their subclasses, DataError and
// the like, which are about the arguments) when the connection is closed or
// its protocol is out of step: the server's FATAL message that ends a session
// arrives a moment before the socket's end, and an operation begun in
// between meets "cannot switch to state ...; another operation ... is in
// progress". They carry no SQLSTATE; the connection is as good as lost.
inline constexpr ErrorClass DRIVER_CONNECTION_REFUSALS[] = {
    {"asyncpg.exceptions._base", "InterfaceError"},
    {"asyncpg.exceptions._base", "InternalClientError"},
    {"asyncpg.exceptions._base", "ProtocolError"},
};

// SQLAlchemy's pool, when the connection it took and a fresh one both failed
// the checks at checkout, gives up with this error and text.
inline constexpr ErrorClass POOL_CHECKOUT_GAVE_UP = {"sqlalchemy.exc", "InvalidRequestError"};
inline constexpr std::string_view POOL_CHECKOUT_GAVE_UP_TEXT = "This connection is closed";

// True for an error of one of the DRIVER_CONNECTION_REFUSALS classes.
bool is_driver_connection_refusal(const ErrorClass& error);

// True when the server refused the reprojection because of the coordinates
// or the projection itself: class 22 (data exception) and XX000, the
// internal error that PostGIS raises for a projection it cannot make. Any
// other state (or none: the connection, the driver, a time-out) is a failure
// of the database, not of the transformation.
bool is_transformation_failure_sqlstate(std::optional<std::string_view> sqlstate);

}  // namespace kavu::tile_gate::core
