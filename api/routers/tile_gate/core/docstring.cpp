/*
 * Reproduces a docstring's run-time text in two passes: the first measures the common indentation
 * of the later lines, the second copies each line without it.
 */
#include "core/docstring.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace kavu::tile_gate::core {

std::string python_docstring(std::string_view source, bool compiler_cleans) {
    if (!compiler_cleans) return std::string(source);

    // The indentation common to the non-blank lines after the first.
    std::size_t margin = std::numeric_limits<std::size_t>::max();
    std::size_t pos = source.find('\n');
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 1;
        const std::size_t text = source.find_first_not_of(' ', start);
        // A line of blanks alone, the last one included, must not lower the margin, or a short
        // blank line would leave the others indented.
        if (text != std::string_view::npos && source[text] != '\n') margin = std::min(margin, text - start);
        pos = source.find('\n', start);
    }
    // With no later non-blank line the margin is 0, so later blank lines keep their blanks instead
    // of losing them all.
    if (margin == std::numeric_limits<std::size_t>::max()) margin = 0;

    std::string out;
    out.reserve(source.size());
    std::size_t line = 0;  // start of the current line
    bool first = true;
    while (line <= source.size()) {
        const std::size_t end = source.find('\n', line);
        std::string_view text =
            source.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
        std::size_t blanks = 0;
        // With margin 4, later lines indented by 4 and 6 come out with 0 and 2 blanks.
        const std::size_t limit = first ? text.size() : std::min(margin, text.size());
        while (blanks < limit && text[blanks] == ' ') ++blanks;
        out.append(text.substr(blanks));
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        line = end + 1;
        first = false;
    }
    return out;
}

}  // namespace kavu::tile_gate::core
