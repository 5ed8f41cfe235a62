"""The map page in a real browser: headless Chromium (Debian's package) driven by puppeteer-core.

Two host apps are served by uvicorn on the test PostGIS and Redis (sample data), on two loopback
ports: "api", whose CORS_ORIGINS names the origin of "other", and "other", which names none.
tests/browser/map_driver.mjs loads a page at 1920x1080, walks it through the steps and reports
what the console said, every answer's status and what the map drew; the tests judge the report.
Screenshots go to out/screens/ (map-*.png; map-large-z12.png to -z14.png of the large sample).

The thinning notice and the even texture need denser data than the small sample: one module
fixture loads the large sample into a second database of the test PostGIS and serves it on a
third app (Redis database 1, so that its tiles never meet the small sample's), looked at in a
2560 x 1440 window at zooms 12 to 14.

Without node, Chromium or the npm packages (scripts/web_assets.sh --browser installs them) the
tests skip, unless KAVU_REQUIRE_BROWSER=1 (scripts/test.sh sets it) makes that a failure.
"""
import json
import os
import re
import shutil
import subprocess
from urllib.parse import urlsplit

import pytest

import web

pytest.importorskip("kavu.tile_gate")

from app_server import AppServer  # noqa: E402
import sample_data  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(ROOT, "tests", "browser", "map_driver.mjs")
SCREENS = os.path.join(ROOT, "out", "screens")
PLAN_PIXELS = (2244, 1889)   # the default page, 190 x 160 mm at 300 dpi
SEARCHED_PLOT = sample_data.known_plot_numbers("small")[-1]   # the corner plot, away from the first view
MISSING_PLOT = "no-such-plot"   # the search's 404: the one error answer a walk expects
TEXTURE_ZOOMS = [12, 13, 14]
TEXTURE_CELL = 96               # px of a cell of the screen grid
TEXTURE_LOW, TEXTURE_HIGH = 0.5, 2.0   # every cell's painted share between these multiples of the median's
TILE_PATH = re.compile(r"/gis/(?P<layer>[a-z,]+)/(?P<z>\d+)/(?P<x>\d+)/(?P<y>\d+)\.pbf$")


def _chromium():
    for c in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
        if c and os.access(c, os.X_OK):
            return c
    return None


def _missing_browser_parts():
    missing = []
    if not shutil.which("node"):
        missing.append("node")
    if not _chromium():
        missing.append("chromium")
    if not os.path.isdir(os.path.join(ROOT, "node_modules", "puppeteer-core")):
        missing.append("puppeteer-core")
    missing += web.missing_vendor_files()
    return missing


@pytest.fixture(scope="module")
def browser_parts():
    missing = _missing_browser_parts()
    if missing:
        msg = "browser test parts missing (%s): run scripts/web_assets.sh --browser" % ", ".join(missing)
        if os.environ.get("KAVU_REQUIRE_BROWSER") == "1":
            pytest.fail(msg)
        pytest.skip(msg)
    return _chromium()


