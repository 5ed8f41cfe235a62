"""The host application's JSON envelope: {"status", "message", "data"}.

Endpoints build an answer with api_response(...) and return
api_router_response(that), which makes it a JSONResponse with the HTTP
status of the answer:

    return api_router_response(api_response(data={"layers": [...]}))
    return api_router_response(api_response(status_code=404, message="No such layer"))
"""

from http import HTTPStatus

from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse


class ApiResponse(object):
    """An answer before it becomes an HTTP response: status code and envelope."""

    __slots__ = ("status_code", "body")

    def __init__(self, status_code, body):
        self.status_code = status_code
        self.body = body

    def __repr__(self):
        return "ApiResponse(%d, %r)" % (self.status_code, self.body)


def _phrase(status_code):
    try:
        return HTTPStatus(status_code).phrase
    except ValueError:
        return "OK" if status_code < 400 else "Error"


def api_response(data=None, message=None, status_code=200):
    """Wrap `data` and `message` in the envelope; `status` is "success" below 400, else "error"."""
    status_code = int(status_code)
    return ApiResponse(status_code, {
        "status": "success" if status_code < 400 else "error",
        "message": message if message is not None else _phrase(status_code),
        "data": data,
    })


def api_router_response(resp):
    """The JSONResponse for an api_response() result (a plain envelope dict is answered with 200)."""
    if isinstance(resp, ApiResponse):
        return JSONResponse(content=jsonable_encoder(resp.body), status_code=resp.status_code)
    return JSONResponse(content=jsonable_encoder(resp), status_code=200)
