"""GDAL's MVT driver (ogrinfo of Debian's gdal-bin) opens a layer's tiles over
HTTP through the layer's TileJSON: the host app served by uvicorn on the
session's PostGIS and Redis. Skipped when ogrinfo is missing (scripts/test.sh
installs gdal-bin when it can)."""
import shutil
import subprocess

import httpx
import pytest

import sample_data
from live_app import live_app  # noqa: F401  (fixture)

pytest.importorskip("kavu.tile_gate")

pytestmark = [
    pytest.mark.usefixtures("redis_server"),
    pytest.mark.skipif(shutil.which("ogrinfo") is None, reason="ogrinfo (gdal-bin) is not installed"),
]

# How GDAL types the fields the document declares.
GDAL_TYPES = {"Number": "Real", "String": "String", "Boolean": "Integer(Boolean)"}


def ogrinfo(*args):
    done = subprocess.run(["ogrinfo", "-ro", "--config", "GDAL_HTTP_TIMEOUT", "30"] + list(args),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def field_lines(stdout):
    return [line.split(" (")[0] for line in stdout.splitlines() if ": " in line and line.rstrip().endswith(")")
            and not line.startswith(("Extent", "Geometry"))]


@pytest.mark.parametrize("layer, zoom", [("plots", 16), ("beacons", 16), ("cadzones", 12), ("lgas", 10)])
@pytest.mark.parametrize("how", ["metadata next to the tiles", "METADATA_FILE"])
def test_ogrinfo_opens_a_zoom_level_of_the_layer(live_app, layer, zoom, how):  # noqa: F811
    document = httpx.get("%s/gis/%s/tilejson.json" % (live_app, layer), timeout=30).json()
    source = "MVT:%s/gis/%s/%d" % (live_app, layer, zoom)
    options = [] if how == "metadata next to the tiles" else [
        "-oo", "METADATA_FILE=%s/gis/%s/tilejson.json" % (live_app, layer)]
    out = ogrinfo("-so", "-al", *options, source)
    assert "Layer name: %s" % layer in out
    count = int(out.split("Feature Count: ")[1].split()[0])
    assert count > 0
    fields = document["vector_layers"][0]["fields"]
    assert field_lines(out) == ["mvt_id: Integer64"] + ["%s: %s" % (name, GDAL_TYPES[kind])
                                                       for name, kind in fields.items()]


def test_ogrinfo_reads_a_plot_with_its_attributes(live_app):  # noqa: F811
    plot = sample_data.facts("small")["plot"]
    out = ogrinfo("-al", "-q", "-where", "PLOT_NO = '%s'" % plot["PLOT_NO"], "MVT:%s/gis/plots/16" % live_app)
    assert "PLOT_NO (String) = %s" % plot["PLOT_NO"] in out
    assert "ID (Real) = %s" % plot["ID"] in out
    assert "POLYGON" in out
