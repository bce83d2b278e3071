"""A client generated from the API document, against the live service.

    python generated_client_test.py DOCUMENT BASE_URL

Makes a generator-friendly copy of DOCUMENT (generator_overlay.py),
generates a Python client from it with openapi-python-client in a temporary
directory, and checks that

- the generator takes the copy without a warning and makes a function for
  every operation of DOCUMENT;
- a data point is created, read, replaced, read again and deleted through
  the generated functions, each answer with its documented status and the
  fields sent (its header id needs percent-encoding in the path);
- a tile read through the generated function (its slashes sent as %2F)
  answers the same bytes as the tlog-tiles path with plain slashes.

Exit status 0 when all of it holds; a failed check raises.
"""

from __future__ import annotations

import importlib
import re
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

import httpx
import yaml

import generator_overlay

PACKAGE = "pm_client"


def snake(name: str) -> str:
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower().replace("-", "_")


def generate(document: Path, into: Path) -> None:
    with open(document, encoding="utf-8") as f:
        original = yaml.safe_load(f)
    friendly = into / "openapi.yaml"
    with open(friendly, "w", encoding="utf-8") as f:
        yaml.safe_dump(generator_overlay.derive(original), f, sort_keys=False, allow_unicode=True)
    # No formatter afterwards: the code is read once and thrown away.
    config = into / "generator.yaml"
    config.write_text("post_hooks: []\n", encoding="utf-8")
    generator = Path(sys.executable).parent / "openapi-python-client"
    run = subprocess.run(
        [generator, "generate", "--path", friendly, "--output-path", into / PACKAGE,
         "--meta", "none", "--config", config],
        capture_output=True, text=True, check=False,
    )
    said = run.stdout + run.stderr
    if run.returncode != 0 or "warning" in said.lower() or "will not be generated" in said:
        raise AssertionError(f"openapi-python-client (exit {run.returncode}) said:\n{said}")

    with open(document, encoding="utf-8") as f:
        wanted = {
            f"{snake(op['tags'][0])}/{snake(op['operationId'])}.py"
            for item in yaml.safe_load(f)["paths"].values()
            for method, op in item.items()
            if method in ("get", "put", "post", "delete")
        }
    made = {str(p.relative_to(into / PACKAGE / "api")) for p in (into / PACKAGE / "api").glob("*/*.py")}
    missing = wanted - made
    if missing:
        raise AssertionError(f"no generated function for {sorted(missing)}")


