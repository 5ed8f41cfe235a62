#!/usr/bin/env bash
# Serve the kavu host application on a throwaway PostGIS and Redis.
#
#   scripts/serve.sh [--size small|large] [--port PORT] [--no-build]
#                    [--workers N] [--loop uvloop|asyncio] [--http httptools|h11]
#                    [--no-access-log]
#
# On a fresh machine this does the whole set-up: finds CPython 3.8, makes its
# virtual environment with the pinned dependencies, builds and installs kavu
# into it (skip with --no-build), installs PostgreSQL 15 + PostGIS 3 and
# redis-server when missing, starts both on free loopback ports, loads the
# synthetic cadastre (small by default; large: 200 000 plots, 1 000 000
# beacons) and runs the app with uvicorn on 127.0.0.1 (a free port unless
# --port is given). It prints the map's address once every worker has started,
# as the last line of the start-up (the workers' common start-up lines once).
# Serving defaults, each also an environment setting: one worker process per
# core this shell may run on (--workers, KAVU_WORKERS), uvloop's event loop
# (--loop, KAVU_LOOP) and httptools' parser (--http, KAVU_HTTP), the access
# log on (--no-access-log or KAVU_ACCESS_LOG=0 turns it off).
# With httptools, the fast lane's tile hits are answered under uvicorn's
# protocol by kavu's raw lane (KAVU_RAW_LANE=0 turns it off).
# Slow clients: a request head must arrive within KAVU_HEADER_TIMEOUT seconds
# (10), an idle kept-alive connection is closed after KAVU_KEEPALIVE_TIMEOUT
# (5), and an answer its client does not read is dropped after
# KAVU_SEND_TIMEOUT (30) (host/uvicorn_cli.py runs uvicorn with those bounds).
# Database connections: PostgreSQL's max_connections is sized for the workers'
# pools (DB_POOL_SIZE 15 + DB_MAX_OVERFLOW 0 each unless set; see
# dev/services.py connection_plan), and a misfit is warned about once.
# The map page's scripts (npm packages, scripts/web_assets.sh) are installed
# when missing. CORS_ORIGINS defaults to the app's own origin and GZIP_LEVEL
# to 6 (set them, or set them empty, in the environment to change that).
# Tiles are compressed once per worker (kavu.tile_gate's own compression):
# in gzip at GZIP_LEVEL (KAVU_TILE_GZIP_LEVEL) and, while gzip is on, in
# brotli at quality 5 (KAVU_TILE_BROTLI_LEVEL) for clients that accept it,
# from GZIP_MIN_SIZE bytes on (KAVU_TILE_COMPRESS_MIN_SIZE).
# X-Forwarded-For is ignored unless FORWARDED_ALLOW_IPS names the proxies
# whose forwarded client address is to be believed (e.g. the balancer's).
# Metrics: every worker records into KAVU_METRICS_DIR (emptied at start; a
# fresh temporary directory unless set) and any of them answers Prometheus at
# http://127.0.0.1:KAVU_METRICS_PORT/metrics (a free port unless set), with
# the figures of all; KAVU_METRICS=0 turns metrics off (host/metrics_server.py).
# Ctrl-C (or SIGTERM) stops the app and both servers and removes their data.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/venv.sh"

size=small
port=0
build=1
workers="${KAVU_WORKERS:-$(nproc)}"   # nproc counts the cores of this shell's affinity
loop="${KAVU_LOOP:-uvloop}"
http="${KAVU_HTTP:-httptools}"
access_log="${KAVU_ACCESS_LOG:-1}"
keepalive="${KAVU_KEEPALIVE_TIMEOUT:-5}"
while [ $# -gt 0 ]; do
  case "$1" in
    --size) [ $# -ge 2 ] || die "--size needs a value"; size="$2"; shift 2 ;;
    --size=*) size="${1#*=}"; shift ;;
    --port) [ $# -ge 2 ] || die "--port needs a value"; port="$2"; shift 2 ;;
    --port=*) port="${1#*=}"; shift ;;
    --no-build) build=0; shift ;;
    --workers) [ $# -ge 2 ] || die "--workers needs a value"; workers="$2"; shift 2 ;;
    --workers=*) workers="${1#*=}"; shift ;;
    --loop) [ $# -ge 2 ] || die "--loop needs a value"; loop="$2"; shift 2 ;;
    --loop=*) loop="${1#*=}"; shift ;;
    --http) [ $# -ge 2 ] || die "--http needs a value"; http="$2"; shift 2 ;;
    --http=*) http="${1#*=}"; shift ;;
    --no-access-log) access_log=0; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) die "unknown option '$1' (see scripts/serve.sh --help)" ;;
  esac
