#!/usr/bin/env bash
# Install, remove or look at kavu's change feed on a database:
#
#   scripts/change_feed.sh install [--dsn postgresql://user@host/db]
#   scripts/change_feed.sh remove  [--dsn ...]
#   scripts/change_feed.sh status  [--dsn ...]
#
# The DSN defaults to DATABASE_URL. Runs with KAVU_PYTHON, else the .venv-3.8
# interpreter of this checkout (where scripts/serve.sh or scripts/test.sh
# installed kavu), else python3; kavu.tile_gate must be importable there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="${KAVU_PYTHON:-}"
if [ -z "$py" ]; then
  if [ -x "$root/.venv-3.8/bin/python" ]; then py="$root/.venv-3.8/bin/python"; else py=python3; fi
fi
exec "$py" "$root/dev/change_feed.py" "$@"