def expect(got, want, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: {got!r}, wanted {want!r}")


def same_instant(a: str, b: str) -> bool:
    return datetime.fromisoformat(a) == datetime.fromisoformat(b)


def check_record(record, sent: dict, what: str) -> None:
    header = record.header
    expect(header.id, sent["id"], f"{what}: header.id")
    expect(header.user_id, "test_id", f"{what}: header.user_id")
    if not same_instant(header.creation_date_time, sent["creation_date_time"]):
        raise AssertionError(f"{what}: creation_date_time {header.creation_date_time!r}, "
                             f"wanted the instant {sent['creation_date_time']!r}")
    expect((header.schema_id.namespace, header.schema_id.name), ("omh", sent["name"]), f"{what}: schema_id")
    expect((header.schema_id.version.major, header.schema_id.version.minor), (1, sent["minor"]),
           f"{what}: schema_id.version")
    expect(header.acquisition_provenance.source_name, "watch", f"{what}: acquisition_provenance.source_name")
    expect(header.additional_properties.sequence_id, sent["sequence_id"], f"{what}: sequence_id")
    expect(header.additional_properties.delete, 0, f"{what}: delete")
    expect(record.body, sent["body"], f"{what}: body")


def crud(base_url: str) -> None:
    client_module = importlib.import_module(f"{PACKAGE}.client")
    models = importlib.import_module(f"{PACKAGE}.models")
    ops = {name: importlib.import_module(f"{PACKAGE}.api.data_points.{name}")
           for name in ("create_data_point", "get_data_point", "replace_data_point", "delete_data_point")}
    client = client_module.Client(base_url=base_url, raise_on_unexpected_status=True, timeout=httpx.Timeout(70))

    def body(sent: dict):
        header = models.HeaderInputType0(
            id=sent["id"],
            creation_date_time=sent["creation_date_time"],
            schema_id=models.SchemaIDInputType0(
                namespace="omh", name=sent["name"],
                version=models.VersionInputType0(major=1, minor=sent["minor"])),
            acquisition_provenance=models.ProvenanceInputType0(
                source_name="watch", source_creation_date_time="2018-05-01T09:59:58+02:00", modality="sensed"),
            additional_properties=models.AdditionalPropertiesInputType0(sequence_id=sent["sequence_id"], delete=0),
        )
        return models.DataPointInput(header=header, body=sent["body"])

    # Space, "?", "#" and a non-ASCII letter: the client must encode them
    # for the path, and the service decode them.
    header_id = f"generated client {time.time_ns()} ä?#"
    first = {"id": header_id, "creation_date_time": "2018-05-01T10:00:00.123+02:00", "name": "heart-rate",
             "minor": 0, "sequence_id": 3, "body": {"a": [1.5, "x"], "b": 1}}
    created = ops["create_data_point"].sync_detailed(client=client, body=body(first))
    expect(created.status_code, 201, "create: status")
    check_record(created.parsed, first, "create")
    object_id = created.parsed.id
    if not re.fullmatch(r"[0-9a-f]{24}", object_id):
        raise AssertionError(f"create: id {object_id!r} is not 24 hexadecimal digits")

    read = ops["get_data_point"].sync_detailed(header_id, client=client)
    expect(read.status_code, 200, "read: status")
    check_record(read.parsed, first, "read")
    expect(read.parsed.id, object_id, "read: id")

    second = {"id": header_id, "creation_date_time": "2019-06-02T11:30:00Z", "name": "step-count",
              "minor": 2, "sequence_id": 4, "body": {"steps": 1200}}
    replaced = ops["replace_data_point"].sync_detailed(header_id, client=client, body=body(second))
    expect(replaced.status_code, 201, "replace: status")
    check_record(replaced.parsed, second, "replace")

    reread = ops["get_data_point"].sync_detailed(header_id, client=client)
    expect(reread.status_code, 200, "read after replace: status")
    check_record(reread.parsed, second, "read after replace")
    expect(reread.parsed.id, object_id, "read after replace: id (a replace keeps the identity)")

    deleted = ops["delete_data_point"].sync_detailed(header_id, client=client)
    expect(deleted.status_code, 200, "delete: status")
    expect((deleted.parsed.message, deleted.parsed.status), ("Deleted successfully!", 200), "delete: answer")

    gone = ops["get_data_point"].sync_detailed(header_id, client=client)
    expect(gone.status_code, 404, "read after delete: status")


def tiles(base_url: str) -> None:
    """The tile route through the generated function: the create, the
    replace and the delete above are the log's first three entries."""
    client_module = importlib.import_module(f"{PACKAGE}.client")
    checkpoint = importlib.import_module(f"{PACKAGE}.api.log.get_log_checkpoint")
    get_tile = importlib.import_module(f"{PACKAGE}.api.log.get_log_tile")
    client = client_module.Client(base_url=base_url, raise_on_unexpected_status=True, timeout=httpx.Timeout(70))

    # Checkpoints are signed by a background pass: wait for one of 3.
    size = 0
    deadline = time.monotonic() + 60
    while size < 3:
        answer = checkpoint.sync_detailed(client=client)
        if answer.status_code == 200:
            size = int(answer.content.decode().split("\n")[1])
        elif answer.status_code != 404:
            raise AssertionError(f"checkpoint: status {answer.status_code}: {answer.content!r}")
        if size < 3:
            if time.monotonic() > deadline:
                raise AssertionError(f"no checkpoint of 3 entries after 60 s (latest size {size})")
            time.sleep(0.2)
    expect(size, 3, "checkpoint size")

    for tile, length in ((f"0/000.p/{size}", 32 * size), (f"entries/000.p/{size}", None)):
        generated = get_tile.sync_detailed(tile, client=client)
        expect(generated.status_code, 200, f"tile {tile} through the generated client: status")
        plain = httpx.get(f"{base_url}/dsu/log/tile/{tile}", timeout=70)
        expect(plain.status_code, 200, f"tile {tile} by its plain path: status")
        expect(generated.content, plain.content, f"tile {tile}: the generated client's bytes")
        if length is not None:
            expect(len(plain.content), length, f"tile {tile}: length")
        elif not plain.content:
            raise AssertionError(f"tile {tile}: empty")


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: generated_client_test.py DOCUMENT BASE_URL", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="pm-generated-client.") as tmp:
        generate(Path(argv[1]), Path(tmp))
        sys.path.insert(0, tmp)
        crud(argv[2])
        tiles(argv[2])
    print("generated client: create, read, replace, delete and two tiles as documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
