/*
 * Holds the default layer table, joins a layer's columns for SQL and compares a zoom with a
 * layer's minimum.
 */
#include "core/catalogue.hpp"

namespace kavu::tile_gate::core {

const std::vector<Layer>& default_layer_catalogue() {
    // Built once, on the first call, and thread-safely by the language's rule for local statics;
    // callers may keep the returned reference.
    static const std::vector<Layer> catalogue = {
        {"plots",
         R"("GIS"."PLOT")",
         R"("ID")",
         R"("GEOMETRY")",
         {R"("ID")", R"("PLOT_NO")", R"("STATUS")", R"("AREA_SYSTEM")", R"("GENERAL_LU")", R"("CADZONE")",
          R"("DETAIL_LU")", R"("file_no")"},
         8},
        {"beacons",
         R"("GIS"."BEACON")",
         R"("ID")",
         R"("GEOMETRY")",
         {R"("ID")", R"("BEACON_NO")", R"("STATUS")", R"("REMARK")"},
         12},
        {"cadzones",
         R"("GIS"."CadZones")",
         R"("id")",
         R"("geometry")",
         {R"("id")", R"("name")", R"("district_id")"},
         4},
        {"districts", R"("GIS"."Districts")", R"("id")", R"("geometry")", {R"("id")", R"("name")", R"("lga_id")"}, 3},
        {"lgas", R"("GIS"."LGAs")", R"("id")", R"("geometry")", {R"("id")", R"("name")"}, 2},
    };
    return catalogue;
}

std::string property_list(const Layer& layer) {
    std::string out;
    for (std::size_t i = 0; i < layer.properties.size(); ++i) {
        // The separator goes before every column but the first, so an empty list gives an empty
        // string.
        if (i) out += ", ";
        out += layer.properties[i];
    }
    return out;
}

// Comparing as doubles keeps a fractional minimum exact: 8.5 is not listed at zoom 8 but is at 9.
bool listed_at_zoom(double min_zoom, std::int64_t zoom) { return min_zoom <= static_cast<double>(zoom); }

}  // namespace kavu::tile_gate::core
