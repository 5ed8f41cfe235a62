"""HTTP conventions of the host app: CORS, gzip, the index and the map page, local API docs.

Real routing of host/app.py (kavu.tile_gate on the test PostGIS and Redis), each app made
with explicit HttpSettings so that settings can be compared side by side.
"""
import gzip
import os
import re

import httpx
import pytest

import sample_data

pytest.importorskip("kavu.tile_gate")

import app as host_app_module  # noqa: E402
import web  # noqa: E402
from compression import accepts_gzip  # noqa: E402
from http_settings import HttpSettings  # noqa: E402

pytestmark = pytest.mark.usefixtures("redis_server")

OTHER_ORIGIN = "http://127.0.0.1:8123"
PLOTS_TILE = "/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small")
PLAIN = {"Accept-Encoding": "identity"}
GZIP = {"Accept-Encoding": "gzip"}
COMPRESSING = HttpSettings(gzip_level=6)   # as scripts/serve.sh runs the app


@pytest.fixture
def app_client(client_for):
    """app_client(settings) -> an httpx client on a host app made with those settings."""
    return lambda settings=COMPRESSING: client_for(app=host_app_module.create_app(http=settings))


def without(headers, *names):
    return [(k, v) for k, v in headers.raw if k.lower() not in names]


def header_names(headers, *leaving_out):
    return [k for k, _ in without(headers, *leaving_out)]


async def raw_get(client, path, headers):
    """(response, body as sent on the wire): httpx would otherwise undo the gzip."""
    async with client.stream("GET", path, headers=headers) as r:
        body = b"".join([chunk async for chunk in r.aiter_raw()])
    return r, body


# ---- settings --------------------------------------------------------------------


@pytest.mark.parametrize("env, expected", [
    ({}, HttpSettings((), 600, 0, 500)),
    ({"CORS_ORIGINS": " http://a.example:8000/ , https://b.example ,", "CORS_MAX_AGE": "60"},
     HttpSettings(("http://a.example:8000", "https://b.example"), 60, 0, 500)),
    ({"CORS_ORIGINS": "*", "GZIP_LEVEL": "6", "GZIP_MIN_SIZE": " 20 "}, HttpSettings(("*",), 600, 6, 20)),
    ({"CORS_ORIGINS": "", "GZIP_LEVEL": ""}, HttpSettings((), 600, 0, 500)),
    ({"MAX_URL_LENGTH": "2048"}, HttpSettings((), 600, 0, 500, 2048)),
])
def test_settings_from_environment(env, expected):
    assert HttpSettings.from_env(env) == expected


@pytest.mark.parametrize("env, named", [
    ({"GZIP_LEVEL": "10"}, "GZIP_LEVEL"), ({"GZIP_LEVEL": "fast"}, "GZIP_LEVEL"),
    ({"GZIP_MIN_SIZE": "1k"}, "GZIP_MIN_SIZE"), ({"CORS_MAX_AGE": "1.5"}, "CORS_MAX_AGE"),
    ({"MAX_URL_LENGTH": "0"}, "MAX_URL_LENGTH"), ({"MAX_URL_LENGTH": "8k"}, "MAX_URL_LENGTH"),
])
def test_unusable_setting_fails_naming_the_variable(env, named):
    with pytest.raises(ValueError, match=named):
        HttpSettings.from_env(env)


# ---- CORS ------------------------------------------------------------------------


def preflight(origin, method="GET"):
    return {"Origin": origin, "Access-Control-Request-Method": method}


async def test_without_cors_origins_no_cors_header_and_preflight_is_405(app_client):
    c = app_client(HttpSettings())
    r = await c.options(PLOTS_TILE, headers=preflight(OTHER_ORIGIN))
    assert r.status_code == 405
    r = await c.get(PLOTS_TILE, headers={"Origin": OTHER_ORIGIN})
    assert r.status_code == 200 and not [k for k in r.headers if k.startswith("access-control-")]


