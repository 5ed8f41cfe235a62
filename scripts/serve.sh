#!/usr/bin/env bash
# Serve the kavu host application on a throwaway PostGIS and Redis.
#
#   scripts/serve.sh [--size small|large] [--port PORT] [--no-build]
#
# On a fresh machine this does the whole set-up: finds CPython 3.8, makes its
# virtual environment with the pinned dependencies, builds and installs kavu
# into it (skip with --no-build), installs PostgreSQL 15 + PostGIS 3 and
# redis-server when missing, starts both on free loopback ports, loads the
# synthetic cadastre (small by default; large: 200 000 plots, 1 000 000
# beacons) and runs the app with uvicorn on 127.0.0.1 (a free port unless
# --port is given). It prints the map's address once the app answers.
# The map page's scripts (npm packages, scripts/web_assets.sh) are installed
# when missing. CORS_ORIGINS defaults to the app's own origin (set it, or set
# it empty, in the environment to change that).
# Ctrl-C (or SIGTERM) stops the app and both servers and removes their data.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/venv.sh"

size=small
port=0
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --size) [ $# -ge 2 ] || die "--size needs a value"; size="$2"; shift 2 ;;
    --size=*) size="${1#*=}"; shift ;;
    --port) [ $# -ge 2 ] || die "--port needs a value"; port="$2"; shift 2 ;;
    --port=*) port="${1#*=}"; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option '$1' (see scripts/serve.sh --help)" ;;
  esac
done
case "$size" in small|large) ;; *) die "--size must be small or large, not '$size'" ;; esac
case "$port" in ''|*[!0-9]*) die "--port must be a number, not '$port'" ;; esac

py="$(kavu_find_python38)"
if [ "$build" = 1 ]; then
  kavu_check_toolchain
  venv="$(kavu_venv "$py")"
  kavu_install "$venv"
else
  venv="$(kavu_venv "$py")"
fi
vpy="$venv/bin/python"

bash "$KAVU_ROOT/scripts/web_assets.sh" ||
  echo "*** the map page's scripts could not be installed: /gis serves, the map at / will not draw" >&2

"$vpy" "$KAVU_ROOT/scripts/services.py" install ||
  die "PostgreSQL/PostGIS or Redis could not be installed (see the message above)"
"$vpy" "$KAVU_ROOT/scripts/services.py" stop-all >/dev/null 2>&1 || true  # leftovers of dead runs

echo "==> starting PostGIS and Redis, loading the $size sample cadastre" >&2
exec "$vpy" "$KAVU_ROOT/scripts/services.py" start --sample "$size" --app-port "$port" \
  --banner "kavu host app: map http://127.0.0.1:{PORT}/  layers http://127.0.0.1:{PORT}/gis/layers/  docs http://127.0.0.1:{PORT}/docs" -- \
  env "CORS_ORIGINS=${CORS_ORIGINS-http://127.0.0.1:{PORT}}" \
  "$vpy" -m uvicorn app:app --app-dir "$KAVU_ROOT/host" --host 127.0.0.1 --port "{PORT}"
