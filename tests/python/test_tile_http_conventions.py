"""What map clients expect of the tile routes over HTTP: a refused XYZ request
says when to retry, and HEAD answers like GET without the body.

HEAD goes through uvicorn (live_app): the server, not the router, leaves the
body out, as it does for the framework's own GET routes. The requests ask for
the identity encoding: the host app compresses the bodies of GET answers for
clients that accept gzip, and leaves HEAD answers as they are.
"""
import asyncio

import httpx
import pytest

import sample_data
from live_app import live_app  # noqa: F401  (fixture)

tile_gate = pytest.importorskip("kavu.tile_gate")

pytestmark = pytest.mark.usefixtures("redis_server")

EXT = sample_data.extent_lonlat("small")
AROUND = "minx=%r&miny=%r&maxx=%r&maxy=%r" % (EXT[0] - 0.001, EXT[1] - 0.001, EXT[2] + 0.001, EXT[3] + 0.001)


def xyz(layer, tile):
    return "/gis/%s/%d/%d/%d.pbf" % ((layer,) + tuple(tile))


async def test_refused_tile_request_says_retry_after_the_one_second_window(client_for, redis_db):
    z, x, y = sample_data.empty_tile(14, "small")
    served = await client_for(("10.20.0.2", 4000)).get(xyz("plots", (z, x, y)))
    assert served.status_code == 204 and "retry-after" not in served.headers
    # 40 requests in the address's current window already
    redis_db.set("rate_limit:gis:10.20.0.1", 40, px=1000)
    c = client_for(("10.20.0.1", 4000))
    refused = await c.get(xyz("plots", (z, x, y)))
    assert refused.status_code == 429
    assert refused.json() == {"detail": "Too many map requests. Please slow down panning."}
    assert refused.headers["retry-after"] == "1"
    await asyncio.sleep(1.1)  # the advice holds: after one second the client is served
    assert (await c.get(xyz("plots", (z, x, y)))).status_code == 204


IDENTITY = {"accept-encoding": "identity"}


def _comparable(headers):
    return [(k, v) for k, v in headers.multi_items() if k != "date"]


@pytest.mark.parametrize(
    "path, status",
    [
        (xyz("plots", sample_data.known_tile(16, "plots", "small")), 200),  # a cache hit after the warm-up
        (xyz("beacons", sample_data.known_tile(17, "beacons", "small")), 200),
        (xyz("plots", sample_data.empty_tile(16, "small")), 204),
        (xyz("plots", (7, 0, 0)), 204),  # below the layer's minimum zoom
        (xyz("parcels", (16, 0, 0)), 404),
        (xyz("plots", (21, 0, 0)), 400),
        ("/gis/plots/bbox/?" + AROUND, 200),
        ("/gis/plots/bbox/?minx=0&miny=0&maxx=5&maxy=5", 400),
    ],
)
def test_head_answers_like_get_without_a_body(live_app, path, status):  # noqa: F811
    with httpx.Client(base_url=live_app, timeout=30, headers=IDENTITY) as c:
        c.get(path)  # the first answer of a tile may be fresh; compare two hits
        got = c.get(path)
        head = c.head(path)
    assert got.status_code == head.status_code == status
    assert _comparable(head.headers) == _comparable(got.headers)
    assert head.content == b""
    if status == 200:
        assert int(head.headers["content-length"]) == len(got.content) > 0


def test_head_routes_stay_out_of_the_api_documentation(host_app):
    paths = host_app.openapi()["paths"]
    assert list(paths["/gis/{layer_name}/{z}/{x}/{y}.pbf"]) == ["get"]
    assert list(paths["/gis/{layer_name}/bbox/"]) == ["get"]


def test_head_of_a_route_without_head_is_still_refused(live_app):  # noqa: F811
    with httpx.Client(base_url=live_app, timeout=30) as c:
        assert c.head("/gis/layers/").status_code == 405


# ---- the additions take nothing from the service's seven routes ------------------------------------

SERVICE_ROUTES = {
    ("/gis/{layer_name}/{z}/{x}/{y}.pbf", "GET"), ("/gis/{layer_name}/zoom-info/", "GET"),
    ("/gis/{layer_name}/bbox/", "GET"), ("/gis/layers/", "GET"), ("/gis/cache/invalidate/{layer_name}", "POST"),
    ("/gis/health/", "GET"), ("/gis/{layer_name}/", "GET"),
}


def service_routes_only_app():
    """The host app's tile routes without the additions (HEAD, TileJSON, ...)."""
    from fastapi import FastAPI

    app = FastAPI()
    kept = [r for r in tile_gate.tileGate.routes if any((r.path, m) in SERVICE_ROUTES for m in r.methods)]
    assert len(kept) == len(SERVICE_ROUTES)
    app.router.routes.extend(kept)
    return app


@pytest.mark.parametrize(
    "method, path",
    [
        ("GET", "/gis/layers/"), ("GET", "/gis/health/"), ("GET", "/gis/plots/"), ("GET", "/gis/plots/zoom-info/"),
        ("GET", "/gis/tilejson.json/"), ("GET", "/gis/metadata.json/"), ("GET", "/gis/plots/zoom-info"),
        ("GET", "/gis/plots/bbox/?" + AROUND), ("GET", xyz("plots", sample_data.known_tile(16, "plots", "small"))),
        ("GET", xyz("lgas", (1, 0, 0))), ("GET", xyz("parcels", (1, 0, 0))), ("GET", xyz("plots", (0, 0, 0))),
        ("GET", "/gis/plots/tilejson.json/1/2.pbf"), ("GET", "/gis/layers/1/2/3.pbf"),
        ("POST", "/gis/cache/invalidate/lgas"), ("POST", "/gis/cache/invalidate/parcels"),
    ],
)
async def test_the_service_routes_answer_as_without_the_additions(host_app, method, path):
    import database

    answers = []
    for app in (service_routes_only_app(), host_app):
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver",
                                     headers=IDENTITY) as c:
            await c.request(method, path)  # a tile's first answer may be fresh: compare two hits
            r = await c.request(method, path)
        answers.append((r.status_code, r.headers.multi_items(), r.content))
    await database.dispose_engine()
    assert answers[0] == answers[1]
