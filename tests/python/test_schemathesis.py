"""The API description documents every answer.

The description of each /gis route lists the statuses it really answers,
with their media types.
"""

MVT = "application/vnd.mapbox-vector-tile"
JSON = "application/json"
NONE = None

# (path, method): {status: media type of its body}
DOCUMENTED = {
    ("/gis/{layer_name}/{z}/{x}/{y}.pbf", "get"): {
        "200": MVT, "204": NONE, "400": JSON, "404": JSON, "408": JSON, "422": JSON, "429": JSON, "500": JSON},
    ("/gis/{layer_name}/zoom-info/", "get"): {"200": JSON, "404": JSON, "422": JSON},
    ("/gis/{layer_name}/bbox/", "get"): {
        "200": MVT, "204": NONE, "400": JSON, "404": JSON, "408": JSON, "422": JSON, "429": JSON, "500": JSON},
    ("/gis/layers/", "get"): {"200": JSON},
    ("/gis/cache/invalidate/{layer_name}", "post"): {"200": JSON, "401": JSON, "404": JSON, "422": JSON, "503": JSON},
    ("/gis/health/", "get"): {"200": JSON},
    ("/gis/{layer_name}/", "get"): {"200": JSON, "404": JSON, "408": JSON, "422": JSON, "500": JSON},
}


def test_every_route_documents_its_answers_with_their_media_types(host_app):
    paths = host_app.openapi()["paths"]
    described = {(path, method): {status: (list(answer.get("content", {})) or [None])[0]
                                  for status, answer in operation["responses"].items()}
                 for path, operations in paths.items() if path.startswith("/gis/")
                 for method, operation in operations.items()}
    assert described == DOCUMENTED
    error = paths["/gis/health/"]  # a JSON route keeps its plain 200
    assert error["get"]["responses"]["200"]["content"] == {JSON: {"schema": {"type": "object"}}}
    tile = paths["/gis/{layer_name}/bbox/"]["get"]["responses"]
    assert tile["200"]["content"][MVT]["schema"] == {"type": "string", "format": "binary"}
    assert tile["408"]["content"][JSON]["schema"]["properties"] == {"detail": {"type": "string"}}
