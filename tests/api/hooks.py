"""Checks of our own for the schemathesis run of tests/api/run-schemathesis.sh.

Loaded through SCHEMATHESIS_HOOKS. Beside schemathesis's own checks of the
status, content type, headers and schema against docs/openapi.yaml, these
check what a JSON Schema cannot state:

- server_errors_only_where_prescribed: a 5xx is accepted only where the
  service's contract answers 500 (it replaces schemathesis's
  not_a_server_error, which would accept every listed 500 whatever caused
  it);
- cors_headers_follow_origin: the two CORS headers on every answer to a
  request with an Origin, and none without;
- total_count_is_array_length: X-Total-Count is the number of elements of
  the array answered;
- record_keys_in_order: the keys of every record in the order the document
  gives, and the keys of objects in a data point's body sorted by their
  bytes.
"""

from __future__ import annotations

import hashlib
import json
import re
from datetime import datetime, timezone
from typing import Any
from urllib.parse import unquote

import requests
import schemathesis
from schemathesis import Case, Response

BASE_URL = "http://127.0.0.1:22132"

# Header ids of records stored with a creation time that the service cannot
# write back as JSON (its year in UTC, the host's zone in the run, lies
# outside 0..9999): reads of them answer 500 by contract. Cleared when the
# database is dropped.
unwritable_ids: set[str] = set()


# --- the bodies we send ------------------------------------------------------

INTEGER_KEYS = {"sequence_id", "delete", "major", "minor"}


