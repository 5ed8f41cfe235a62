#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, checks the
# lint (scripts/lint.sh; KAVU_SKIP_LINT=1 skips it), builds the C++
# core and runs its GoogleTest suites under CTest, then builds and installs the
# kavu package into one virtual environment per interpreter (CPython 3.8, the
# target, and the newest CPython found) and runs the pytest suite in each.
# Extra arguments are passed to pytest (e.g. -k bridge).
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$KAVU_ROOT"

kavu_check_toolchain
if [ ! -f /usr/include/gtest/gtest.h ] && [ "$(id -u)" = "0" ]; then
  echo "==> installing GoogleTest" >&2
  apt-get install -y -q libgtest-dev >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q libgtest-dev >/dev/null; } ||
    die "GoogleTest is missing and could not be installed: apt-get install libgtest-dev"
fi
[ -f /usr/include/gtest/gtest.h ] || die "GoogleTest headers not found: apt-get install libgtest-dev"

# GDAL's ogrinfo for the test that opens a layer's tiles over HTTP, pinned to
# Debian 12's GDAL 3.6; without it that test is skipped, not failed.
GDAL_BIN_VERSION="3.6.2+dfsg-1+b2"
if ! command -v ogrinfo >/dev/null 2>&1 && [ "$(id -u)" = "0" ]; then
  echo "==> installing gdal-bin $GDAL_BIN_VERSION" >&2
  gdal=(apt-get install -y -q --no-install-recommends "gdal-bin=$GDAL_BIN_VERSION")
  "${gdal[@]}" >/dev/null 2>&1 || { apt-get update -q >/dev/null && "${gdal[@]}" >/dev/null; } ||
    echo "gdal-bin $GDAL_BIN_VERSION could not be installed: the GDAL test will be skipped" >&2
fi

# Prometheus (Debian's package) for the test that loads the operator's dashboard
# queries against the host app's metrics; skipped without it.
if ! command -v prometheus >/dev/null 2>&1 && [ "$(id -u)" = "0" ]; then
  echo "==> installing prometheus" >&2
  prom=(apt-get install -y -q --no-install-recommends prometheus)
  "${prom[@]}" >/dev/null 2>&1 || { apt-get update -q >/dev/null && "${prom[@]}" >/dev/null; } ||
    echo "prometheus could not be installed: the dashboard test will be skipped" >&2
fi

py38="$(kavu_find_python38)"
newest="$(kavu_find_newest_python)"
interpreters=("$py38")
[ "$("$newest" -c 'import sys; print(sys.version_info[:2])')" != "$("$py38" -c 'import sys; print(sys.version_info[:2])')" ] && interpreters+=("$newest")

# The map page's npm packages and Chromium (Debian's package) for the browser tests, which
# then fail rather than skip when a part is missing.
bash "$KAVU_ROOT/scripts/web_assets.sh" --browser
export KAVU_REQUIRE_BROWSER=1

# PostgreSQL with PostGIS and Redis: the tests start their own throwaway servers.
"$py38" "$KAVU_ROOT/dev/services.py" install

echo
echo "================ lint: clang-format and ruff ================"
lint_status=0
bash "$KAVU_ROOT/scripts/lint.sh" || lint_status=$?

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

echo
echo "================ C++ core: GoogleTest under CTest ================"
cmake -S "$KAVU_ROOT" -B "$KAVU_ROOT/build/ctest" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DKAVU_BUILD_TESTS=ON >/dev/null
cmake --build "$KAVU_ROOT/build/ctest" -j 2
ctest_status=0
ctest --test-dir "$KAVU_ROOT/build/ctest" --output-on-failure || ctest_status=$?

declare -A pytest_status
for py in "${interpreters[@]}"; do
  ver="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  echo
  echo "================ Python $ver: build, install, pytest ================"
  venv="$(kavu_venv "$py")"
  kavu_install "$venv" probe
  st=0
  (cd "$KAVU_ROOT/tests/python" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@") || st=$?
  pytest_status[$ver]=$st
done

echo
echo "================ summary ================"
failed=0
if [ "${KAVU_SKIP_LINT:-0}" = "1" ]; then
  echo "lint: skipped (KAVU_SKIP_LINT=1)"
else
  echo "lint: $([ $lint_status = 0 ] && echo passed || echo "FAILED ($lint_status)")"
fi
[ $lint_status = 0 ] || failed=1
echo "ctest: $([ $ctest_status = 0 ] && echo passed || echo "FAILED ($ctest_status)")"
[ $ctest_status = 0 ] || failed=1
for ver in "${!pytest_status[@]}"; do
  st=${pytest_status[$ver]}
  echo "pytest on CPython $ver: $([ "$st" = 0 ] && echo passed || echo "FAILED ($st)")"
  [ "$st" = 0 ] || failed=1
done
exit $failed
