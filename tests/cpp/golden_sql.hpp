// The expected SQL texts, one a file under tests/golden/sql (CMake passes the
// folder as KAVU_GOLDEN_SQL_DIR); the pytest suites read the same files.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kavu::tile_gate::core {

inline std::string golden_sql(const std::string& name) {
    std::ifstream in(std::string(KAVU_GOLDEN_SQL_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("no golden SQL file " + name + " in " KAVU_GOLDEN_SQL_DIR);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kavu::tile_gate::core