def _integers_without_fraction(value: Any) -> Any:
    """JSON Schema counts 3.0 as an integer and the generator writes it so;
    the service binds integers written without fraction or exponent only.
    Writes integral numbers of the integer fields as such, so a request the
    schema calls valid is one the service is meant to take."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            if (
                isinstance(k, str)
                and k.lower() in INTEGER_KEYS
                and isinstance(v, float)
                and v.is_integer()
                and abs(v) < 2**63
            ):
                v = int(v)
            out[k] = _integers_without_fraction(v)
        return out
    if isinstance(value, list):
        return [_integers_without_fraction(v) for v in value]
    return value


@schemathesis.hook
def map_body(context, body):
    return _integers_without_fraction(body)


# --- the stateful run ------------------------------------------------------------

# Leaf hashes of records the stateful run created, for its hash queries.
created_leaf_hashes: list[str] = []
_next_id = 0


def _phase(case: Case) -> str | None:
    meta = getattr(case, "meta", None) or getattr(case, "_meta", None)
    phase = getattr(meta, "phase", None)
    return str(getattr(phase, "name", "")) or None


@schemathesis.hook
def map_case(context, case: Case) -> Case:
    """In the stateful run, a create or replace gets a header id that can
    stand in a path (the links read it back there: an empty id would make
    another path), and a hash query asks for the leaf hash of a record created
    before it (else it would only ever ask for random digits)."""
    global _next_id
    if _phase(case) != "stateful":
        return case
    op = case.operation.definition.raw.get("operationId")
    if op == "createDataPoint" and (case.body is None or isinstance(case.body, dict)):
        header = None
        body = {}
        for k, v in (case.body or {}).items():
            if isinstance(k, str) and k.lower() == "header":
                header = v
            else:
                body[k] = v
        header = dict(header) if isinstance(header, dict) else {}
        for k in [k for k in header if k.lower() == "id"]:
            del header[k]
        _next_id += 1
        header["id"] = f"st-{_next_id}"
        body["header"] = header
        case.body = body
    elif op == "replaceDataPoint" and (case.body is None or isinstance(case.body, dict)):
        # The links after a replace read its header id back in a path too:
        # one that cannot stand there becomes the path's id.
        body = dict(case.body or {})
        header_keys = [k for k in body if isinstance(k, str) and k.lower() == "header"]
        header = body[header_keys[-1]] if header_keys else None
        header = dict(header) if isinstance(header, dict) else {}
        id_keys = [k for k in header if k.lower() == "id"]
        bound = header[id_keys[-1]] if id_keys else None
        if not (isinstance(bound, str) and re.fullmatch(r"(?!\.\.?$)[^/]+", bound)):
            for k in header_keys:
                del body[k]
            for k in id_keys:
                del header[k]
            header["id"] = _path_id(case)
            body["header"] = header
            case.body = body
    elif op == "findTreeHash" and created_leaf_hashes:
        case.path_parameters = {"id": created_leaf_hashes[_next_id % len(created_leaf_hashes)]}
    return case


def _leaf_hash(header_id: str, sequence_id: int) -> str:
    # The ids made above need no escaping in the leaf text.
    text = '{"header":{"id":"%s","additional_properties":{"sequence_id":%d}}}' % (header_id, sequence_id)
    return hashlib.sha256(text.encode()).hexdigest()


# --- server errors -------------------------------------------------------------


def _unstorable(value: Any, in_array: bool = False) -> bool:
    """True when the database refuses to store this body value: a key holding
    a NUL byte or a dot, or starting with "$", at any depth; and, on
    FerretDB (the test database), an array directly inside an array."""
    if isinstance(value, dict):
        for k, v in value.items():
            if "\0" in k or "." in k or k.startswith("$"):
                return True
            if _unstorable(v):
                return True
        return False
    if isinstance(value, list):
        if in_array:
            return True
        return any(_unstorable(v, True) for v in value)
    return False


def _bound_body(body: Any) -> Any:
    """The value the service binds as "body": the last key matching "body"
    ignoring case."""
    found = None
    if isinstance(body, dict):
        for k, v in body.items():
            if isinstance(k, str) and k.lower() == "body":
                found = v
    return found


def _bound_object_id(body: Any) -> str | None:
    """The 24 hex digits of the "id" the body gives, or None."""
    if not isinstance(body, dict):
        return None
    value = None
    for k, v in body.items():
        if isinstance(k, str) and k.lower() == "id":
            value = v
    if isinstance(value, dict):
        inner = None
        for k, v in value.items():
            if k.lower() == "$oidfunc" and isinstance(v, dict) and inner is None:
                inner = next((x for kk, x in v.items() if kk.lower() == "id"), None)
        for k, v in value.items():
            if k.lower() == "$oid":
                inner = v
        value = inner
    if isinstance(value, str) and len(value) == 24:
        return value.lower()
    return None


def _query_int(case: Case, name: str) -> int | None:
    value = (case.query or {}).get(name)
    if value is None:
        return None
    if isinstance(value, list):
        value = value[0] if value else None
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, str) and re.fullmatch(r"[+-]?[0-9]+", value):
        return int(value)
    return None


# Schemathesis holds path parameters percent-encoded, as they go on the wire
# (links and generated values alike), and the service decodes them.


def _path_id(case: Case) -> str:
    """The header id the service reads from the path of this case."""
    return unquote(str(case.path_parameters.get("id", "")))


def _record_at(case: Case) -> requests.Response:
    """The read of the data point at this case's path, sent as the case sent it."""
    return requests.get(f"{BASE_URL}/dsu/dataPoints/{case.path_parameters.get('id', '')}", timeout=70)


def _prescribed_500(case: Case) -> str | None:
    """Why the contract answers this request 500, or None when it does not."""
    op = case.operation.definition.raw.get("operationId")
    if op in ("listDataPoints", "listDataPointIds"):
        offset = _query_int(case, "offset")
        if offset is not None and offset < 0:
            return "negative offset"
        if op == "listDataPoints" and unwritable_ids:
            return "a stored creation time cannot be written"
        return None
    if op == "getDataPoint":
        if _path_id(case) in unwritable_ids:
            return "its creation time cannot be written"
        return None
    if op in ("createDataPoint", "replaceDataPoint"):
        if _unstorable(_bound_body(case.body)):
            return "the database refuses the body"
    if op in ("replaceDataPoint", "deleteDataPoint"):
        now = _record_at(case)
        if now.status_code == 404:
            return "no data point has the id"
        if op == "replaceDataPoint" and now.status_code == 200:
            wanted = _bound_object_id(case.body)
            if wanted is not None and now.json().get("id") != wanted:
                return "the body's id is not the stored one's"
    return None


