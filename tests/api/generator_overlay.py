"""A copy of docs/openapi.yaml that client generators can take whole.

docs/openapi.yaml states what the service accepts: a request body that is
an object or null, a data point body of any JSON type, four forms of an
ObjectId. openapi-python-client cannot build a model from such type unions
and leaves out the create and the replace ("Endpoint will not be
generated"). The copy made here keeps every operation and narrows only the
schemas below to one form the service accepts; nothing else changes.

    python3 generator_overlay.py IN.yaml OUT.yaml

Each change first checks that the schema it changes still reads as it did
when the change was written, and stops otherwise: an edit of the document
must be looked at here too, never silently slip through.
"""

from __future__ import annotations

import sys
from typing import Any

import yaml


def _expect(schemas: dict[str, Any], name: str, key: str, value: Any) -> dict[str, Any]:
    schema = schemas.get(name)
    if not isinstance(schema, dict) or schema.get(key) != value:
        found = schema.get(key) if isinstance(schema, dict) else schema
        raise SystemExit(
            f"generator_overlay.py: components.schemas.{name}.{key} is {found!r}, "
            f"not {value!r}: look at this overlay again"
        )
    return schema


def derive(document: dict[str, Any]) -> dict[str, Any]:
    """Narrows the schemas of `document` (changed in place, and returned)."""
    schemas = document["components"]["schemas"]

    # The request body: the object form (null binds like {}).
    _expect(schemas, "DataPointInput", "type", ["object", "null"])["type"] = "object"

    # A data point's body may be any JSON value: a schema without a type
    # says the same, and generators take it as "any".
    json_value = _expect(schemas, "JsonValue", "type", ["object", "array", "string", "number", "boolean", "null"])
    del json_value["type"]

    # An ObjectId in a body: the plain form of 24 digits (a create replaces
    # it anyway). The two object forms give models of the same name.
    object_id = schemas["ObjectIdInput"]
    if [form.get("type") for form in object_id.get("anyOf", [])] != ["string", "null", "object", "object"]:
        raise SystemExit("generator_overlay.py: components.schemas.ObjectIdInput changed: look at this overlay again")
    schemas["ObjectIdInput"] = {
        "description": "24 hexadecimal digits in either case; empty or null for none.",
        "type": ["string", "null"],
        "pattern": object_id["anyOf"][0]["pattern"],
    }

    # A generated model keeps unknown keys in an attribute named
    # additional_properties, which hides the header's own field of that
    # name. The service ignores unknown keys: leave them out.
    header = _expect(schemas, "HeaderInput", "type", ["object", "null"])
    if "additional_properties" not in header.get("properties", {}):
        raise SystemExit("generator_overlay.py: components.schemas.HeaderInput changed: look at this overlay again")
    header["additionalProperties"] = False
    return document


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: generator_overlay.py IN.yaml OUT.yaml", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        document = yaml.safe_load(f)
    with open(argv[2], "w", encoding="utf-8") as f:
        yaml.safe_dump(derive(document), f, sort_keys=False, allow_unicode=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