@pytest.fixture(scope="module")
def apps(tmp_path_factory, browser_parts):
    log_dir = str(tmp_path_factory.mktemp("uvicorn"))
    python_path = os.pathsep.join([os.path.join(ROOT, "host")] + [
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    base = dict(os.environ, PYTHONPATH=python_path, GZIP_LEVEL="6")   # as scripts/serve.sh runs it
    base.pop("CORS_ORIGINS", None)
    other = AppServer(dict(base), log_dir)
    api = AppServer(dict(base, CORS_ORIGINS="http://127.0.0.1:%d" % other.port), log_dir)
    started = []
    try:
        for s in (api, other):
            started.append(s.start())
        yield {"api": "http://127.0.0.1:%d/" % api.port, "other": "http://127.0.0.1:%d/" % other.port}
    finally:
        for s in started:
            s.stop()


def drive(chromium, url, prefix, full, selector=None, **more):
    os.makedirs(SCREENS, exist_ok=True)
    cfg = dict({"url": url, "chromium": chromium, "screens": SCREENS, "prefix": prefix, "full": full,
                "selector": selector, "search": SEARCHED_PLOT}, **more)
    env = dict(os.environ, PUPPETEER_SKIP_DOWNLOAD="1")
    done = subprocess.run(["node", DRIVER, json.dumps(cfg)], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert "driver_error" not in report, report["driver_error"]
    return report


@pytest.fixture(scope="module")
def same_origin(apps, browser_parts):
    """The full walk through the page served by the app it maps."""
    return drive(browser_parts, apps["api"], "map-", full=True)


@pytest.fixture(scope="module")
def per_layer(apps, browser_parts):
    """The same walk with a source per layer (from TileJSON): five times the tile requests."""
    return drive(browser_parts, apps["api"] + "?tiles=layers", "map-layers-", full=True)


def tile_answers(report):
    out = []
    for a in report["answers"]:
        m = TILE_PATH.search(urlsplit(a["url"]).path)
        if m:
            out.append(dict(a, layer=m.group("layer"), z=int(m.group("z"))))
    return out


def _expected(url):
    return urlsplit(url).path == "/map/plot/" + MISSING_PLOT


def console_errors(report):
    return [m for m in report["console"] if m["type"] in ("error", "assert") and not _expected(m["url"])]


# ---- the page on its own origin ----------------------------------------------------


def test_page_loads_from_the_app_alone_without_console_errors(same_origin):
    r = same_origin
    assert r["steps"]["ready"] is True, r["steps"]["status"]
    assert console_errors(r) == [] and r["page_errors"] == []
    assert r["idle_timeouts"] == 0               # every step settled
    assert r["failed_requests"] == []          # nothing outside the loopback app was needed
    fetched = [urlsplit(a["url"]) for a in r["answers"]]
    assert len({u.netloc for u in fetched if u.scheme not in ("data", "blob")}) == 1
    assert [a for a in r["answers"] if a["status"] >= 400 and not _expected(a["url"])] == []
    assert r["steps"]["status"]["error"] is False


def test_plots_and_beacons_are_rendered_at_zoom_17(same_origin):
    z17 = same_origin["steps"]["zoom17"]
    assert round(z17["zoom"]) == 17
    assert z17["count"]["plots"] > 0 and z17["count"]["beacons"] > 0
    # the areas that hold them are drawn beneath
    assert z17["count"]["cadzones"] > 0 and z17["count"]["lgas"] > 0


def test_switching_a_layer_off_removes_it_and_on_brings_it_back(same_origin):
    off, on = same_origin["steps"]["beacons_off"], same_origin["steps"]["beacons_on"]
    assert off["count"]["beacons"] == 0 and off["count"]["plots"] > 0
    assert on["count"]["beacons"] > 0 and on["count"]["plots"] == off["count"]["plots"]


def test_hovered_plot_is_highlighted(same_origin):
    assert same_origin["steps"]["plot_point"] is not None
    assert same_origin["steps"]["hover"] == {"hover": True}


def test_click_on_a_plot_opens_its_popup_and_the_survey_plan(same_origin):
    steps = same_origin["steps"]
    plot_no = steps["plot_point"]["plot_no"]
    popup = steps["popup"]
    assert popup["text"].startswith("Plot %s" % plot_no) and popup["link"] == "Survey plan"
    assert urlsplit(popup["href"]).path == "/plans/%s" % plot_no
    # the print sheet, as PDF and as PNG
    assert [(s["text"], urlsplit(s["href"]).path) for s in popup["sheets"]] == [
        ("PDF", "/plans/%s.pdf" % plot_no), ("PNG", "/plans/%s.sheet.png" % plot_no)]
    assert steps["sheet"] == {"status": 200, "type": "application/pdf", "head": "%PDF-"}
    plan = steps["plan"]
    assert plan["panel_hidden"] is False
    assert (plan["width"], plan["height"]) == PLAN_PIXELS


def test_the_plan_opens_at_full_size_fits_the_panel_on_request_and_the_panel_widens(same_origin):
    steps = same_origin["steps"]
    opened, fitted, widened = steps["plan"], steps["plan_fitted"], steps["plan_widened"]
    assert opened["shown_width"] == PLAN_PIXELS[0] > opened["panel_width"]   # full size, scrolled
    assert fitted["shown_width"] <= fitted["panel_width"] < PLAN_PIXELS[0]
    assert widened["panel_width"] == pytest.approx(fitted["panel_width"] + 300, abs=4)   # dragged 300 px
    assert widened["shown_width"] > fitted["shown_width"]                       # the fitted plan follows


def test_plot_numbers_are_drawn_from_zoom_17(same_origin):
    steps = same_origin["steps"]
    z18 = steps["labels_z18"]
    # most plots in view carry their number (the rest are cut by the screen edge or collide)
    assert z18["plots"] > 0 and z18["labels"] >= 0.6 * z18["plots"], z18
    assert all(t.isdigit() for t in z18["texts"])
    assert steps["labels_z16"] == 0
    glyphs = [a for a in same_origin["answers"] if "/static/vendor/glyphs/" in a["url"]]
    assert glyphs and {a["status"] for a in glyphs} == {200}
    assert {urlsplit(a["url"]).path for a in glyphs} == {"/static/vendor/glyphs/DejaVu%20Sans/0-255.pbf"}


def test_the_search_flies_to_the_plot_and_opens_its_popup(same_origin):
    found = same_origin["steps"]["search"]
    assert found["lookups"] == [200]
    assert found["popup"].startswith("Plot %s\n" % SEARCHED_PLOT) and found["has_plan_link"]
    assert round(found["zoom"]) == 18 and found["plot_at_centre"] == [SEARCHED_PLOT]
    assert found["label_drawn"] == 1 and found["status"] == "Plot %s" % SEARCHED_PLOT
    assert same_origin["steps"]["search_missing"] == "No plot numbered %s" % MISSING_PLOT


def test_the_map_names_its_data_and_renderer(same_origin):
    assert same_origin["steps"]["attribution"] == "Cadastre: kavu land administration | MapLibre"


def test_the_small_sample_is_not_thinned_and_the_legend_says_nothing(same_origin):
    assert set(same_origin["steps"]["notices_z17"].values()) == {""}


@pytest.mark.parametrize("walk, more_than_the_limit", [("same_origin", False), ("per_layer", True)])
def test_a_view_at_1920x1080_stays_within_the_rate_limit(request, walk, more_than_the_limit):
    report = request.getfixturevalue(walk)
    assert report["steps"]["ready"] is True and console_errors(report) == []
    tiles = tile_answers(report)
    statuses = sorted({a["status"] for a in tiles})
    print("%s: %d tile requests in the walk, statuses %s" % (walk, len(tiles), statuses))
    if more_than_the_limit:
        assert len(tiles) > 40          # more than one second's allowance was asked for
    assert statuses and set(statuses) <= {200, 204}


@pytest.mark.parametrize("zoom, absent, present", [
    (10, ["beacons"], ["plots", "cadzones", "districts", "lgas"]),
    (7, ["beacons", "plots"], ["cadzones", "districts", "lgas"]),
])
def test_layers_are_drawn_from_their_minimum_zoom_on(same_origin, zoom, absent, present):
    count = same_origin["steps"]["below_min_zoom"][str(zoom)]["count"]
    assert [n for n in absent if count[n] != 0] == []
    assert [n for n in present if not count[n]] == []


def test_no_layer_is_asked_for_below_its_minimum_zoom(same_origin):
    from kavu import tile_gate
    min_zoom = {n: c["min_zoom"] for n, c in tile_gate.LAYER_CONFIG.items()}
    asked = tile_answers(same_origin)
    early = [a for a in asked if all(a["z"] < min_zoom[n] for n in a["layer"].split(","))]
    # the one exception: the page's question whether composite tiles are served, at zoom 1
    assert [(a["z"], a["status"]) for a in early] == [(1, 204)]


# ---- the large sample: thinning and texture at zooms 12 to 14 ----------------------


@pytest.fixture(scope="module")
def large_app(pg, tmp_path_factory, browser_parts):
    pg.psql('DROP DATABASE IF EXISTS "kavu_large"', database="postgres")
    pg.psql('CREATE DATABASE "kavu_large"', database="postgres")
    dsn = "postgresql://%s@%s:%d/kavu_large" % (pg.user, pg.host, pg.port)
    sample_data.load(dsn, "large", quiet=True)
    python_path = os.pathsep.join([os.path.join(ROOT, "host")] + [
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    env = dict(os.environ, PYTHONPATH=python_path, GZIP_LEVEL="6", REDIS_DB="1", KAVU_PG_DSN=dsn,
               DATABASE_URL="postgresql+asyncpg://%s@%s:%d/kavu_large" % (pg.user, pg.host, pg.port))
    env.pop("CORS_ORIGINS", None)
    server = AppServer(env, str(tmp_path_factory.mktemp("uvicorn-large"))).start()
    try:
        yield "http://127.0.0.1:%d/" % server.port
    finally:
        server.stop()
        pg.psql('DROP DATABASE IF EXISTS "kavu_large"', database="postgres", check=False)


@pytest.mark.parametrize("z, source", [(12, "layers"), (13, "layers"), (14, "composite")])
def test_view_counts_of_the_large_sample_tell_thinned_tiles_exactly(large_app, pg, z, source):
    """Estimates stand in for a tile's count only well above its cap: which tiles are thinned,
    and what they show, is what the database counts; the total is within 5 % of it."""
    import asyncio

    import asyncpg
    import map_routes
    from kavu import tile_gate

    w, s, e, n = sample_data.extent_lonlat("large")
    r = httpx_get(large_app + "map/view-counts", {"z": z, "west": w, "south": s, "east": e, "north": n,
                                                  "source": source})
    layers = r["data"]["layers"]
    tiles = map_routes.tiles_covering(z, w, s, e, n)

    async def direct(name):
        config = tile_gate.LAYER_CONFIG[name]
        conn = await asyncpg.connect("postgresql://%s@%s:%d/kavu_large" % (pg.user, pg.host, pg.port))
        try:
            sql = "SELECT count(*) FROM %s WHERE %s && ST_MakeEnvelope($1, $2, $3, $4, 3857)" % (
                config["table"], config["geom_col"])
            return [await conn.fetchval(sql, *[map_routes.tile_envelope(z, x, y)[k]
                                               for k in ("minx", "miny", "maxx", "maxy")]) for x, y in tiles]
        finally:
            await conn.close()

    for name in ("plots", "beacons"):
        counts = asyncio.run(direct(name))
        got = layers[name]
        assert got["cap"] == map_routes.feature_cap(tile_gate, name, z, composite=source == "composite")
        assert got["thinned_tiles"] == sum(c > got["cap"] for c in counts) > 0
        assert got["shown"] == sum(min(c, got["cap"]) for c in counts)
        assert got["in_tiles"] == pytest.approx(sum(counts), rel=0.05)


def httpx_get(url, params):
    import httpx
    r = httpx.get(url, params=params, timeout=60)
    assert r.status_code == 200, r.text
    return r.json()


@pytest.fixture(scope="module")
def large_views(large_app, browser_parts):
    lon, lat = sample_data.center_lonlat("large")
    report = drive(browser_parts, large_app, "map-large-", full=False, viewport=[2560, 1440],
                   views=TEXTURE_ZOOMS, center=[lon, lat], extent=list(sample_data.extent_lonlat("large")),
                   cell=TEXTURE_CELL)
    for v in report["steps"]["views"]:
        print("large sample z%d at 2560x1440: settled in %.1f s, %d tile requests"
              % (v["zoom"], v["settle_s"], v["tiles"]))
    return report


@pytest.fixture(scope="module")
def large_views_per_layer(large_app, browser_parts):
    """One view with a source per layer: five requests per tile position, under one budget."""
    lon, lat = sample_data.center_lonlat("large")
    return drive(browser_parts, large_app + "?tiles=layers", "map-large-layers-", full=False,
                 viewport=[2560, 1440], views=[14], center=[lon, lat],
                 extent=list(sample_data.extent_lonlat("large")), cell=TEXTURE_CELL)


@pytest.mark.parametrize("walk, zoom", [("large_views", z) for z in TEXTURE_ZOOMS] + [("large_views_per_layer", 14)])
def test_each_view_of_the_large_sample_has_no_429_and_no_console_error(request, walk, zoom):
    report = request.getfixturevalue(walk)
    view = [v for v in report["steps"]["views"] if v["zoom"] == zoom][0]
    assert view["tiles"] > 0 and view["too_many"] == 0 and view["console_errors"] == 0
    assert report["page_errors"] == [] and report["idle_timeouts"] == 0


# The page draws the composite source, whose share of plots and beacons is below their own caps
# up to z15 (kavu.tile_gate.COMPOSITE_SHARES): both are thinned at 12 to 14 on the large sample.
@pytest.mark.parametrize("zoom, thinned", [(12, ["beacons", "plots"]), (13, ["beacons", "plots"]),
                                           (14, ["beacons", "plots"])])
def test_the_legend_says_which_layers_the_cap_thins(large_views, zoom, thinned):
    notices = [v for v in large_views["steps"]["views"] if v["zoom"] == zoom][0]["notices"]
    said = sorted(name for name, text in notices.items() if text)
    assert said == thinned, notices
    for name in thinned:
        m = re.fullmatch(r"showing the largest ([\d,]+) of (about )?([\d,]+); zoom in for all", notices[name])
        assert m, notices[name]
        shown, total = (int(g.replace(",", "")) for g in (m.group(1), m.group(3)))
        assert 0 < shown < total


@pytest.mark.parametrize("zoom", TEXTURE_ZOOMS)
def test_thinned_layers_are_an_even_texture(large_views, zoom):
    """No block of the data is left bare while another is full: every cell of the grid over the
    data holds a painted share between TEXTURE_LOW and TEXTURE_HIGH times the median cell's. (A
    tile holding fewer features than another keeps more of them, so tiles differ somewhat; a
    cut by id order left cells at 0.28 of the median at z13.)"""
    view = [v for v in large_views["steps"]["views"] if v["zoom"] == zoom][0]
    shares = sorted(x for row in view["shares"] for x in row if x is not None)
    assert len(shares) >= 6, view["box"]
    median = shares[len(shares) // 2]
    print("z%d: %d cells, painted share min %.3f median %.3f max %.3f"
          % (zoom, len(shares), shares[0], median, shares[-1]))
    assert median > 0.05
    assert TEXTURE_LOW * median <= shares[0] and shares[-1] <= TEXTURE_HIGH * median


# ---- a page on another origin, the API docs ---------------------------------------


def source_kind(report):
    """How the page got its tiles: one composite source, or a source per layer (from TileJSON)."""
    lists = {a["layer"] for a in tile_answers(report) if a["z"] > 1}   # zoom 1: the page's question
    if lists and all(len(names.split(",")) == 5 for names in lists):
        return "composite"
    tilejson = [a for a in report["answers"] if urlsplit(a["url"]).path.endswith("/tilejson.json")]
    if lists and all("," not in names for names in lists):
        return "tilejson" if len(tilejson) == 5 and {a["status"] for a in tilejson} == {200} else "xyz"
    return None


@pytest.mark.parametrize("walk, kind", [("same_origin", "composite"), ("per_layer", "tilejson")])
def test_the_walk_used_the_source_it_says(request, walk, kind):
    report = request.getfixturevalue(walk)
    assert source_kind(report) == kind
    assert {"composite": "one composite source", "tilejson": "from its TileJSON"}[kind] in \
        report["steps"]["status"]["text"]
    assert report["steps"]["zoom17"]["count"]["plots"] > 0 and report["steps"]["zoom17"]["count"]["beacons"] > 0


@pytest.mark.parametrize("page, api, renders", [
    ("other", "api", True),     # api lists the page's origin in CORS_ORIGINS
    ("api", "other", False),    # other lists no origin: the browser keeps its answers from the page
])
def test_page_of_another_origin_renders_only_where_cors_allows_it(apps, browser_parts, page, api, renders):
    r = drive(browser_parts, apps[page] + "?api=" + apps[api], "map-cross-origin-%s-" % page, full=False)
    if renders:
        assert r["steps"]["ready"] is True and console_errors(r) == [] and r["page_errors"] == []
        assert r["steps"]["zoom17"]["count"]["plots"] > 0 and r["steps"]["zoom17"]["count"]["beacons"] > 0
        assert {urlsplit(a["url"]).netloc for a in tile_answers(r)} == {urlsplit(apps[api]).netloc}
        assert source_kind(r) == "composite"
        assert {a["status"] for a in tile_answers(r)} <= {200, 204}
    else:
        assert r["steps"]["ready"] is not True
        assert r["steps"]["status"]["error"] is True and "CORS_ORIGINS" in r["steps"]["status"]["text"]
        assert any("CORS" in m["text"] for m in r["console"])


@pytest.mark.parametrize("path, selector, title", [
    ("docs", ".swagger-ui .info .title", "kavu host application"),
    ("redoc", "redoc h1", "kavu host application"),
])
def test_api_docs_render_from_local_assets(apps, browser_parts, path, selector, title):
    r = drive(browser_parts, apps["api"] + path, "docs-%s-" % path, full=False, selector=selector)
    assert title in r["steps"]["text"]
    assert console_errors(r) == [] and r["page_errors"] == [] and r["failed_requests"] == []