def _log_unavailable(case: Case, response: Response) -> str | None:
    """Why a change-log route may answer 503: the whole log is unavailable
    (not configured, no key, a rollback found), so its checkpoint answers
    503 with a JSON string too."""
    if "log" not in case.operation.definition.raw.get("tags", []):
        return None
    checkpoint = requests.get(f"{BASE_URL}/dsu/log/checkpoint", timeout=70)
    if checkpoint.status_code != 503 or not response.text.startswith('"'):
        return None
    return "the change log is unavailable"


@schemathesis.check
def server_errors_only_where_prescribed(ctx, response: Response, case: Case) -> bool | None:
    if response.status_code < 500:
        return None
    if response.status_code == 503 and _log_unavailable(case, response) is not None:
        return None
    reason = _prescribed_500(case) if response.status_code == 500 else None
    if reason is None:
        raise AssertionError(
            f"{response.status_code} that the service's contract does not prescribe for this request"
        )
    documented = case.operation.definition.raw.get("responses", {})
    if "500" not in documented:
        raise AssertionError(f"500 ({reason}) is not listed for this operation")
    return None


# --- what the document states in words -------------------------------------------


@schemathesis.check
def cors_headers_follow_origin(ctx, response: Response, case: Case) -> bool | None:
    origin = (case.headers or {}).get("Origin")
    allow_origin = response.headers.get("access-control-allow-origin")
    allow_credentials = response.headers.get("access-control-allow-credentials")
    if origin:
        if allow_origin != ["*"] or allow_credentials != ["true"]:
            raise AssertionError(
                "a request with an Origin must be answered with Access-Control-Allow-Origin: * "
                f"and Access-Control-Allow-Credentials: true; got {allow_origin!r} and "
                f"{allow_credentials!r}"
            )
    else:
        cors = [k for k in response.headers if k.lower().startswith("access-control-")]
        if cors:
            raise AssertionError(f"a request without an Origin got CORS headers {cors}")
    return None


@schemathesis.check
def total_count_is_array_length(ctx, response: Response, case: Case) -> bool | None:
    values = response.headers.get("x-total-count")
    if not values or response.status_code != 200:
        return None
    body = json.loads(response.content)
    if not isinstance(body, list) or values != [str(len(body))]:
        raise AssertionError(f"X-Total-Count {values!r} for an answer of {len(body)} elements")
    return None


HEADER_KEYS = [
    "id",
    "creation_date_time",
    "schema_id",
    "acquisition_provenance",
    "user_id",
    "additional_properties",
]
ADDITIONAL_KEYS = ["sequence_id", "delete"]
TREE_ROW_KEYS = ["user_id", "node", "parent", "left", "right"]


class _Object:
    """A JSON object with its keys in the order of the text."""

    __slots__ = ("pairs",)

    def __init__(self, pairs):
        self.pairs = pairs


def _keys(node) -> list[str]:
    return [k for k, _ in node.pairs]


def _get(node, key):
    return next(v for k, v in node.pairs if k == key)


def _expect(node, keys: list[str], where: str) -> None:
    if not isinstance(node, _Object):
        raise AssertionError(f"{where}: {node!r} instead of an object with the keys {keys}")
    if _keys(node) != keys:
        raise AssertionError(f"{where}: keys {_keys(node)} instead of {keys}")


