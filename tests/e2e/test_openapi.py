"""The service's answers against docs/openapi.yaml: for a sample of requests of every endpoint,
the status is one the description lists for that path, and the content type, body and headers
are the ones it gives for that status. Every documented status is reached by some sample, so
a change of behaviour, or a description that promises more than the service does, fails here.
"""
import json
import re
import uuid

import pytest
import yaml

from conftest import REPO
from test_endpoints import call, mongo  # noqa: F401  (fixture)

DESCRIPTION = yaml.safe_load((REPO / "docs/openapi.yaml").read_text())
BUNDLED = json.loads((REPO / "docs/openapi.json").read_text())
OPERATION_METHODS = {"get", "put", "post", "delete", "patch", "head", "trace"}
SHORT_BODY_LIMIT = 2048  # longer bodies go out chunked
OID = "65f0a1b2c3d4e5f60718293a"
BAD = "%00"  # a collection name that the database refuses


def resolve(node):
    while isinstance(node, dict) and "$ref" in node:
        target = DESCRIPTION
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def problems(value, schema, where="body"):
    """What is wrong with `value` under the JSON Schema subset the description uses."""
    schema = resolve(schema)
    if "oneOf" in schema:
        matching = [s for s in schema["oneOf"] if not problems(value, s, where)]
        return [] if len(matching) == 1 else [f"{where}: {len(matching)} of oneOf match {value!r}"]
    if "anyOf" in schema and not any(not problems(value, s, where) for s in schema["anyOf"]):
        return [f"{where}: {value!r} matches none of anyOf"]
    if "not" in schema and not problems(value, schema["not"], where):
        return [f"{where}: {value!r} matches what is excluded"]
    kinds = schema.get("type")
    if kinds is not None:
        kinds = kinds if isinstance(kinds, list) else [kinds]
        if not any(is_kind(value, kind) for kind in kinds):
            return [f"{where}: {value!r} is not {'/'.join(kinds)}"]
    found = []
    if "const" in schema and value != schema["const"]:
        found.append(f"{where}: {value!r} is not {schema['const']!r}")
    if "enum" in schema and value not in schema["enum"]:
        found.append(f"{where}: {value!r} is none of {schema['enum']!r}")
    if isinstance(value, str):
        if "pattern" in schema and not re.search(schema["pattern"], value):
            found.append(f"{where}: {value!r} does not match {schema['pattern']}")
        if len(value) < schema.get("minLength", 0):
            found.append(f"{where}: {value!r} is too short")
        if len(value) > schema.get("maxLength", len(value)):
            found.append(f"{where}: {value!r} is too long")
    if is_kind(value, "number"):
        if value < schema.get("minimum", value) or value > schema.get("maximum", value):
            found.append(f"{where}: {value!r} is out of range")
    if isinstance(value, (list, dict)):
        limit = schema.get("maxItems" if isinstance(value, list) else "maxProperties", len(value))
        if len(value) > limit:
            found.append(f"{where}: {value!r} has too many members")
    if schema.get("format") == "int64" and is_kind(value, "integer") and not -2**63 <= value < 2**63:
        found.append(f"{where}: {value} is out of the int64 range")
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        found += [f"{where}: {key} is missing" for key in schema.get("required", []) if key not in value]
        if schema.get("additionalProperties") is False:
            found += [f"{where}: {key} is not described" for key in value if key not in properties]
        for key, member in value.items():
            if key in properties:
                found += problems(member, properties[key], f"{where}.{key}")
    if isinstance(value, list) and "items" in schema:
        for index, item in enumerate(value):
            found += problems(item, schema["items"], f"{where}[{index}]")
    return found


def is_kind(value, kind):
    return {
        "null": value is None,
        "boolean": isinstance(value, bool),
        "object": isinstance(value, dict),
        "array": isinstance(value, list),
        "string": isinstance(value, str),
        "integer": (isinstance(value, int) and not isinstance(value, bool)
                    or isinstance(value, float) and value.is_integer()),
        "number": isinstance(value, (int, float)) and not isinstance(value, bool),
    }[kind]


