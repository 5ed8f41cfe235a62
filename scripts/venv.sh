# Shared set-up: sourced by test.sh, serve.sh and the benchmarks.
# Finds the interpreters, makes one virtual environment per interpreter under
# .venv-X.Y and installs the pinned dependencies into it.
set -euo pipefail

KAVU_ROOT="${KAVU_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export KAVU_ROOT

die() { printf '\n*** kavu set-up: %s\n\n' "$*" >&2; exit 1; }

# Every CPython the machine has, found through pyenv and the PATH, one per minor version.
_list_pythons() {
  local cands=()
  if command -v pyenv >/dev/null 2>&1; then
    local root; root="$(pyenv root)"
    for d in "$root"/versions/3.*; do [ -x "$d/bin/python3" ] && cands+=("$d/bin/python3"); done
  fi
  for n in python3.8 python3.9 python3.10 python3.11 python3.12 python3.13 python3.14 python3; do
    command -v "$n" >/dev/null 2>&1 && cands+=("$(command -v "$n")")
  done
  local seen=" " c v
  for c in "${cands[@]}"; do
    v="$("$c" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" || continue
    case "$seen" in *" $v "*) continue ;; esac
    seen="$seen$v "
    printf '%s %s\n' "$v" "$c"
  done | sort -t. -k1,1n -k2,2n
}

# kavu_python38: the target interpreter. Without 3.8 this says so loudly and
# names the oldest interpreter found; the caller decides (see KAVU_ALLOW_NO_PY38).
kavu_find_python38() {
  local line
  line="$(_list_pythons | awk '$1=="3.8"{print; exit}')"
  if [ -n "$line" ]; then echo "${line#* }"; return 0; fi
  local oldest; oldest="$(_list_pythons | awk '$1 ~ /^3\./ {print; exit}')"
  [ -n "$oldest" ] || die "no CPython 3 found. Install CPython 3.8 with its headers (e.g. 'pyenv install 3.8')."
  {
    echo "################################################################"
    echo "## CPython 3.8 (the target interpreter) was NOT found."
    echo "## Install it with 'pyenv install 3.8' (headers included)."
    echo "## Using the oldest CPython found instead: ${oldest}"
    echo "################################################################"
  } >&2
  [ "${KAVU_ALLOW_NO_PY38:-1}" = "1" ] || die "CPython 3.8 required (KAVU_ALLOW_NO_PY38=0)"
  echo "${oldest#* }"
}

kavu_find_newest_python() { _list_pythons | tail -n 1 | cut -d' ' -f2; }

# The C libraries the tile module links (tile answers in gzip and brotli,
# found by an xxHash digest), as Debian names their headers' packages.
KAVU_LIBRARY_PACKAGES=(zlib1g-dev libbrotli-dev libxxhash-dev)
KAVU_LIBRARY_HEADERS=(/usr/include/zlib.h /usr/include/brotli/encode.h /usr/include/xxhash.h)

kavu_check_toolchain() {
  command -v g++ >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1 ||
    die "no C++20 compiler found. Install one: apt-get install g++"
  command -v cmake >/dev/null 2>&1 || die "cmake not found. Install it: apt-get install cmake"
  local missing=() i
  for i in "${!KAVU_LIBRARY_HEADERS[@]}"; do
    [ -f "${KAVU_LIBRARY_HEADERS[$i]}" ] || missing+=("${KAVU_LIBRARY_PACKAGES[$i]}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
    echo "==> installing ${missing[*]}" >&2
    apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 ||
      { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; } ||
      die "${missing[*]} could not be installed: apt-get install ${missing[*]}"
  else
    die "the headers of ${missing[*]} are missing: apt-get install ${missing[*]}"
  fi
}

# kavu_venv PYTHON -> prints the venv directory; creates it and installs the
# pinned dependencies (constraints.txt) when it is missing or out of date.
kavu_venv() {
  local py="$1" v dir stamp want
  v="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  dir="$KAVU_ROOT/.venv-$v"
  stamp="$dir/.kavu-deps"
  want="$(cat "$KAVU_ROOT/constraints.txt" "$KAVU_ROOT/pyproject.toml" "$KAVU_ROOT/scripts/requirements.py" | sha1sum | cut -c1-12)"
  if [ ! -x "$dir/bin/python" ]; then
    "$py" -m venv "$dir" >&2 || die "could not create a virtual environment with $py (is its venv module installed?)"
  fi
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "==> installing pinned dependencies into $dir" >&2
    "$dir/bin/python" -m pip install -q --upgrade pip >&2 || true
    # What pyproject.toml names (build, runtime, test and serving), at the
    # versions constraints.txt pins for this interpreter.
    local requirements
    requirements="$("$dir/bin/python" "$KAVU_ROOT/scripts/requirements.py" test serve tracing)" ||
      die "pyproject.toml and constraints.txt disagree (see above)"
    local IFS=$'\n'
    # shellcheck disable=SC2086  # one requirement a line
    "$dir/bin/python" -m pip install -q -c "$KAVU_ROOT/constraints.txt" $requirements >&2 ||
      die "a pinned package would not install into $dir (see pip's message above; check constraints.txt and the network)"
    echo "$want" > "$stamp"
  fi
  echo "$dir"
}

# kavu_install VENV [probe]: builds and installs the package into VENV.
kavu_install() {
  local venv="$1" probe="${2:-}"
  local args=(-C "build-dir=$KAVU_ROOT/build/wheel-{wheel_tag}")
  [ "$probe" = "probe" ] && args+=(-C cmake.define.KAVU_BUILD_PROBE=ON)
  echo "==> building kavu into $venv" >&2
  "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall "${args[@]}" "$KAVU_ROOT" >&2 ||
    die "building the kavu package failed with $venv/bin/python (see the compiler output above)"
}
