"""The expected SQL texts: the golden files of tests/golden/sql, which the
GoogleTest suites read too (see tests/golden/README.md).

A golden file holds the statement of one layer; `for_layer` writes the same
statement for another layer of the catalogue by putting that layer's name,
table, columns, id and geometry column (from LAYER_CONFIG) where the golden
layer's stand. Each substitution names the context it is made in, so a text
that has changed in any other way still differs from what the service sends.
"""

import os

GOLDEN_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "golden", "sql")


def sql(name):
    """The text of golden file `name` (e.g. "mvt_plots_z8.sql"), exactly."""
    with open(os.path.join(GOLDEN_DIR, name), encoding="utf-8", newline="") as f:
        return f.read()


def _places(layer_name, record):
    """Where a layer's record stands in its statements: the tile's layer name,
    the column list, the feature id, the table, the order's scramble and tie-break and the
    estimated extent; and the geometry column, which stands in many places."""
    table, geom, id_col = record["table"], record["geom_col"], record["id_col"]
    return [
        "mvt_data, '%s', 4096" % layer_name,
        "SELECT %s," % ", ".join(record["properties"]),
        "%s AS feature_id" % id_col,
        "FROM %s\n" % table,
        "DESC, (((%s::bigint" % id_col,
        ", %s\n" % id_col,
        "ST_EstimatedExtent('%s', '%s')" % (table.strip('"'), geom.strip('"')),
    ], geom


def for_layer(text, golden_layer, layer, layer_config):
    """`text`, a statement of `golden_layer`, as the service writes it for `layer`."""
    old_places, old_geom = _places(golden_layer, layer_config[golden_layer])
    new_places, new_geom = _places(layer, layer_config[layer])
    for old, new in zip(old_places, new_places):
        text = text.replace(old, new)
    return text.replace(old_geom, new_geom)