def documented_operation(path, method):
    """The operation that describes a request: every method but OPTIONS is served alike, so
    they all answer as the path's one documented endpoint operation."""
    item = DESCRIPTION["paths"][path]
    if method == "OPTIONS":
        return "options", item["options"]
    (name,) = [m for m in item if m in OPERATION_METHODS]
    return name, item[name]


def check_answer(response, path, method):
    """Checks one answer against the description; gives back (operation, status) reached."""
    name, operation = documented_operation(path, method)
    responses = operation["responses"]
    status = str(response.status)
    assert status in responses, f"{method} {path}: {status} is not documented: {response.raw!r}"
    documented = resolve(responses[status])

    for header, declared in documented.get("headers", {}).items():
        value = response.header(header.lower())
        assert value is not None, f"{method} {path} {status}: no {header}"
        assert not problems(value, resolve(declared)["schema"], header), (header, value)

    content = documented.get("content", {})
    if not content:
        assert response.body == b"", f"{method} {path} {status}: body not documented"
        assert response.header("content-type") is None
        return name, path, status
    content_type = response.header("content-type")
    assert content_type in content, f"{method} {path} {status}: {content_type} is not documented"
    text = response.body.decode()
    value = json.loads(text) if content_type == "application/json" else text
    if content_type == "application/json":
        assert text.endswith("\n") and text.count("\n") == 1, "compact JSON and one line feed"
    found = problems(value, content[content_type]["schema"])
    assert not found, f"{method} {path} {status}: {found}"
    return name, path, status


def check_framing(response):
    """Short bodies carry a Content-Length; long ones come chunked (see the description)."""
    if response.status == 204:
        assert response.header("content-length") is None and not response.chunked
    elif len(response.body) > SHORT_BODY_LIMIT:
        assert response.chunked, f"a {len(response.body)}-byte body without chunked coding"
    else:
        assert response.header("content-length") == str(len(response.body))


@pytest.fixture(scope="module")
def collections(service, mongo):  # noqa: F811
    """A collection with one product, one with too many for a short body, an empty one and one
    holding a stored document that is no product."""
    names = {kind: f"openapi_{kind}_{uuid.uuid4().hex}" for kind in ("one", "long", "empty", "broken")}
    stored = call("POST", f"/create?collection={names['one']}", '{"name":"Lamp","price":19.5,"stock":3}')
    assert stored.status == 201
    for index in range(40):
        call("POST", f"/create?collection={names['long']}", json.dumps({"name": f"Item {index}", "price": index}))
    mongo[names["broken"]].insert_one({"name": "text price", "price": "12"})
    names["id"] = json.loads(stored.body)["id"]
    return names


