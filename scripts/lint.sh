#!/usr/bin/env bash
# Lint of the whole repository: every C++ file against .clang-format (check
# only, nothing is rewritten) and the Python against the ruff rules in
# pyproject.toml.  Installs what it needs when missing: clang-format 14 from
# the Debian packages (as root) and the ruff pinned in constraints.txt into
# .venv-lint.  Exits non-zero when either check finds something.
#   scripts/lint.sh            check
#   KAVU_SKIP_LINT=1 ...       skip both checks (exit 0), e.g. while a branch
#                              waits for a repository-wide reformat
set -uo pipefail
source "$(dirname "$0")/venv.sh"
cd "$KAVU_ROOT"

if [ "${KAVU_SKIP_LINT:-0}" = "1" ]; then
  echo "lint skipped (KAVU_SKIP_LINT=1)"
  exit 0
fi

# The formatter's major version decides the layout, so it is pinned.
CLANG_FORMAT_MAJOR=14

find_clang_format() {
  local c
  for c in "clang-format-$CLANG_FORMAT_MAJOR" clang-format; do
    command -v "$c" >/dev/null 2>&1 || continue
    if "$c" --version | grep -q "version $CLANG_FORMAT_MAJOR\."; then command -v "$c"; return 0; fi
  done
  return 1
}

clang_format="$(find_clang_format || true)"
if [ -z "$clang_format" ] && [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  echo "==> installing clang-format $CLANG_FORMAT_MAJOR" >&2
  pkg="clang-format-$CLANG_FORMAT_MAJOR"
  apt-get install -y -q "$pkg" >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q "$pkg" >/dev/null; }
  clang_format="$(find_clang_format || true)"
fi
[ -n "$clang_format" ] || die "clang-format $CLANG_FORMAT_MAJOR not found: apt-get install clang-format-$CLANG_FORMAT_MAJOR"

ruff_version="$(sed -n 's/^ruff==\([^ ;]*\).*/\1/p' constraints.txt)"
[ -n "$ruff_version" ] || die "constraints.txt pins no ruff"
ruff="$KAVU_ROOT/.venv-lint/bin/ruff"
if [ "$("$ruff" --version 2>/dev/null)" != "ruff $ruff_version" ]; then
  echo "==> installing ruff $ruff_version into .venv-lint" >&2
  py="$(kavu_find_newest_python)"
  [ -x "$KAVU_ROOT/.venv-lint/bin/python" ] || "$py" -m venv "$KAVU_ROOT/.venv-lint" >&2 ||
    die "could not create .venv-lint with $py"
  "$KAVU_ROOT/.venv-lint/bin/python" -m pip install -q -c constraints.txt "ruff==$ruff_version" >&2 ||
    die "ruff $ruff_version would not install into .venv-lint"
fi

# The repository's own C++ (a checkout lists it; a copy without git is searched).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t cxx < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' | sort -u)
else
  mapfile -t cxx < <(find api bridge tests -name '*.cpp' -o -name '*.hpp' | sort)
fi

status=0
unformatted=0
echo "clang-format $("$clang_format" --version | sed 's/.*version //'): ${#cxx[@]} C++ files"
for f in "${cxx[@]}"; do
  [ -f "$f" ] || continue  # deleted in the work tree
  if ! report="$("$clang_format" --dry-run --Werror --style=file "$f" 2>&1)"; then
    echo "  not formatted: $f ($(grep -c 'error:' <<<"$report") places)"
    unformatted=$((unformatted + 1))
  fi
done
if [ $unformatted -gt 0 ]; then
  echo "clang-format: $unformatted files differ; see one with '$clang_format --dry-run FILE', fix with '$clang_format -i FILE'"
  status=1
fi
# The modules hand Python no pybind11 function (py::cpp_function, .def, py::class_):
# pybind11 keeps per-thread state for each call of one it is inside of, and a
# greenlet switch during such a call (SQLAlchemy's asyncio runs its sync code in
# greenlets) leaves that state out of order, which pybind11 answers with
# std::terminate. The bridge's functions and plain C functions are the callables.
if bound="$(grep -nE 'cpp_function|\.def(_static|_property[a-z_]*)?\(|py::class_<' -- api/*/*/*.cpp api/*/*/*.hpp api/*/*/*/*.cpp api/*/*/*/*.hpp bridge/*.cpp bridge/*.hpp bridge/*/*.hpp 2>/dev/null |
            grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')"; then
  echo "pybind11 functions in the modules (use the bridge's functions or C functions):"
  echo "$bound" | sed 's/^/  /'
  status=1
fi
# No include cycle, and each room of kavu.tile_gate includes only the rooms
# below it (README, "Layout").
python3 "$KAVU_ROOT/scripts/include_graph.py" || status=1
echo "ruff $ruff_version"
"$ruff" check --no-cache --output-format concise || status=1
exit $status