@pytest.mark.parametrize("allowed, origin, answered", [
    ((OTHER_ORIGIN,), OTHER_ORIGIN, OTHER_ORIGIN),
    (("http://a.example", OTHER_ORIGIN), OTHER_ORIGIN, OTHER_ORIGIN),
    (("*",), OTHER_ORIGIN, "*"),
    (("http://a.example",), OTHER_ORIGIN, None),
    ((OTHER_ORIGIN,), "http://127.0.0.1:8124", None),   # another port is another origin
])
async def test_cors_preflight_and_answer_headers(app_client, allowed, origin, answered):
    c = app_client(COMPRESSING._replace(cors_origins=allowed))
    pre = await c.options(PLOTS_TILE, headers=preflight(origin))
    got = await c.get(PLOTS_TILE, headers={"Origin": origin})
    assert got.status_code == 200 and got.headers["content-type"] == "application/vnd.mapbox-vector-tile"
    if answered is None:
        assert pre.status_code == 400 and "access-control-allow-origin" not in pre.headers
        assert "access-control-allow-origin" not in got.headers
        return
    assert pre.status_code == 200
    assert pre.headers["access-control-allow-origin"] == answered
    assert "GET" in pre.headers["access-control-allow-methods"]
    assert pre.headers["access-control-max-age"] == "600"
    assert got.headers["access-control-allow-origin"] == answered
    # a page script may read the cache header of a tile answer
    assert "x-cache" in got.headers["access-control-expose-headers"].lower()


async def test_cors_leaves_same_origin_answers_alone(app_client):
    plain, with_cors = app_client(), app_client(COMPRESSING._replace(cors_origins=(OTHER_ORIGIN,)))
    for path in ("/gis/layers/", PLOTS_TILE):
        await plain.get(path)       # both compare cache hits
        a, b = await plain.get(path, headers=PLAIN), await with_cors.get(path, headers=PLAIN)
        # but for the Vary that tells a shared cache the answer depends on the Origin
        assert (a.status_code, a.headers.raw + [(b"vary", b"Origin")], a.content) == (
            b.status_code, b.headers.raw, b.content)


# ---- gzip ------------------------------------------------------------------------


@pytest.mark.parametrize("value, accepted", [
    ("gzip", True), ("gzip, deflate, br", True), ("br;q=1.0, gzip;q=0.5", True), ("*", True),
    ("x-gzip", True), ("GZIP", True),
    ("", False), ("identity", False), ("br", False), ("gzip;q=0", False), ("gzip; q=0.0", False),
    ("*;q=0", False), ("gzip;q=0, *", False), ("gzip;q=oops", False),
])
def test_accept_encoding_parsing(value, accepted):
    assert accepts_gzip(value) is accepted


@pytest.mark.parametrize("path, media_type", [
    (PLOTS_TILE, "application/vnd.mapbox-vector-tile"),
    ("/gis/layers/", "application/json"),
    ("/openapi.json", "application/json"),
])
async def test_gzip_answer_is_the_identity_answer_compressed(app_client, path, media_type):
    c = app_client()
    await c.get(path)               # both compare cache hits
    plain, plain_body = await raw_get(c, path, PLAIN)
    packed, packed_body = await raw_get(c, path, GZIP)
    assert plain.status_code == packed.status_code == 200
    assert plain.headers["content-type"] == packed.headers["content-type"] == media_type
    assert "content-encoding" not in plain.headers and "vary" not in plain.headers
    assert packed.headers["content-encoding"] == "gzip" and packed.headers["vary"] == "Accept-Encoding"
    assert int(packed.headers["content-length"]) == len(packed_body) < len(plain_body)
    assert gzip.decompress(packed_body) == plain_body
    # the compressed answer keeps the other headers in their order, with the two appended
    assert header_names(packed.headers, b"content-length", b"content-encoding", b"vary") == \
        header_names(plain.headers, b"content-length")
    assert [k.lower() for k, _ in packed.headers.raw][-2:] == [b"content-encoding", b"vary"]


async def test_cache_hit_compressed_keeps_its_cache_headers(app_client):
    c = app_client()
    await c.get(PLOTS_TILE, headers=PLAIN)            # fills the cache
    hit, body = await raw_get(c, PLOTS_TILE, GZIP)
    assert hit.headers["x-cache"] == "HIT" and hit.headers["cache-control"].startswith("public")
    assert hit.headers["content-encoding"] == "gzip"
    assert gzip.decompress(body) == (await c.get(PLOTS_TILE, headers=PLAIN)).content