# (method, path, query with {one}, {long}, {empty}, {broken} and {id} filled in, body)
SAMPLES = [
    ("POST", "/create", "collection={one}", '{"name":"Kettle","brand":"Boil","price":34.9,"stock":12}'),
    ("PATCH", "/create", "collection={one}", '{"NAME":"key case","id":"' + OID.upper() + '"}'),
    ("POST", "/create", "collection={one}", "null"),
    ("POST", "/create", "collection={one}", ""),
    ("POST", "/create", "collection={one}", '{"stock":1.5}'),
    ("POST", "/create", "", '{"name":"x"}'),
    ("POST", "/create", f"collection={BAD}", '{"name":"x"}'),
    ("GET", "/products", "collection={one}", None),
    ("DELETE", "/products", "collection={long}", None),
    ("GET", "/products", "collection={empty}", None),
    ("GET", "/products", "collection=", None),
    ("GET", "/products", "collection={broken}", None),
    ("GET", "/products", f"collection={BAD}", None),
    ("GET", "/get", "id={id}&collection={one}", None),
    ("PUT", "/get", "id={id}&collection={one}", None),
    ("GET", "/get", "collection={one}", None),
    ("GET", "/get", "id=xyz&collection={one}", None),
    ("GET", "/get", "id={id}", None),
    ("GET", "/get", f"id={OID}&collection={{one}}", None),
    ("PUT", "/update", "id={id}&collection={one}", '{"id":"{id}","name":"Lamp","price":21,"stock":2}'),
    ("POST", "/update", f"id={OID}&collection={{one}}", '{"name":"nobody"}'),
    ("PUT", "/update", "collection={one}", "{}"),
    ("PUT", "/update", "id=12&collection={one}", "{}"),
    ("PUT", "/update", "id={id}&collection={one}", "[1]"),
    ("PUT", "/update", "id={id}", "{}"),
    ("PUT", "/update", f"id={OID}&collection={BAD}", "{}"),
    ("DELETE", "/delete", f"id={OID}&collection={{one}}", None),
    ("GET", "/delete", f"id={OID}&collection={{one}}", None),
    ("DELETE", "/delete", "collection={one}", None),
    ("DELETE", "/delete", "id=g&collection={one}", None),
    ("DELETE", "/delete", "id={id}", None),
    ("DELETE", "/delete", f"id={OID}&collection={BAD}", None),
] + [("OPTIONS", path, "", None) for path in DESCRIPTION["paths"]]


def test_answers_match_the_description(collections):
    reached = set()
    for method, path, query, body in SAMPLES:
        target = path + ("?" + query.format(**collections) if query else "")
        if body is not None:
            body = body.replace("{id}", collections["id"])
        response = call(method, target, body)
        check_framing(response)
        reached.add(check_answer(response, path, method))

    documented = {(name, path, status)
                  for path, item in DESCRIPTION["paths"].items()
                  for name, operation in item.items() if name in OPERATION_METHODS | {"options"}
                  for status in operation["responses"]}
    assert documented - reached == set(), "documented answers that no sample reached"


def test_answers_outside_the_five_paths_are_described(service):
    """The not-found answer and the redirect of an unclean path are told in the overview."""
    overview = DESCRIPTION["info"]["description"]
    missing = call("GET", "/nothing")
    assert missing.status == 404
    assert f"`{missing.body.decode().rstrip()}`" in overview
    moved = call("GET", "//create?collection=a")
    assert moved.status_line.endswith(" 301 Moved Permanently")
    assert "`301 Moved Permanently`" in overview and moved.header("location") == "/create?collection=a"


def test_the_checker_refuses_what_the_description_does_not_allow():
    """The schema check itself: answers that break the description are caught."""
    product = resolve(DESCRIPTION["components"]["schemas"]["Product"])
    good = {"id": OID, "name": "", "brand": "", "price": 0, "description": "", "stock": 0}
    cases = [
        ({**good, "id": OID.upper()}, "does not match"),
        ({**good, "stock": 1.5}, "is not integer"),
        ({**good, "price": "1"}, "is not number"),
        ({**good, "extra": 1}, "is not described"),
        ({k: v for k, v in good.items() if k != "brand"}, "brand is missing"),
        ({**good, "stock": 2**63}, "int64"),
    ]
    assert problems(good, product) == []
    for value, expected in cases:
        assert any(expected in problem for problem in problems(value, product)), (value, expected)
    assert problems([], DESCRIPTION["components"]["schemas"]["ProductList"]) == []
    assert problems("[]", DESCRIPTION["components"]["schemas"]["ProductList"]) != []


def test_the_bundled_copy_reads_as_the_description():
    """docs/openapi.json, written by a strict YAML 1.2 reader, says what this YAML 1.1 reader
    reads: a construct the two versions read differently (a merge key) would part them."""
    assert BUNDLED == DESCRIPTION