def _sorted_body(node, where: str) -> None:
    if isinstance(node, _Object):
        keys = _keys(node)
        if keys != sorted(keys, key=lambda k: k.encode("utf-8", "surrogatepass")):
            raise AssertionError(f"{where}: body keys {keys} not in byte order")
        for k, v in node.pairs:
            _sorted_body(v, f"{where}.{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            _sorted_body(v, f"{where}[{i}]")


def _data_point(node, where: str) -> None:
    keys = _keys(node) if isinstance(node, _Object) else []
    _expect(node, (["id"] if keys[:1] == ["id"] else []) + ["header", "body"], where)
    header = _get(node, "header")
    _expect(header, HEADER_KEYS, f"{where}.header")
    _expect(_get(header, "schema_id"), ["namespace", "name", "version"], f"{where}.header.schema_id")
    _expect(_get(_get(header, "schema_id"), "version"), ["major", "minor"], f"{where}.header.schema_id.version")
    _expect(
        _get(header, "acquisition_provenance"),
        ["source_name", "source_creation_date_time", "modality"],
        f"{where}.header.acquisition_provenance",
    )
    _expect(_get(header, "additional_properties"), ADDITIONAL_KEYS, f"{where}.header.additional_properties")
    _sorted_body(_get(node, "body"), f"{where}.body")


@schemathesis.check
def record_keys_in_order(ctx, response: Response, case: Case) -> bool | None:
    if response.status_code not in (200, 201):
        return None
    op = case.operation.definition.raw.get("operationId")
    if op not in (
        "createDataPoint",
        "replaceDataPoint",
        "getDataPoint",
        "listDataPoints",
        "listDataPointIds",
        "viewTree",
    ):
        return None
    body = json.loads(response.content, object_pairs_hook=_Object)
    if op in ("createDataPoint", "replaceDataPoint", "getDataPoint"):
        _data_point(body, "record")
    elif op == "listDataPoints":
        for i, item in enumerate(body):
            _data_point(item, f"[{i}]")
    elif op == "listDataPointIds":
        for i, item in enumerate(body):
            _expect(item, ["Header"], f"[{i}]")
            _expect(_get(item, "Header"), ["id", "additional_properties"], f"[{i}].Header")
            _expect(_get(_get(item, "Header"), "additional_properties"), ADDITIONAL_KEYS, f"[{i}].Header.additional_properties")
    else:
        for i, item in enumerate(body):
            _expect(item, TREE_ROW_KEYS, f"[{i}]")
    return None


# --- known faults of the service ------------------------------------------------
# Each one is reported; remove its entry once the service is fixed. None at
# present.


# --- bookkeeping -----------------------------------------------------------------


def _utc_year_outside_range(text: str) -> bool:
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.\d+)?(Z|[+-]\d\d:\d\d)", text)
    if not m:
        return False
    year = int(m.group(1))
    if 1 < year < 9999:
        return False
    zone = m.group(7)
    minutes = 0 if zone == "Z" else (1 if zone[0] == "+" else -1) * (int(zone[1:3]) * 60 + int(zone[4:6]))
    # Shift by the offset in whole minutes; only the years 0, 1, 9998 and
    # 9999 can leave 0..9999.
    day_minutes = int(m.group(4)) * 60 + int(m.group(5)) - minutes
    if year <= 1:
        return year == 0 and m.group(2) == "01" and m.group(3) == "01" and day_minutes < 0
    return year == 9999 and m.group(2) == "12" and m.group(3) == "31" and day_minutes >= 24 * 60


@schemathesis.hook
def after_call(context, case: Case, response: Response) -> None:
    op = case.operation.definition.raw.get("operationId")
    if op == "dropDatabase" and response.status_code == 200:
        unwritable_ids.clear()
    elif op in ("createDataPoint", "replaceDataPoint") and response.status_code == 201:
        try:
            header = json.loads(response.content)["header"]
        except (ValueError, KeyError, TypeError):
            return
        if op == "createDataPoint" and re.fullmatch(r"st-[0-9]+", header.get("id", "")):
            seq = header["additional_properties"]["sequence_id"]
            created_leaf_hashes.append(_leaf_hash(header["id"], seq))
        if _utc_year_outside_range(header.get("creation_date_time", "")):
            unwritable_ids.add(header.get("id", ""))
