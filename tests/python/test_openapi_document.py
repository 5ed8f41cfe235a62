"""The API description a client reads: every /gis parameter and answer described with an
example, layer names as the catalogue has them when the description is generated (a
composite list or "all" where the route takes one), the pyramid's bounds on z/x/y, the
caching headers and Retry-After, and /plans answering JSON or PNG with its errors.

The route's own checks still decide: a value outside the documented bounds answers the
route's 400, not the framework's 422.
"""
import copy

import pytest

pytest.importorskip("kavu.tile_gate")

import app as host_app_module  # noqa: E402
from kavu import tile_gate  # noqa: E402

XYZ = "/gis/{layer_name}/{z}/{x}/{y}.pbf"
CATALOGUE = ["plots", "beacons", "cadzones", "districts", "lgas"]


@pytest.fixture
def document():
    return host_app_module.create_app().openapi()


def operations(document):
    for path, methods in document["paths"].items():
        for method, operation in methods.items():
            yield path, method, operation


def test_every_parameter_has_a_description_an_example_and_a_type(document):
    seen = 0
    for path, method, operation in operations(document):
        for parameter in operation.get("parameters", []):
            where = (path, method, parameter["name"])
            assert parameter.get("description"), where
            assert "example" in parameter or parameter["schema"].get("examples"), where
            assert "type" in parameter["schema"] or "anyOf" in parameter["schema"], where
            seen += 1
        names = [p["name"] for p in operation.get("parameters", [])]
        assert len(names) == len(set(names)), (path, names)  # each once
    assert seen >= 20


def test_every_answer_has_a_description_and_json_answers_an_example(document):
    for path, method, operation in operations(document):
        for status, answer in operation["responses"].items():
            assert answer.get("description"), (path, status)
            json_body = answer.get("content", {}).get("application/json")
            if path.startswith("/gis/") and json_body is not None and status != "422":
                assert "example" in json_body, (path, method, status)


def test_the_spec_texts_of_the_routes_are_kept(document):
    xyz = document["paths"][XYZ]["get"]
    assert xyz["description"] == "Serve vector tiles with proper zoom-out support."
    bbox = document["paths"]["/gis/{layer_name}/bbox/"]["get"]
    assert bbox["description"] == "Serve vector tiles for custom bounding box."
    described = {p["name"]: p["description"] for p in bbox["parameters"]}
    assert described["minx"] == "Bounding box minimum X" and described["srid"] == "SRID of input bbox"
    assert {p["name"]: p["schema"].get("default") for p in bbox["parameters"]}["max_features"] == 5000


def test_layer_names_the_tile_bounds_and_the_composite_form(document):
    params = {p["name"]: p for p in document["paths"][XYZ]["get"]["parameters"]}
    one, several = params["layer_name"]["schema"]["anyOf"]
    assert one["enum"] == CATALOGUE
    assert "plots,beacons" in params["layer_name"]["description"]
    import re
    pattern = re.compile(several["pattern"])
    assert pattern.match("plots,beacons") and pattern.match("lgas,districts,plots")
    assert not pattern.match("plots") and not pattern.match("plots,roads") and not pattern.match("plots,")
    assert [(params[n]["schema"]["minimum"], params[n]["schema"]["maximum"]) for n in "zxy"] == [
        (1, 20), (0, 2 ** 20 - 1), (0, 2 ** 20 - 1)]
    for path in ("/gis/{layer_name}/zoom-info/", "/gis/{layer_name}/bbox/", "/gis/{layer_name}/",
                 "/gis/{layer_name}/tilejson.json", "/gis/{layer_name}/metadata.json"):
        layer = document["paths"][path]["get"]["parameters"][0]
        assert (layer["name"], layer["schema"]["enum"]) == ("layer_name", CATALOGUE), path
    invalidation = document["paths"]["/gis/cache/invalidate/{layer_name}"]["post"]["parameters"][0]
    assert invalidation["schema"]["enum"] == CATALOGUE + ["all"]


def test_the_layer_names_are_the_catalogue_when_the_description_is_made(monkeypatch):
    edited = copy.copy(tile_gate.LAYER_CONFIG)
    edited["parcels"] = edited.pop("plots")
    monkeypatch.setattr(tile_gate, "LAYER_CONFIG", edited)
    document = host_app_module.create_app().openapi()
    layer = document["paths"]["/gis/{layer_name}/"]["get"]["parameters"][0]
    assert layer["schema"]["enum"] == ["beacons", "cadzones", "districts", "lgas", "parcels"]
    xyz = document["paths"][XYZ]["get"]["parameters"][0]["schema"]["anyOf"]
    assert "parcels" in xyz[1]["pattern"] and "plots" not in xyz[1]["pattern"]


def test_caching_headers_and_retry_after_are_documented(document):
    xyz = document["paths"][XYZ]["get"]["responses"]
    assert set(xyz["200"]["headers"]) == {"Cache-Control", "ETag", "X-Cache"}
    assert set(xyz["304"]["headers"]) == {"Cache-Control", "ETag", "X-Cache"} and "content" not in xyz["304"]
    assert set(xyz["204"]["headers"]) == {"Cache-Control"}
    assert xyz["429"]["headers"]["Retry-After"]["schema"] == {"type": "integer"}
    assert xyz["429"]["headers"]["Retry-After"]["example"] == 1
    assert xyz["429"]["content"]["application/json"]["example"] == {
        "detail": "Too many map requests. Please slow down panning."}
    tilejson = document["paths"]["/gis/{layer_name}/tilejson.json"]["get"]["responses"]
    assert set(tilejson["200"]["headers"]) == {"Cache-Control", "ETag"}
    centroid = document["paths"]["/gis/{layer_name}/"]["get"]["responses"]
    assert set(centroid["200"]["headers"]) == {"Cache-Control"}


def test_plans_answer_json_or_png_and_document_their_errors(document):
    plan = document["paths"]["/plans/{plot_no}"]["get"]
    assert set(plan["responses"]["200"]["content"]) == {"application/json", "image/png"}
    assert plan["responses"]["200"]["content"]["image/png"]["schema"] == {"type": "string", "format": "binary"}
    for status in ("404", "422", "500", "503"):
        assert "application/json" in plan["responses"][status]["content"], status
    assert plan["responses"]["404"]["content"]["application/json"]["example"]["status"] == "error"
    params = {p["name"]: p for p in plan["parameters"]}
    assert params["format"]["schema"]["pattern"] == "^(json|png)$" and params["plot_no"]["description"]
    for path, media in (("/plans/{plot_no}.pdf", "application/pdf"), ("/plans/{plot_no}.sheet.png", "image/png")):
        answers = document["paths"][path]["get"]["responses"]
        assert list(answers["200"]["content"]) == [media] and "X-Plan-Scale" in answers["200"]["headers"]
        assert {"404", "500", "503"} <= set(answers)


async def test_documented_bounds_leave_the_answers_to_the_route(client):
    for path in ("/gis/plots/0/0/0.pbf", "/gis/plots/21/0/0.pbf", "/gis/plots/3/8/0.pbf", "/gis/plots/3/-1/0.pbf"):
        r = await client.get(path)
        assert r.status_code == 400 and r.json()["detail"].startswith("Invalid tile coordinates"), path
    assert (await client.get("/gis/roads/16/1/1.pbf")).status_code == 404


def test_examples_of_the_tile_route_name_a_tile_of_the_sample(document):
    import sample_data
    params = {p["name"]: p["example"] for p in document["paths"][XYZ]["get"]["parameters"]}
    assert (params["z"], params["x"], params["y"]) == sample_data.known_tile(16, "plots", "small")
