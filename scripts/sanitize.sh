#!/usr/bin/env bash
# The bridge and endpoint tests under AddressSanitizer and LeakSanitizer:
#   scripts/sanitize.sh [PYVER] [pytest arguments...]     (PYVER: 3.8 unless given)
#
# Builds kavu.tile_gate and kavu._bridge_probe with -DKAVU_SANITIZE=address
# into build/asan-PYVER, preloads the sanitizer runtime into the (not
# instrumented) interpreter and runs the tests against real PostgreSQL and
# Redis, as scripts/test.sh does: the bridge, the routes and their cache, the
# fast lane and its own Redis connection, composite tiles, TileJSON, prepared
# statements, the database and Redis fault matrices and the drill of backends
# terminated under load. The
# interpreters the tests start (run_python, the uvicorn apps and their
# workers) get the runtime too, with their memory errors checked and their
# leaks left to this one (tests/python/python_child.py).
# Memory errors end the run with a report. At exit LeakSanitizer lists what is
# left unfreed: scripts/lsan.supp leaves out what the loaded libraries keep
# for the life of the process, and of the rest only the leaks whose
# allocation runs through kavu's own sources count (the interpreter frees
# little at exit by design, and the objects in its own arenas are out of the
# leak checker's sight, so much more is listed than leaked). Reports go to
# build/asan-PYVER/reports/ and are summed up at the end. The exit code is
# pytest's, or 86 for a memory error, a leak of kavu or a leak check that
# failed to run (the other leaks do not change it).
# Nothing is suppressed in greenlet: it switches by copying stack slices with
# memcpy, which reads the redzones of any instrumented frame on the slice. Its
# own and the interpreter's frames have none, so a stack-buffer-underflow in
# greenlet's copy_stack_to_heap means a frame of kavu was suspended inside a
# greenlet (SQLAlchemy's greenlet_spawn): a C++ call across a stack switch,
# which is to be removed, not hidden.
# Left out: the tests that count on speed (a burst of 200 requests with every
# cache read under a second; 41, 21, or from two app processes 45 requests
# within one rate-limit second), which the instrumented build is too slow for.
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
cmake --build "$bdir" -j 2 --target tile_gate _bridge_probe
mkdir -p "$bdir/site/kavu"
cp "$KAVU_ROOT/python/kavu/__init__.py" "$bdir/site/kavu/"
find "$bdir" -maxdepth 1 -name '*.so' -exec cp {} "$bdir/site/kavu/" \;

# The C++ runtime is preloaded with it: the interpreter does not link it, and
# the sanitizer's interceptor of C++ throws needs it there from the start.
runtime="$("${CXX:-g++}" -print-file-name=libasan.so) $("${CXX:-g++}" -print-file-name=libstdc++.so.6)"
echo "==> sanitizer runtime $runtime, interpreter $venv/bin/python"
reports="$bdir/reports"
rm -rf "$reports"; mkdir -p "$reports"
cd "$KAVU_ROOT/tests/python"
LD_PRELOAD="$runtime" \
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=86:log_path=$reports/asan" \
LSAN_OPTIONS="suppressions=$KAVU_ROOT/scripts/lsan.supp:print_suppressions=0:exitcode=0" \
PYTHONPATH="$bdir/site" \
  "$venv/bin/python" -c 'import os, sys, pytest
# The runtime is in this process now; the servers and tools the tests start
# (PostgreSQL, Redis, psql) run without it, the interpreters with it.
os.environ["KAVU_SANITIZER_PRELOAD"] = os.environ.pop("LD_PRELOAD")
sys.exit(pytest.main(sys.argv[1:]))' -q -p no:cacheprovider \
    test_bridge.py test_db_transaction.py test_tile_xyz.py test_tile_bbox.py test_layer_discovery.py \
    test_health.py test_invalidation.py test_binary_cache.py test_tile_fast_lane.py test_composite_tiles.py \
    test_tilejson.py test_prepared_statements.py test_faults_database.py test_faults_database_load.py \
    test_faults_redis.py test_tile_compression.py test_cache_fence.py test_area_invalidation.py \
    test_redis_connection.py \
    -k "not two_app_processes and not concurrent_mixed_hits and not in_a_second" \
    "$@" && status=0 || status=$?
# pytest captures the tests' output, so the sanitizer writes its reports to
# files. A memory error is printed whole; of the leaks, those whose allocation
# stack runs through kavu's sources (bridge/, api/, tests/probe/) are kavu's.
ours=0
for report in "$reports"/asan.*; do
  [ -e "$report" ] || continue
  if grep -q "ERROR: AddressSanitizer" "$report"; then
    echo "==> $report"; cat "$report"; status=86
  fi
  # The leak check itself can fail (its tracer thread crashed once on 3.13):
  # then no leak was looked for, which is no pass.
  if grep -q "LeakSanitizer has encountered a fatal error" "$report"; then
    echo "==> the leak check did not run: $report"; cat "$report"; status=86
  fi
  found="$(awk -v root="$KAVU_ROOT" '
    /^(Direct|Indirect) leak of/ { if (keep) print block; block = $0; keep = 0; next }
    /^$/ { if (keep) print block; block = ""; keep = 0; next }
    { block = block "\n" $0
      if (index($0, root "/bridge/") || index($0, root "/api/") || index($0, root "/tests/probe/")) keep = 1 }
    END { if (keep) print block }' "$report")"
  if [ -n "$found" ]; then
    echo "==> leaks through kavu's code in $report"; printf '%b\n' "$found"; ours=1
  fi
  grep -h "^SUMMARY" "$report" || true
done
[ "$ours" = 0 ] || status=86
echo "sanitized run: exit $status"
exit "$status"
