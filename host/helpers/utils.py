"""Tile arithmetic for the map endpoints.

Standard XYZ ("slippy map") numbering over Web Mercator (EPSG:3857): at zoom
z there are 2**z columns and rows, column 0 at the antimeridian (west) and
row 0 at the top (north). Results are plain dicts of floats/ints so that
they can be logged with str() and returned inside JSON answers.
"""

import math

EARTH_RADIUS = 6378137.0
ORIGIN_SHIFT = math.pi * EARTH_RADIUS  # half the width of the Web Mercator square
MAX_LATITUDE = 85.0511287798066        # latitude of the square's top edge


def _tile_size(z):
    return 2.0 * ORIGIN_SHIFT / (1 << z)


def xyz_to_bbox_web_mercator(z, x, y):
    """Envelope of tile (z, x, y) in Web Mercator metres.

    Returns {"minx", "miny", "maxx", "maxy"}; "maxy" is the tile's top edge.
    """
    z, x, y = int(z), int(x), int(y)
    if z < 0:
        raise ValueError("zoom must not be negative: %d" % z)
    size = _tile_size(z)
    return {
        "minx": float(-ORIGIN_SHIFT + x * size),
        "miny": float(ORIGIN_SHIFT - (y + 1) * size),
        "maxx": float(-ORIGIN_SHIFT + (x + 1) * size),
        "maxy": float(ORIGIN_SHIFT - y * size),
    }


def latlon_to_web_mercator(lat, lon):
    """(x, y) in Web Mercator metres; latitude clamped to the square."""
    lat = max(-MAX_LATITUDE, min(MAX_LATITUDE, float(lat)))
    x = math.radians(float(lon)) * EARTH_RADIUS
    y = math.log(math.tan(math.pi / 4.0 + math.radians(lat) / 2.0)) * EARTH_RADIUS
    return x, y


def latlon_to_xyz(lat, lon, zoom):
    """The tile that holds the point (lat, lon) at `zoom`: {"z", "x", "y"} as ints.

    Consistent with xyz_to_bbox_web_mercator: the envelope of the returned
    tile contains the point (points on the east or south edge of the world
    go to the last column or row).
    """
    lat, lon, z = float(lat), float(lon), int(zoom)
    if math.isnan(lat) or math.isnan(lon):
        raise ValueError("latitude and longitude must be numbers")
    if z < 0:
        raise ValueError("zoom must not be negative: %d" % z)
    mx, my = latlon_to_web_mercator(lat, lon)
    n = 1 << z
    size = _tile_size(z)
    x = int(math.floor((mx + ORIGIN_SHIFT) / size))
    y = int(math.floor((ORIGIN_SHIFT - my) / size))
    return {"z": z, "x": min(n - 1, max(0, x)), "y": min(n - 1, max(0, y))}
