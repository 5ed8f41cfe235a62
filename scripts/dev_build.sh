#!/usr/bin/env bash
# Fast incremental developer build without pip:
#   scripts/dev_build.sh PYVER BUILD_NAME [TARGET...]
# e.g. scripts/dev_build.sh 3.8 plots plots
# Builds into build/dev-BUILD_NAME-PYVER and lays out an importable package in
# build/dev-BUILD_NAME-PYVER/site/kavu. Use it with
#   PYTHONPATH=build/dev-BUILD_NAME-PYVER/site:host .venv-PYVER/bin/python -m pytest ...
set -euo pipefail
source "$(dirname "$0")/venv.sh"
pyver="$1"; name="$2"; shift 2
venv="$KAVU_ROOT/.venv-$pyver"
[ -x "$venv/bin/python" ] || venv="$(kavu_venv "$(_list_pythons | awk -v v="$pyver" '$1==v{print $2}')")"
bdir="$KAVU_ROOT/build/dev-$name-$pyver"
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S "$KAVU_ROOT" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVU_BUILD_MODULES=ON -DKAVU_BUILD_PROBE=ON \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then cmake --build "$bdir" -j 2; else cmake --build "$bdir" -j 2 --target "${targets[@]}"; fi
mkdir -p "$bdir/site/kavu"
cp "$KAVU_ROOT/python/kavu/__init__.py" "$bdir/site/kavu/"
find "$bdir" -maxdepth 1 -name '*.so' -exec cp {} "$bdir/site/kavu/" \;
echo "$bdir/site"
