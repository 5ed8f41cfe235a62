// Docstrings of the module's functions as each interpreter shows them.
#pragma once

#include <string>
#include <string_view>

namespace kavu::tile_gate::core {

// The __doc__ that a docstring written as `source` (its text between the
// triple quotes) has at run time.  Up to CPython 3.12 that is the source text
// unchanged.  From 3.13 on the compiler cleans it: leading blanks of the first
// line are removed, and from every later line the indentation common to the
// later non-blank lines (lines holding only blanks do not count), at most that
// many blanks from blank lines; leading and trailing line breaks stay.
// `source` is indented with spaces only.
std::string python_docstring(std::string_view source, bool compiler_cleans);

}  // namespace kavu::tile_gate::core
