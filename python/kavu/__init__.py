"""kavu: cadastral vector tiles (``kavu.tile_gate``) and survey plans (``kavu.plots``).

Both are C++ extension modules; import them directly, e.g.
``from kavu.tile_gate import tileGate``. Nothing is imported here so that
each module can be loaded on its own by the host application.
"""
