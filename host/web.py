"""What a browser gets from the host application: the map page and the API docs.

    GET /             the map page for browsers (Accept names text/html), the
                      JSON index for everyone else
    GET /index.json   the JSON index
    GET /static/...   static/map (the page's own script and style) and
                      static/vendor (MapLibre GL JS, Swagger UI, ReDoc, and
                      the glyphs of the map's labels, glyphs/{fontstack}/{range}.pbf)
    GET /docs, /redoc the API docs, drawn by the local Swagger UI and ReDoc

static/vendor is not in the repository: scripts/web_assets.sh fills it from
the npm packages pinned in package.json (scripts/serve.sh and
scripts/test.sh run it). Without it the page and the docs still answer, but
their scripts are 404 and a warning says how to install them.
"""

import os

from fastapi import Request
from fastapi.openapi.docs import get_redoc_html, get_swagger_ui_html, get_swagger_ui_oauth2_redirect_html
from fastapi.responses import FileResponse
from fastapi.staticfiles import StaticFiles

from helpers.responses import api_response, api_router_response
from logger import get_logger

log = get_logger("kavu.host.web")

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
VENDOR_DIR = os.path.join(STATIC_DIR, "vendor")
MAP_PAGE = os.path.join(STATIC_DIR, "map", "index.html")

# Files of static/vendor the page and the docs load (scripts/web_assets.sh copies them).
VENDOR_FILES = ("maplibre-gl/maplibre-gl.js", "maplibre-gl/maplibre-gl.css",
                "swagger-ui/swagger-ui-bundle.js", "swagger-ui/swagger-ui.css",
                "swagger-ui/favicon-32x32.png", "redoc/redoc.standalone.js",
                "glyphs/DejaVu Sans/0-255.pbf")

INDEX = {"layers": "/gis/layers/", "health": "/gis/health/", "docs": "/docs",
         "plans": "/plans/{plot_no}", "map": "/", "redoc": "/redoc"}


def missing_vendor_files():
    return [f for f in VENDOR_FILES if not os.path.isfile(os.path.join(VENDOR_DIR, f))]


def wants_html(accept: str) -> bool:
    """A browser's navigation names text/html; curl, httpx and fetch() send */* or JSON."""
    return any(part.split(";")[0].strip().lower() == "text/html" for part in accept.split(","))


def _root(request: Request) -> str:
    return request.scope.get("root_path", "").rstrip("/")


def add_web_routes(app):
    missing = missing_vendor_files()
    if missing:
        log.warning("map page and API docs assets missing (%s): run scripts/web_assets.sh"
                    % ", ".join(missing))
    app.mount("/static", StaticFiles(directory=STATIC_DIR), name="static")

    def index_json():
        return api_router_response(api_response(data=dict(INDEX)))

    @app.get("/", include_in_schema=False)
    async def index(request: Request):
        if wants_html(request.headers.get("accept", "")):
            response = FileResponse(MAP_PAGE, media_type="text/html")
        else:
            response = index_json()
        response.headers["Vary"] = "Accept"
        return response

    @app.get("/index.json", include_in_schema=False)
    async def index_document():
        return index_json()

    oauth2_redirect = "/docs/oauth2-redirect"

    @app.get("/docs", include_in_schema=False)
    async def swagger_ui(request: Request):
        root = _root(request)
        vendor = root + "/static/vendor/swagger-ui/"
        return get_swagger_ui_html(openapi_url=root + app.openapi_url, title=app.title + " - Swagger UI",
                                   oauth2_redirect_url=root + oauth2_redirect,
                                   swagger_js_url=vendor + "swagger-ui-bundle.js",
                                   swagger_css_url=vendor + "swagger-ui.css",
                                   swagger_favicon_url=vendor + "favicon-32x32.png")

    @app.get(oauth2_redirect, include_in_schema=False)
    async def swagger_ui_redirect():
        return get_swagger_ui_oauth2_redirect_html()

    @app.get("/redoc", include_in_schema=False)
    async def redoc(request: Request):
        root = _root(request)
        return get_redoc_html(openapi_url=root + app.openapi_url, title=app.title + " - ReDoc",
                              redoc_js_url=root + "/static/vendor/redoc/redoc.standalone.js",
                              redoc_favicon_url=root + "/static/vendor/swagger-ui/favicon-32x32.png",
                              with_google_fonts=False)
