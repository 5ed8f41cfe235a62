#!/usr/bin/env bash
# The bridge and endpoint tests under AddressSanitizer and LeakSanitizer:
#   scripts/sanitize.sh [PYVER] [pytest arguments...]     (PYVER: 3.8 unless given)
#
# Builds kavu.tile_gate and kavu._bridge_probe with -DKAVU_SANITIZE=address
# into build/asan-PYVER, preloads the sanitizer runtime into the (not
# instrumented) interpreter and runs the tests against real PostgreSQL and
# Redis, as scripts/test.sh does. Memory errors abort the run with a report;
# at exit LeakSanitizer reports what is left unfreed, less what
# scripts/lsan.supp names: allocations the interpreter and its libraries keep
# for the life of the process. The exit code is pytest's, or the sanitizer's.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
pyver=3.8
if [ $# -gt 0 ] && [[ "$1" =~ ^3\.[0-9]+$ ]]; then pyver="$1"; shift; fi
venv="$KAVU_ROOT/.venv-$pyver"
[ -x "$venv/bin/python" ] || venv="$(kavu_venv "$(_list_pythons | awk -v v="$pyver" '$1==v{print $2}')")"
bdir="$KAVU_ROOT/build/asan-$pyver"

cmake -S "$KAVU_ROOT" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_SANITIZE=address \
  -DKAVU_BUILD_MODULES=ON -DKAVU_BUILD_PROBE=ON -DPython_EXECUTABLE="$venv/bin/python" \
  -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$bdir" -j 4 --target tile_gate _bridge_probe
mkdir -p "$bdir/site/kavu"
cp "$KAVU_ROOT/python/kavu/__init__.py" "$bdir/site/kavu/"
find "$bdir" -maxdepth 1 -name '*.so' -exec cp {} "$bdir/site/kavu/" \;

runtime="$("${CXX:-g++}" -print-file-name=libasan.so)"
echo "==> sanitizer runtime $runtime, interpreter $venv/bin/python"
cd "$KAVU_ROOT/tests/python"
# The interpreter frees little at exit by design, and its small-object
# allocator hides object memory from the leak checker; what is left to report
# is malloc'ed memory, ours above all.
LD_PRELOAD="$runtime" \
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:exitcode=86" \
LSAN_OPTIONS="suppressions=$KAVU_ROOT/scripts/lsan.supp:print_suppressions=0" \
PYTHONPATH="$bdir/site" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    test_bridge.py test_db_transaction.py test_tile_xyz.py test_tile_bbox.py test_layer_discovery.py \
    test_health.py test_invalidation.py test_binary_cache.py "$@"
