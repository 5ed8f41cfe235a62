"""Client caching of the cacheable answers, across the routes, the fast lane and the router.

Every 200 tile (XYZ, composite, bounding box; a cache hit or made afresh; answered by the
fast lane or by the router) and every TileJSON carries a strong ETag, the digest of its
body, and Cache-Control by the tile cache's TTL of that answer; If-None-Match naming the
tag is answered 304 without a body and with the same headers; the empty 204s carry
Cache-Control too, and so does the centroid. With CORS configured every answer says "Vary: Origin", whether or not
its request had an Origin. Real routing of host/app.py on the test PostGIS and Redis.
"""
import hashlib

import pytest

import sample_data

pytest.importorskip("kavu.tile_gate")

import app as host_app_module  # noqa: E402
from http_settings import HttpSettings  # noqa: E402

pytestmark = pytest.mark.usefixtures("redis_server")

PLAIN = {"Accept-Encoding": "identity"}
OTHER_ORIGIN = "http://127.0.0.1:8123"
Z, X, Y = sample_data.known_tile(16, "plots", "small")
ZL, XL, YL = sample_data.known_tile(9, "lgas", "small")
EMPTY = sample_data.empty_tile(16, "small")
BOX = "/gis/plots/bbox/?minx=%r&miny=%r&maxx=%r&maxy=%r&srid=3857" % sample_data.tile_bounds_3857(Z, X, Y)

# name: (path, Cache-Control, X-Cache of a fresh answer, of a cached one)
CACHEABLE = {
    "xyz z16": ("/gis/plots/%d/%d/%d.pbf" % (Z, X, Y), "public, max-age=1800", None, "HIT"),
    "xyz z9": ("/gis/lgas/%d/%d/%d.pbf" % (ZL, XL, YL), "public, max-age=7200", None, "HIT"),
    "composite": ("/gis/plots,lgas/%d/%d/%d.pbf" % (Z, X, Y), "public, max-age=1800", None, "HIT"),
    "bbox": (BOX, "public, max-age=1800", "MISS", "HIT"),
    "tilejson": ("/gis/plots/tilejson.json", "public, max-age=14400", None, None),
}

EMPTY_ANSWERS = {
    "empty tile": ("/gis/plots/%d/%d/%d.pbf" % EMPTY, "public, max-age=1800"),
    "below the minimum zoom": ("/gis/plots/5/20/15.pbf", "public, max-age=7200"),
    "empty composite": ("/gis/plots,beacons/%d/%d/%d.pbf" % EMPTY, "public, max-age=1800"),
    "empty box": ("/gis/plots/bbox/?minx=0&miny=0&maxx=1000&maxy=1000&srid=3857", "public, max-age=1800"),
}


@pytest.fixture
def make_client(client_for):
    def make(fast_lane=True, settings=HttpSettings()):
        return client_for(app=host_app_module.create_app(http=settings, fast_lane=fast_lane))
    return make


def digest_tag(body):
    return '"%s"' % hashlib.blake2b(body, digest_size=16).hexdigest()


def cache_headers(r):
    return {k: r.headers.get(k) for k in ("cache-control", "x-cache", "etag")}


@pytest.mark.parametrize("lane", [True, False], ids=["fast lane", "router"])
@pytest.mark.parametrize("name", list(CACHEABLE))
async def test_fresh_and_cached_answers_carry_their_tag_and_revalidate_to_304(make_client, redis_db, name, lane):
    path, cache_control, fresh_state, hit_state = CACHEABLE[name]
    client = make_client(fast_lane=lane)
    fresh = await client.get(path, headers=PLAIN)
    assert fresh.status_code == 200 and fresh.content
    assert cache_headers(fresh) == {"cache-control": cache_control, "x-cache": fresh_state,
                                    "etag": digest_tag(fresh.content)}
    cached = await client.get(path, headers=PLAIN)
    assert cached.content == fresh.content
    assert cache_headers(cached) == dict(cache_headers(fresh), **{"x-cache": hit_state})
    tag = fresh.headers["etag"]

    for condition in (tag, "W/" + tag, '"other", ' + tag, "*"):
        revalidated = await client.get(path, headers=dict(PLAIN, **{"If-None-Match": condition}))
        assert revalidated.status_code == 304, condition
        assert revalidated.content == b""
        assert "content-type" not in revalidated.headers and "content-length" not in revalidated.headers
        assert cache_headers(revalidated) == cache_headers(cached)
    for condition in ('"other"', tag[:-2] + '"', tag.strip('"')):
        changed = await client.get(path, headers=dict(PLAIN, **{"If-None-Match": condition}))
        assert (changed.status_code, changed.content) == (200, fresh.content), condition


async def test_the_tag_follows_the_body_after_an_invalidation(make_client, redis_db):
    path = CACHEABLE["xyz z16"][0]
    client = make_client()
    first = await client.get(path)
    redis_db.set("mvt_v8:plots:%d:%d:%d" % (Z, X, Y), b"\x1a\x02other bytes")
    changed = await client.get(path, headers={"If-None-Match": first.headers["etag"]})
    assert changed.status_code == 200 and changed.content == b"\x1a\x02other bytes"
    assert changed.headers["etag"] == digest_tag(changed.content) != first.headers["etag"]


@pytest.mark.parametrize("lane", [True, False], ids=["fast lane", "router"])
@pytest.mark.parametrize("name", list(EMPTY_ANSWERS))
async def test_empty_answers_say_how_long_they_hold(make_client, redis_db, name, lane):
    path, cache_control = EMPTY_ANSWERS[name]
    r = await make_client(fast_lane=lane).get(path)
    assert (r.status_code, r.content) == (204, b"")
    assert cache_headers(r) == {"cache-control": cache_control, "x-cache": None, "etag": None}


