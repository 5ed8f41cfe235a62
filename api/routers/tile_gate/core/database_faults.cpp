/*
 * Sorts database failures by comparing an SQLSTATE or an exception's class names with fixed lists;
 * nothing is stored, and whatever matches no list gives false.
 */
#include "core/database_faults.hpp"

#include <array>

namespace kavu::tile_gate::core {

namespace {

constexpr std::array<std::string_view, 3> SESSION_ENDED = {"57P01", "57P02", "57P03"};

bool in_class(std::string_view sqlstate, std::string_view cls) {
    // The length test keeps a truncated or longer text out of the class: "08006" is in class "08",
    // a bare "08" is not.
    return sqlstate.size() == 5 && sqlstate.substr(0, 2) == cls;
}

}  // namespace

bool is_connection_loss_sqlstate(std::string_view sqlstate) {
    if (in_class(sqlstate, "08")) return true;
    for (std::string_view ended : SESSION_ENDED)
        if (sqlstate == ended) return true;
    return false;
}

bool is_driver_connection_refusal(const ErrorClass& error) {
    for (const ErrorClass& refusal : DRIVER_CONNECTION_REFUSALS)
        if (error.module == refusal.module && error.name == refusal.name) return true;
    return false;
}

bool is_transformation_failure_sqlstate(std::optional<std::string_view> sqlstate) {
    return sqlstate && (in_class(*sqlstate, "22") || *sqlstate == "XX000");
}

}  // namespace kavu::tile_gate::core