# (the id member's JSON text in a create's body, the status, whether the id schema accepts the
# value). The service goes by the text's bytes (exactly 12 are taken as the identifier); the
# schema, which sees only values, must accept every accepted value and refuse those whose form
# settles the refusal.
ID_ROWS = [
    (f'"{OID}"', 201, True),
    (f'"{OID.upper()}"', 201, True),
    ('""', 201, True),
    ("null", 201, True),
    (f'{{"$oid": "{OID}"}}', 201, True),
    ('{"$oid": ""}', 201, True),
    ('"abcdefghij"', 201, True),
    ("123456789012", 201, True),
    ("-12345678901", 201, True),
    ("1234567890.5", 201, True),
    ('{"$oid": {}}', 201, True),
    ("[1,2,3,4,55]", 201, True),
    ("[          ]", 201, True),
    ('"\\u00e9abcd"', 201, True),
    ('"-7"', 400, False),
    ("-7", 400, False),
    ("26487", 400, False),
    ('"abc"', 400, False),
    (f'"{OID[:-1]}"', 400, False),
    (f'"{OID}0"', 400, False),
    ("true", 400, False),
    ("[1,2,3,4,5,6]", 400, False),
    ("1234567890123", 400, False),
    # Forms that may take 12 bytes, written here in fewer: the schema cannot tell.
    ("1.5", 400, True),
    ("[]", 400, True),
    ('{"$oid": 5}', 400, True),
    ('{"$oid":  5}', 201, True),
]


@pytest.mark.parametrize("text, status, described", ID_ROWS, ids=[row[0] for row in ID_ROWS])
def test_the_id_schema_states_the_accepted_forms(service, text, status, described):
    schema = DESCRIPTION["components"]["schemas"]["ProductInput"]["properties"]["id"]
    body = '{"name":"id form","id":' + text + "}"
    response = call("POST", f"/create?collection=openapi_ids_{uuid.uuid4().hex}", body)
    assert response.status == status, (body, response.raw)
    assert (problems(json.loads(text), schema) == []) == described, text


def runtime_value(expression, request_query, response_body):
    """The two kinds of runtime expression the links use."""
    if expression.startswith("$request.query."):
        return request_query[expression.removeprefix("$request.query.")]
    if expression.startswith("$response.body#/"):
        return response_body[expression.removeprefix("$response.body#/")]
    raise AssertionError(f"runtime expression not handled: {expression}")


def test_the_links_of_a_create_reach_its_product(service):
    """A stateful client follows create's links: each names a documented operation with its
    parameters, and the call it builds reaches the product just added."""
    _, create = documented_operation("/create", "POST")
    links = create["responses"]["201"]["links"]
    assert {link["operationId"] for link in links.values()} == {"getProduct", "updateProduct", "deleteProduct"}
    operations = {operation["operationId"]: (path, name, operation)
                  for path, item in DESCRIPTION["paths"].items()
                  for name, operation in item.items() if name in OPERATION_METHODS}
    query = {"collection": f"openapi_links_{uuid.uuid4().hex}"}
    created = call("POST", f"/create?collection={query['collection']}", '{"name":"Linked","stock":4}')
    assert created.status == 201
    product = json.loads(created.body)
    # The delete goes last: the get and the update need the product.
    for name in sorted(links, key=lambda name: links[name]["operationId"] == "deleteProduct"):
        path, method, operation = operations[links[name]["operationId"]]
        declared = {resolve(parameter)["name"] for parameter in operation["parameters"]}
        arguments = {key: runtime_value(value, query, product)
                     for key, value in links[name]["parameters"].items()}
        assert set(arguments) == declared, name
        target = path + "?" + "&".join(f"{key}={value}" for key, value in arguments.items())
        body = json.dumps({**product, "stock": 5}) if method == "put" else None
        response = call(method.upper(), target, body)
        assert check_answer(response, path, method.upper())[2] in {"200", "204"}, (name, response.raw)
    assert call("GET", f"/get?id={product['id']}&collection={query['collection']}").status == 404