done
case "$size" in small|large) ;; *) die "--size must be small or large, not '$size'" ;; esac
case "$port" in ''|*[!0-9]*) die "--port must be a number, not '$port'" ;; esac
case "$workers" in ''|0|*[!0-9]*) die "--workers must be a positive number, not '$workers'" ;; esac
case "$loop" in uvloop|asyncio) ;; *) die "--loop must be uvloop or asyncio, not '$loop'" ;; esac
case "$http" in httptools|h11) ;; *) die "--http must be httptools or h11, not '$http'" ;; esac
case "$access_log" in 0) log_flag=--no-access-log ;; *) log_flag=--access-log ;; esac
case "$keepalive" in ''|*[!0-9]*) die "KAVU_KEEPALIVE_TIMEOUT must be a whole number of seconds, not '$keepalive'" ;; esac
for t in "${KAVU_HEADER_TIMEOUT:-10}" "${KAVU_SEND_TIMEOUT:-30}"; do
  case "$t" in ''|*[!0-9.]*) die "KAVU_HEADER_TIMEOUT and KAVU_SEND_TIMEOUT must be seconds, not '$t'" ;; esac
done
gzip_level="${GZIP_LEVEL-6}"
tile_gzip="${KAVU_TILE_GZIP_LEVEL-$gzip_level}"
case "${tile_gzip:-0}" in 0) tile_brotli="${KAVU_TILE_BROTLI_LEVEL-0}" ;; *) tile_brotli="${KAVU_TILE_BROTLI_LEVEL-5}" ;; esac
# uvicorn would trust 127.0.0.1 by default, letting a local client pick its rate-limit bucket.
if [ -n "${FORWARDED_ALLOW_IPS:-}" ]; then
  proxy_flags=(--proxy-headers --forwarded-allow-ips "$FORWARDED_ALLOW_IPS")
else
  proxy_flags=(--no-proxy-headers)
fi

# Unset: the app's own origin ({PORT} is filled in by dev/services.py); set, even empty: as given.
own_origin='http://127.0.0.1:{PORT}'
cors_origins="${CORS_ORIGINS-$own_origin}"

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

"$vpy" "$KAVU_ROOT/dev/services.py" install ||
  die "PostgreSQL/PostGIS or Redis could not be installed (see the message above)"
"$vpy" "$KAVU_ROOT/dev/services.py" stop-all >/dev/null 2>&1 || true  # leftovers of dead runs

metrics_env=()
if [ "${KAVU_METRICS:-1}" != 0 ]; then
  metrics_dir="${KAVU_METRICS_DIR:-$(mktemp -d -t kavu-metrics.XXXXXX)}"
  mkdir -p "$metrics_dir" && rm -f "$metrics_dir"/*.metrics
  metrics_port="${KAVU_METRICS_PORT:-$("$vpy" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}"
  metrics_env=("KAVU_METRICS_DIR=$metrics_dir" "KAVU_METRICS_PORT=$metrics_port")
  echo "==> metrics: http://127.0.0.1:$metrics_port/metrics (every worker's figures; files in $metrics_dir)" >&2
fi

echo "==> starting PostGIS and Redis, loading the $size sample cadastre" >&2
echo "==> uvicorn: $workers worker(s), loop $loop, http $http, ${log_flag#--}," \
  "request head ${KAVU_HEADER_TIMEOUT:-10} s, keep-alive $keepalive s, unread answer ${KAVU_SEND_TIMEOUT:-30} s" >&2
exec "$vpy" "$KAVU_ROOT/dev/services.py" start --sample "$size" --change-feed --app-port "$port" --workers "$workers" \
  --banner "kavu host app: map http://127.0.0.1:{PORT}/  layers http://127.0.0.1:{PORT}/gis/layers/  docs http://127.0.0.1:{PORT}/docs" -- \
  env "KAVU_CHANGE_CONSUMER=${KAVU_CHANGE_CONSUMER-1}" "CORS_ORIGINS=$cors_origins" "GZIP_LEVEL=$gzip_level" \
  "KAVU_TILE_GZIP_LEVEL=$tile_gzip" "KAVU_TILE_BROTLI_LEVEL=$tile_brotli" \
  "KAVU_TILE_COMPRESS_MIN_SIZE=${KAVU_TILE_COMPRESS_MIN_SIZE-${GZIP_MIN_SIZE-500}}" \
  "KAVU_HEADER_TIMEOUT=${KAVU_HEADER_TIMEOUT:-10}" "KAVU_SEND_TIMEOUT=${KAVU_SEND_TIMEOUT:-30}" \
  "${metrics_env[@]}" "$vpy" "$KAVU_ROOT/host/uvicorn_cli.py" app:app --app-dir "$KAVU_ROOT/host" --host 127.0.0.1 --port "{PORT}" \
  --workers "$workers" --loop "$loop" --http "$http" --timeout-keep-alive "$keepalive" \
  "$log_flag" "${proxy_flags[@]}"
