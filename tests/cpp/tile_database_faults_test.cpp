// Which database failures lose the connection (and may be read again) and
// which are the reprojection's own refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/database_faults.hpp"

namespace kavu::tile_gate::core {
namespace {

struct StateCase {
    std::optional<std::string_view> sqlstate;
    bool connection_lost;
    bool transformation_failed;
};

class DatabaseFailureKinds : public ::testing::TestWithParam<StateCase> {};

TEST_P(DatabaseFailureKinds, ByState) {
    const StateCase& c = GetParam();
    if (c.sqlstate) EXPECT_EQ(is_connection_loss_sqlstate(*c.sqlstate), c.connection_lost) << *c.sqlstate;
    EXPECT_EQ(is_transformation_failure_sqlstate(c.sqlstate), c.transformation_failed) << c.sqlstate.value_or("(none)");
}

INSTANTIATE_TEST_SUITE_P(
    States, DatabaseFailureKinds,
    ::testing::Values(StateCase{std::nullopt, false, false},  // the driver or a time-out: no answer from the server
                      StateCase{"08006", true, false},        // connection failure
                      StateCase{"08003", true, false},        // connection does not exist
                      StateCase{"57P01", true, false},        // pg_terminate_backend, fast shutdown
                      StateCase{"57P02", true, false},        // crash of another backend
                      StateCase{"57P03", true, false},        // the server is starting or stopping
                      StateCase{"57014", false, false},       // statement cancelled: the connection lives on
                      StateCase{"53300", false, false},       // too many connections
                      StateCase{"55P03", false, false},       // lock not available
                      StateCase{"40P01", false, false},       // deadlock
                      StateCase{"42P01", false, false},       // the statement's relation is missing
                      StateCase{"XX000", false, true},        // PostGIS: the projection cannot be made
                      StateCase{"22023", false, true},        // invalid parameter value
                      StateCase{"22P02", false, true},        // invalid text representation
                      StateCase{"XX001", false, false},       // data corrupted: the server's trouble
                      StateCase{"08", false, false},          // not a state
                      StateCase{"0800600", false, false}));   // nor this

struct RefusalCase {
    ErrorClass error;
    bool refusal;
};

class DriverRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DriverRefusals, ByExactClass) {
    const RefusalCase& c = GetParam();
    EXPECT_EQ(is_driver_connection_refusal(c.error), c.refusal) << c.error.module << "." << c.error.name;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, DriverRefusals,
    ::testing::Values(RefusalCase{{"asyncpg.exceptions._base", "InterfaceError"}, true},       // connection is closed
                      RefusalCase{{"asyncpg.exceptions._base", "InternalClientError"}, true},  // cannot switch to state
                      RefusalCase{{"asyncpg.exceptions._base", "ProtocolError"}, true},
                      RefusalCase{{"asyncpg.exceptions._base", "DataError"}, false},  // an argument it cannot encode
                      RefusalCase{{"asyncpg.exceptions._base", "OutdatedSchemaCacheError"}, false},
                      RefusalCase{{"asyncpg.exceptions", "ConnectionDoesNotExistError"}, false},  // has its SQLSTATE
                      RefusalCase{{"sqlalchemy.exc", "InterfaceError"}, false},  // the wrapper, not the driver's
                      RefusalCase{{"builtins", "ConnectionResetError"}, false}));

}  // namespace
}  // namespace kavu::tile_gate::core