@pytest.mark.parametrize("lane", [True, False], ids=["fast lane", "router"])
async def test_the_centroid_may_be_kept_as_long_as_the_tile_cache_keeps_it(make_client, redis_db, lane):
    client = make_client(fast_lane=lane)
    for _ in range(2):  # computed, then from the cache
        r = await client.get("/gis/plots/")
        assert r.status_code == 200 and r.headers["cache-control"] == "public, max-age=14400"
    refused = await client.get("/gis/nowhere/")
    assert refused.status_code == 404 and "cache-control" not in refused.headers


@pytest.mark.parametrize("path, status", [
    ("/gis/nowhere/16/1/1.pbf", 404), ("/gis/plots/21/1/1.pbf", 400), ("/gis/plots,plots/16/1/1.pbf", 400),
    ("/gis/plots/bbox/?minx=0&miny=0&maxx=10&maxy=10&srid=1234", 400), ("/gis/nowhere/tilejson.json", 404),
    ("/gis/nowhere/", 404),
])
async def test_refusals_are_not_cacheable(make_client, path, status):
    r = await make_client().get(path, headers={"If-None-Match": "*"})
    assert r.status_code == status
    assert cache_headers(r) == {"cache-control": None, "x-cache": None, "etag": None}


async def test_a_throttled_client_gets_429_not_304(client_for, redis_db):
    path = CACHEABLE["xyz z16"][0]
    client = client_for(address=("198.51.100.77", 1), app=host_app_module.create_app(http=HttpSettings()))
    tag = (await client.get(path)).headers["etag"]
    answers = [(await client.get(path, headers={"If-None-Match": tag})).status_code for _ in range(45)]
    assert answers[:39] == [304] * 39 and 429 in answers[39:]


# ---- Vary and CORS ------------------------------------------------------------------

CORS_SETTINGS = {
    "no CORS": HttpSettings(),
    "listed origin": HttpSettings(cors_origins=(OTHER_ORIGIN,)),
    "any origin": HttpSettings(cors_origins=("*",)),
    "listed, with gzip": HttpSettings(cors_origins=(OTHER_ORIGIN,), gzip_level=6),
}
VARY_PATHS = [CACHEABLE["xyz z16"][0], CACHEABLE["composite"][0], BOX, CACHEABLE["tilejson"][0],
              EMPTY_ANSWERS["empty tile"][0], "/gis/layers/", "/gis/nowhere/16/1/1.pbf"]


def vary_names(r):
    return [n.strip().lower() for v in r.headers.get_list("vary") for n in v.split(",")]


@pytest.mark.parametrize("origin", [None, OTHER_ORIGIN, "http://elsewhere.example"])
@pytest.mark.parametrize("lane", [True, False], ids=["fast lane", "router"])
@pytest.mark.parametrize("setting", list(CORS_SETTINGS))
async def test_vary_origin_whenever_cors_is_configured(make_client, redis_db, setting, lane, origin):
    settings = CORS_SETTINGS[setting]
    client = make_client(fast_lane=lane, settings=settings)
    headers = {"Accept-Encoding": "gzip"} if origin is None else {"Accept-Encoding": "gzip", "Origin": origin}
    for path in VARY_PATHS:
        for _ in range(2):  # fresh, then cached
            r = await client.get(path, headers=headers)
            assert ("origin" in vary_names(r)) == bool(settings.cors_origins), (path, r.headers)
            assert vary_names(r).count("origin") <= 1
            allowed = origin is not None and (settings.cors_origins == ("*",) or origin in settings.cors_origins)
            assert ("access-control-allow-origin" in r.headers) == allowed, (path, r.headers)
            if allowed and r.status_code == 200 and "etag" in r.headers:
                assert "etag" in r.headers["access-control-expose-headers"].lower()
        if r.status_code == 200 and "etag" in r.headers:
            revalidated = await client.get(path, headers=dict(headers, **{"If-None-Match": r.headers["etag"]}))
            assert revalidated.status_code == 304
            assert ("origin" in vary_names(revalidated)) == bool(settings.cors_origins)
            assert ("access-control-allow-origin" in revalidated.headers) == allowed


async def test_a_gzip_client_revalidates_the_gzip_representation(make_client, redis_db):
    client = make_client(settings=HttpSettings(gzip_level=6, gzip_min_size=1))
    path = CACHEABLE["xyz z16"][0]
    plain = await client.get(path, headers=PLAIN)
    packed = await client.get(path, headers={"Accept-Encoding": "gzip"})
    assert packed.headers["content-encoding"] == "gzip"
    assert packed.headers["etag"] == plain.headers["etag"][:-1] + '-gzip"'
    again = await client.get(path, headers={"Accept-Encoding": "gzip", "If-None-Match": packed.headers["etag"]})
    assert (again.status_code, again.headers["etag"]) == (304, packed.headers["etag"])
    # The identity representation's tag is not the gzip one's, and the other way round.
    assert (await client.get(path, headers=dict(PLAIN, **{"If-None-Match": packed.headers["etag"]}))).status_code == 200
    crossed = await client.get(path, headers={"Accept-Encoding": "gzip", "If-None-Match": plain.headers["etag"]})
    assert crossed.status_code == 304 and crossed.headers["etag"] == plain.headers["etag"]