async def test_identity_answers_are_byte_for_byte_those_of_an_app_without_gzip(app_client):
    on, off = app_client(COMPRESSING), app_client(HttpSettings())
    for path in (PLOTS_TILE, "/gis/layers/", "/gis/plots/", "/gis/nowhere/1/0/0.pbf"):
        await on.get(path)          # both compare cache hits
        a, b = await on.get(path, headers=PLAIN), await off.get(path, headers=PLAIN)
        assert (a.status_code, a.headers.raw, a.content) == (b.status_code, b.headers.raw, b.content)


@pytest.mark.parametrize("accept_encoding", ["gzip", "identity"])
async def test_head_of_a_tile_carries_the_headers_of_its_get(app_client, accept_encoding):
    c = app_client()
    await c.get(PLOTS_TILE)         # both compare cache hits
    got = await c.get(PLOTS_TILE, headers={"Accept-Encoding": accept_encoding})
    head = await c.head(PLOTS_TILE, headers={"Accept-Encoding": accept_encoding})
    assert head.status_code == got.status_code == 200
    assert without(head.headers, b"date") == without(got.headers, b"date")
    assert ("content-encoding" in got.headers) is (accept_encoding == "gzip")


async def test_gzip_off_answers_gzip_clients_uncompressed(app_client):
    r, body = await raw_get(app_client(HttpSettings()), PLOTS_TILE, GZIP)
    assert "content-encoding" not in r.headers and int(r.headers["content-length"]) == len(body)


@pytest.mark.parametrize("path, why", [
    ("/index.json", "below the minimum size"),
    ("/plans/%s?format=png" % sample_data.known_plot_numbers("small")[1], "a PNG is compressed already"),
    ("/gis/plots/8/0/0.pbf", "an empty 204 answer"),
])
async def test_answers_left_uncompressed(app_client, path, why):
    r, body = await raw_get(app_client(), path, GZIP)
    assert r.status_code in (200, 204)
    assert "content-encoding" not in r.headers, why
    if r.status_code == 200:
        assert int(r.headers["content-length"]) == len(body)


async def test_minimum_size_is_a_setting(app_client):
    r, _ = await raw_get(app_client(COMPRESSING._replace(gzip_min_size=10)), "/index.json", GZIP)
    assert r.headers["content-encoding"] == "gzip"


# ---- the index, the page, the docs -----------------------------------------------


@pytest.mark.parametrize("path, accept, is_page", [
    ("/", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", True),   # a browser
    ("/", "*/*", False), ("/", "application/json", False), ("/", None, False),
    ("/index.json", "text/html", False),
])
async def test_index_is_the_map_for_browsers_and_json_for_the_rest(app_client, path, accept, is_page):
    c = app_client()
    headers = dict(PLAIN) if accept is None else dict(PLAIN, Accept=accept)
    r = await c.get(path, headers=headers)
    assert r.status_code == 200
    if is_page:
        assert r.headers["content-type"].startswith("text/html")
        assert "maplibre-gl.js" in r.text
    else:
        data = r.json()["data"]
        assert data["layers"] == "/gis/layers/" and data["map"] == "/" and data["docs"] == "/docs"
    if path == "/":
        assert r.headers["vary"] == "Accept"


def local_assets(html):
    return re.findall(r'(?:src|href)=["\']([^"\']+)["\']', html) + re.findall(r"url: ?'([^']+)'", html)


@pytest.fixture
def vendor_assets():
    """The page's and the docs' npm files in host/static/vendor: the cases that load them skip
    without them, unless KAVU_REQUIRE_BROWSER=1 (scripts/test.sh installs them) makes that a failure."""
    missing = web.missing_vendor_files()
    if missing:
        msg = "map page and API docs assets missing (%s): run scripts/web_assets.sh" % ", ".join(missing)
        if os.environ.get("KAVU_REQUIRE_BROWSER") == "1":
            pytest.fail(msg)
        pytest.skip(msg)


@pytest.mark.parametrize("path", ["/docs", "/redoc", "/"])
async def test_page_loads_only_assets_of_the_app_and_all_of_them_answer(app_client, vendor_assets, path):
    c = app_client()
    page = await c.get(path, headers={"Accept": "text/html"})
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    refs = [u for u in local_assets(page.text) if not u.startswith("data:")]
    assert refs
    outside = [u for u in refs if re.match(r"^(https?:)?//", u)]
    assert not outside, "the page needs an outside host"
    for ref in refs:
        r = await c.get(httpx.URL("http://testserver" + path).join(ref).raw_path.decode())
        assert r.status_code == 200, ref


# ---- overlong targets ---------------------------------------------------------------


async def asgi_get(app, path, query=b""):
    """(status, headers, body) of a GET sent straight to the ASGI app: httpx refuses
    to build URLs beyond 64 kB."""
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET",
             "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": query,
             "root_path": "", "headers": [(b"host", b"testserver")], "client": ("127.0.0.1", 5000),
             "server": ("testserver", 80)}
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    await app(scope, receive, send)
    headers = {k.decode().lower(): v.decode() for k, v in sent[0].get("headers", [])}
    return sent[0]["status"], headers, b"".join(m.get("body", b"") for m in sent[1:])


