#!/usr/bin/env bash
# Installs the browser side of the host application when it is missing:
# Node.js and npm (Debian's packages), the npm packages pinned in
# package-lock.json (into node_modules/, install scripts off, no browser
# download) and the files the map page and the API docs load, copied into
# host/static/vendor/, and the glyphs of the map's labels, built from Debian's
# DejaVu Sans (fonts-dejavu-core) by scripts/build_glyphs.mjs into
# host/static/vendor/glyphs/. With --browser also Chromium (Debian's package) for
# the browser tests. Quiet and quick when everything is in place.
#
#   scripts/web_assets.sh [--browser]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/venv.sh"
cd "$KAVU_ROOT"

browser=0
[ "${1:-}" = "--browser" ] && browser=1

apt_install() {  # apt_install WHAT PACKAGE...
  local what="$1"; shift
  [ "$(id -u)" = "0" ] || die "$what is missing: apt-get install $*"
  echo "==> installing $what ($*)" >&2
  apt-get install -y -q "$@" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null && apt-get install -y -q "$@" >/dev/null; } ||
    die "$what is missing and could not be installed: apt-get install $*"
}

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  apt_install "Node.js and npm" nodejs npm
fi
label_font="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
if [ ! -f "$label_font" ]; then
  apt_install "the labels' font" fonts-dejavu-core
fi
if [ "$browser" = 1 ] && ! command -v chromium >/dev/null 2>&1; then
  apt_install "Chromium" chromium
fi

# What the page and the docs load: source in node_modules -> file under host/static/vendor.
vendor_files=(
  "maplibre-gl/dist/maplibre-gl.js            maplibre-gl/maplibre-gl.js"
  "maplibre-gl/dist/maplibre-gl.css           maplibre-gl/maplibre-gl.css"
  "maplibre-gl/LICENSE.txt                    maplibre-gl/LICENSE.txt"
  "swagger-ui-dist/swagger-ui-bundle.js       swagger-ui/swagger-ui-bundle.js"
  "swagger-ui-dist/swagger-ui.css             swagger-ui/swagger-ui.css"
  "swagger-ui-dist/favicon-32x32.png          swagger-ui/favicon-32x32.png"
  "swagger-ui-dist/LICENSE                    swagger-ui/LICENSE"
  "redoc/bundles/redoc.standalone.js          redoc/redoc.standalone.js"
  "redoc/LICENSE                              redoc/LICENSE"
)
want="$(cat package.json package-lock.json "${BASH_SOURCE[0]}" scripts/build_glyphs.mjs "$label_font" | sha1sum | cut -c1-12)"
vendor="host/static/vendor"
[ "$(cat node_modules/.kavu-assets 2>/dev/null)" = "$want" ] &&
  [ "$(cat "$vendor/.kavu-assets" 2>/dev/null)" = "$want" ] && exit 0

echo "==> installing the pinned npm packages (map page, API docs, browser tests)" >&2
PUPPETEER_SKIP_DOWNLOAD=1 PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 SCARF_ANALYTICS=false \
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null ||
  die "npm could not install the packages of package-lock.json (see npm's message above)"
echo "$want" > node_modules/.kavu-assets

rm -rf "$vendor"
for pair in "${vendor_files[@]}"; do
  read -r from to <<<"$pair"
  mkdir -p "$(dirname "$vendor/$to")"
  cp "node_modules/$from" "$vendor/$to"
done
# ReDoc's menu footer shows a logo from its makers' CDN: the one outside request of the docs.
# It becomes an empty inline image, so /redoc needs no outside host.
redoc_logo="https://cdn.redoc.ly/redoc/logo-mini.svg"
grep -q "$redoc_logo" "$vendor/redoc/redoc.standalone.js" ||
  die "redoc.standalone.js no longer names $redoc_logo: check what it loads from outside"
sed -i "s|$redoc_logo|data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E|g" "$vendor/redoc/redoc.standalone.js"
node scripts/build_glyphs.mjs "$label_font" "DejaVu Sans" "$vendor/glyphs" 2>/dev/null ||
  die "the map's glyphs could not be built from $label_font (node scripts/build_glyphs.mjs)"
cp /usr/share/doc/fonts-dejavu-core/copyright "$vendor/glyphs/LICENSE" 2>/dev/null || true
echo "$want" > "$vendor/.kavu-assets"
