// The module attributes of kavu.plots that its functions read when they run.
//
// Each name is declared here once; a function writes `globals::plt()` and gets
// whatever `kavu.plots.plt` is bound to at that moment, exactly as a
// module-level Python function resolves its globals, so a caller that
// rebinds an attribute changes what the next plan uses.  A misspelt name does
// not compile.
#pragma once

#include "bridge/module_namespace.hpp"

namespace kavu::plots::globals {

using bridge::GlobalOrBuiltin;
using bridge::ModuleGlobal;

// Standard modules and drawing libraries.
inline constexpr ModuleGlobal io{"io"};
inline constexpr ModuleGlobal base64{"base64"};
inline constexpr ModuleGlobal plt{"plt"};
inline constexpr ModuleGlobal patches{"patches"};

// Geometry and projection.
inline constexpr ModuleGlobal Polygon{"Polygon"};
inline constexpr ModuleGlobal shape{"shape"};
inline constexpr ModuleGlobal transform{"transform"};
inline constexpr ModuleGlobal TRANSFORMER{"TRANSFORMER"};
inline constexpr ModuleGlobal DST_CRS{"DST_CRS"};

// The host application's logger.
inline constexpr ModuleGlobal logger{"logger"};

// The module's own functions, called through the module as Python code would.
inline constexpr ModuleGlobal project_geometry{"project_geometry"};
inline constexpr ModuleGlobal get_recommended_scale{"get_recommended_scale"};
inline constexpr ModuleGlobal add_north_arrow{"add_north_arrow"};
inline constexpr ModuleGlobal add_scale_bar{"add_scale_bar"};

// Built-ins that a module global of the same name would shadow.
inline constexpr GlobalOrBuiltin print{"print"};

}  // namespace kavu::plots::globals