LONG = "a" * 100000


@pytest.mark.parametrize("path, query", [
    ("/gis/" + LONG, b""),                # the slash redirect's case: it answered 307 to /gis/{LONG}/
    ("/gis/" + LONG + "/", b""),
    ("/gis/%s/16/1/1.pbf" % LONG, b""),  # the fast lane's path too
    ("/gis/plots/bbox/", b"minx=" + LONG.encode()),
    ("/plans/" + LONG, b""),
])
async def test_an_overlong_target_is_414_never_a_redirect(path, query):
    app = host_app_module.create_app(http=COMPRESSING)
    status, headers, body = await asgi_get(app, path, query)
    assert (status, headers["content-type"], body) == (414, "application/json", b'{"detail": "URI Too Long"}')
    assert "location" not in headers


@pytest.mark.parametrize("path, status, location", [
    ("/gis/plots", 307, "http://testserver/gis/plots/"),  # the router's own redirect stays
    ("/gis/" + "a" * 8000, 307, "http://testserver/gis/" + "a" * 8000 + "/"),
    ("/gis/" + "a" * 8000 + "/", 404, None),
])
async def test_targets_within_the_limit_are_answered_as_before(path, status, location):
    got_status, headers, _ = await asgi_get(host_app_module.create_app(http=COMPRESSING), path)
    assert (got_status, headers.get("location")) == (status, location)


async def test_the_limit_is_a_setting():
    app = host_app_module.create_app(http=HttpSettings(max_url_length=20))
    assert (await asgi_get(app, "/gis/plots/16/1/1.pbf"))[0] == 414  # 21 bytes
    assert (await asgi_get(app, "/gis/plots/16/1/1"))[0] == 404


# ---- survey plans without a database -----------------------------------------------


async def test_plans_without_a_database_answer_a_documented_json_503(client_for, pg):
    app = host_app_module.create_app(http=COMPRESSING)
    c = client_for(app=app)
    plot_no = sample_data.known_plot_numbers("small")[1]
    pg.shut_down()
    try:
        r = await c.get("/plans/" + plot_no)
        png = await c.get("/plans/%s?format=png" % plot_no)
    finally:
        pg.start_again()
    for answer in (r, png):
        assert answer.status_code == 503
        assert answer.headers["content-type"] == "application/json"
        assert answer.json() == {"status": "error", "message": "Database unavailable", "data": None}
    documented = app.openapi()["paths"]["/plans/{plot_no}"]["get"]["responses"]
    assert list(documented["503"]["content"]) == ["application/json"]
    assert documented["503"]["content"]["application/json"]["schema"] == {
        "type": "object", "properties": {"status": {"type": "string"}, "message": {"type": "string"}, "data": {}}}
    assert sorted(documented) == ["200", "404", "422", "500", "503"]
    again = await c.get("/plans/%s?format=png" % plot_no)  # served again once it is back
    assert again.status_code == 200 and again.headers["content-type"] == "image/png"
