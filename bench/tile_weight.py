#!/usr/bin/env python3
"""The heaviest single-layer and composite tile at every zoom.

    .venv-3.8/bin/python bench/tile_weight.py [--size large] [--zooms 2-20] [--per-zoom 48]
                                              [--cores ''] [--out FILE]

Starts a throwaway Redis and PostGIS with the synthetic cadastre and one
uvicorn process of host/app.py, then asks, at every zoom, for up to
--per-zoom tiles spread evenly over the dataset (every tile where there are
fewer): each layer on its own ("/gis/{layer}/{z}/{x}/{y}.pbf") and the
composite of all five ("/gis/plots,beacons,cadzones,districts,lgas/...", the
map page's one source). Every answer is read raw ("Accept-Encoding:
identity"); the table gives, per zoom, the heaviest single-layer tile (its
layer and its features against the zoom's cap) and the heaviest composite,
raw and gzipped (level 6, as scripts/serve.sh serves it), and flags a
composite over the 500 KB budget. Each request comes from its own loopback
address, so the per-address rate limit never answers. Weights do not depend
on timing: nothing is pinned (--cores pins this process and so the server).
"""

import contextlib
import gzip
import sys
import tempfile
from typing import Dict, List, Tuple

import harness
from app_server import AppServer
from harness import candidate_tiles, source_addresses

LAYERS = ("plots", "beacons", "cadzones", "districts", "lgas")
COMPOSITE = ",".join(LAYERS)
BUDGET = 500 * 1000  # bytes, raw


def say(msg: str) -> None:
    print("[tile_weight] " + msg, file=sys.stderr, flush=True)


def zoom_range(text: str) -> List[int]:
    lo, _, hi = text.partition("-")
    return list(range(int(lo), int(hi or lo) + 1))


def features(tile: bytes) -> Dict[str, int]:
    import mapbox_vector_tile

    return {name: len(layer["features"]) for name, layer in mapbox_vector_tile.decode(tile).items()}


class Requests(object):
    """GETs over keep-alive connections, each request from the next loopback address."""

    def __init__(self, port: int):
        self.port = port
        self.addresses = source_addresses(2000)
        self.next = 0
        self.conns = {}  # type: Dict[str, harness.HttpConn]

    async def get(self, path: str) -> Tuple[int, bytes]:
        address = self.addresses[self.next % len(self.addresses)]
        self.next += 1
        conn = self.conns.get(address)
        if conn is None or conn.writer is None:
            conn = self.conns[address] = harness.HttpConn(self.port, address)
            await conn.open()
        status, _, body = await conn.get(path)
        return status, body

    def close(self) -> None:
        for conn in self.conns.values():
            conn.close()


async def measure(port: int, size: str, zooms: List[int], per_zoom: int) -> List[Dict]:
    import kavu.tile_gate as tg

    requests = Requests(port)
    rows = []
    try:
        for z in zooms:
            single = (0, "-", 0)  # bytes, layer, tile index
            composite = (0, None)  # bytes, body
            heaviest_single_body = b""
            tiles = candidate_tiles(size, z, per_zoom)
            for t in tiles:
                for layer in LAYERS:
                    status, body = await requests.get("/gis/%s/%d/%d/%d.pbf" % ((layer,) + t))
                    assert status in (200, 204), (layer, t, status)
                    if len(body) > single[0]:
                        single, heaviest_single_body = (len(body), layer, t), body
                status, body = await requests.get("/gis/%s/%d/%d/%d.pbf" % ((COMPOSITE,) + t))
                assert status in (200, 204), (COMPOSITE, t, status)
                if len(body) > composite[0]:
                    composite = (len(body), body)
            caps = {layer: (tg.get_zoom_config(z, layer) or {}).get("feature_limit") for layer in LAYERS}
            rows.append({
                "z": z, "tiles": len(tiles), "single": single[0], "single_layer": single[1],
                "single_features": features(heaviest_single_body).get(single[1], 0) if single[0] else 0,
                "cap": min(caps[single[1]], 15000) if single[0] and caps[single[1]] else None,
                "composite": composite[0],
                "composite_gz": len(gzip.compress(composite[1], 6)) if composite[1] else 0,
                "composite_features": features(composite[1]) if composite[1] else {}})
            say("z%d: %d tiles, heaviest single %d B (%s), composite %d B"
                % (z, len(tiles), single[0], single[1], composite[0]))
    finally:
        requests.close()
    return rows


def report(rows: List[Dict], size: str) -> str:
    lines = ["Heaviest tiles of the %s sample cadastre (raw bytes; composite = all five layers; "
             "load average %s)" % (size, harness.load_average()), "",
             "| z | tiles | single: bytes | layer | features / cap | composite: bytes | gzip | "
             "features per layer | under 500 KB |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        feats = ", ".join("%s %d" % kv for kv in sorted(r["composite_features"].items())) or "-"
        lines.append("| %d | %d | %d | %s | %s | %d | %d | %s | %s |" % (
            r["z"], r["tiles"], r["single"], r["single_layer"],
            "%d / %s" % (r["single_features"], r["cap"]) if r["single"] else "-",
            r["composite"], r["composite_gz"], feats, "yes" if r["composite"] < BUDGET else "NO"))
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = harness.arguments(__doc__, size="large", cores="", out=None)
    ap.add_argument("--zooms", default="2-20", help="zooms, e.g. 12-14 (default %(default)s)")
    ap.add_argument("--per-zoom", type=int, default=48, help="tiles asked per zoom (default %(default)s)")
    args = harness.parse(ap, argv)
    harness.check_kavu()

    def body(stack: contextlib.ExitStack) -> int:
        import asyncio

        say("loading the %s sample cadastre" % args.size)
        redis, pg, _ = harness.start_services(stack, args.size)
        log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-tile-weight-"))
        # No compression middleware: the weights are the raw tiles'.
        env = harness.app_env(pg.env(), redis.env(), GZIP_LEVEL="0")
        server = AppServer(env, log_dir).start()
        stack.callback(server.stop)
        rows = asyncio.run(measure(server.port, args.size, zoom_range(args.zooms), args.per_zoom))
        text = report(rows, args.size)
        print(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n")
        return 0 if all(r["composite"] < BUDGET for r in rows) else 1

    return harness.run(body, say)


if __name__ == "__main__":
    sys.exit(main())
