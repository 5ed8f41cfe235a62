"""The land-administration host application (the parts kavu plugs into).

    uvicorn app:app --app-dir host --host 127.0.0.1 --port 8000

Mounts the vector tile router of kavu.tile_gate under /gis and, when
kavu.plots can be imported, serves survey plans at GET /plans/{plot_no}
(plans.py). Configuration comes from the environment: DATABASE_URL (see
database.py) and REDIS_HOST / REDIS_PORT / ... (read by kavu.tile_gate at
import).
"""

import os
import sys
from contextlib import asynccontextmanager

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from fastapi import FastAPI  # noqa: E402

import database  # noqa: E402
import plans  # noqa: E402
from helpers.responses import api_response, api_router_response  # noqa: E402


@asynccontextmanager
async def _lifespan(app):
    yield
    await database.dispose_engine()


def create_app(with_tiles=True, with_plans=True):
    app = FastAPI(title="kavu host application", lifespan=_lifespan)
    if with_tiles:
        from kavu.tile_gate import tileGate
        app.include_router(tileGate)
    if with_plans:
        plans.add_plan_route(app, plans.load_renderer())

    @app.get("/", include_in_schema=False)
    async def index():
        return api_router_response(api_response(data={
            "layers": "/gis/layers/", "health": "/gis/health/", "docs": "/docs",
            "plans": "/plans/{plot_no}"}))

    return app


app = create_app()
