"""The label glyphs that scripts/web_assets.sh builds (scripts/build_glyphs.mjs), read back.

Each range file is a protobuf of one font stack with its glyphs: a signed distance field of
(width + 6) x (height + 6) bytes, the outline at 192 and the inside above it. Served by the host
app under /static/vendor/glyphs/ as MapLibre asks for them. Skipped without the built files
(a failure under scripts/test.sh, which builds them).
"""
import os

import pytest

import web

GLYPHS = os.path.join(web.VENDOR_DIR, "glyphs", "DejaVu Sans")
BORDER = 3


def _varint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def _fields(buf):
    """(field number, value) of one protobuf message: ints for varints, bytes for the rest."""
    i, out = 0, []
    while i < len(buf):
        key, i = _varint(buf, i)
        if key & 7 == 0:
            value, i = _varint(buf, i)
        elif key & 7 == 2:
            n, i = _varint(buf, i)
            value, i = bytes(buf[i:i + n]), i + n
        else:
            raise AssertionError("unexpected wire type %d" % (key & 7))
        out.append((key >> 3, value))
    return out


def _unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def read_range(name):
    with open(os.path.join(GLYPHS, name), "rb") as f:
        (number, stack), = _fields(f.read())
    assert number == 1
    fields = _fields(stack)
    glyphs = {}
    for number, value in fields:
        if number == 3:
            g = dict(_fields(value))
            glyphs[g[1]] = {"bitmap": g.get(2, b""), "width": g[3], "height": g[4],
                            "left": _unzigzag(g[5]), "top": _unzigzag(g[6]), "advance": g[7]}
    return dict(fields)[1].decode(), dict(fields)[2].decode(), glyphs


@pytest.fixture(scope="module")
def latin():
    if not os.path.isfile(os.path.join(GLYPHS, "0-255.pbf")):
        msg = "label glyphs missing: run scripts/web_assets.sh"
        if os.environ.get("KAVU_REQUIRE_BROWSER") == "1":
            pytest.fail(msg)
        pytest.skip(msg)
    return read_range("0-255.pbf")


def test_every_range_of_the_plane_is_there_so_no_label_asks_in_vain():
    if not os.path.isdir(GLYPHS):
        pytest.skip("label glyphs missing: run scripts/web_assets.sh")
    assert sorted(os.listdir(GLYPHS)) == sorted("%d-%d.pbf" % (s, s + 255) for s in range(0, 65536, 256))


def test_the_latin_range_holds_the_digits_as_distance_fields(latin):
    stack, span, glyphs = latin
    assert (stack, span) == ("DejaVu Sans", "0-255")
    assert all(ord(c) in glyphs for c in "0123456789/-ABCXYZabcxyz")
    for c in "0123456789":
        g = glyphs[ord(c)]
        w, h = g["width"] + 2 * BORDER, g["height"] + 2 * BORDER
        assert len(g["bitmap"]) == w * h and 8 <= g["height"] <= 20 and g["advance"] > g["width"] // 2
        field = [g["bitmap"][r * w:(r + 1) * w] for r in range(h)]
        assert max(field[0]) < 192 and max(row[0] for row in field) < 192   # the border is outside
        assert max(g["bitmap"]) > 192                                       # and the stroke inside
    one, eight = glyphs[ord("1")], glyphs[ord("8")]
    assert one["top"] == eight["top"] > 0                                   # digits stand on the baseline
    assert glyphs[ord(" ")]["bitmap"] == b"" and glyphs[ord(" ")]["advance"] > 0


async def test_the_app_serves_the_glyphs_as_maplibre_asks(client, latin):
    r = await client.get("/static/vendor/glyphs/DejaVu%20Sans/0-255.pbf")
    assert r.status_code == 200
    with open(os.path.join(GLYPHS, "0-255.pbf"), "rb") as f:
        assert r.content == f.read()
