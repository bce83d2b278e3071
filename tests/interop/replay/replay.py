#!/usr/bin/env python3
"""Replays the change log of a pm-server into its records and its tree's
root, from docs/log.md ("Entries", "The record's canonical bytes",
"Replaying the log") and docs/verification.md (the tree) alone, and
compares them with what the service serves.

    replay.py http://127.0.0.1:22132

Reads the signed head (GET /dsu/merkle_head), the log's checkpoint and
entry bundles (tlog-tiles) and the records (GET /dsu/dataPoints). The head
and every head entry of the log must sign the tree the log's entries before
their `log` size give. Standard library only. Exit status 0 when the store
and the heads agree with the log, 1 with the differences on standard error
otherwise.
"""
import base64
import calendar
import hashlib
import json
import re
import struct
import sys
import urllib.request


def get(base, path):
    with urllib.request.urlopen(base + path, timeout=30) as r:
        return r.read()


# ---- the log -------------------------------------------------------------

def tile_index(n):
    """tlog-tiles path element: groups of three digits, all but the last
    prefixed with x."""
    digits = "%d" % n
    digits = "0" * (-len(digits) % 3) + digits
    groups = [digits[i:i + 3] for i in range(0, len(digits), 3)]
    return "/".join(["x" + g for g in groups[:-1]] + [groups[-1]])


def entries(base):
    note = get(base, "/dsu/log/checkpoint").decode()
    size = int(note.split("\n")[1])
    out = []
    for k in range((size + 255) // 256):
        width = min(256, size - 256 * k)
        path = "/dsu/log/tile/entries/" + tile_index(k) + ("" if width == 256 else ".p/%d" % width)
        bundle = get(base, path)
        while bundle:
            (length,) = struct.unpack(">H", bundle[:2])
            out.append(bundle[2:2 + length].decode())
            bundle = bundle[2 + length:]
    if len(out) != size:
        raise SystemExit("the bundles hold %d entries, the checkpoint %d" % (len(out), size))
    return out


def replay(texts, at=None):
    """id -> {oid: (digest, created, leaf)}, from version 2 entries; with at
    (a dict of log sizes), also at[n] = the tree (leaves, root) of the first
    n entries."""
    records = {}
    for i, text in enumerate(texts + [None]):
        if at is not None and i in at:
            at[i] = tree(records)
        if text is None:
            break
        e = json.loads(text)
        if e.get("v") != 2:
            raise SystemExit("entry %d is not of version 2: %s" % (i, text))
        kind = e["kind"]
        if kind in ("void", "head"):
            continue
        if kind == "drop":
            records.clear()
            continue
        ident, oid = e["id"], e["oid"]
        if kind in ("replace", "delete"):
            held = records.get(ident, {})
            if held.get(oid, (None,))[0] != e["before"]:
                raise SystemExit("entry %d changes a record the log does not hold: %s" % (i, text))
            del held[oid]
            if not held:
                records.pop(ident, None)
        if kind in ("create", "baseline", "replace"):
            records.setdefault(e.get("to", ident), {})[oid] = (e["after"], e["created"], e["leaf"])
    return records


# ---- the canonical bytes -------------------------------------------------

def cstring(key):
    return key.encode() + b"\0"


def document(elements):
    body = b"".join(elements)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def string(key, value):
    data = value.encode() + b"\0"
    return b"\x02" + cstring(key) + struct.pack("<i", len(data)) + data


def integer(key, value):
    if -2**31 <= value < 2**31:
        return b"\x10" + cstring(key) + struct.pack("<i", value)
    return b"\x12" + cstring(key) + struct.pack("<q", value)


def body_element(key, value):
    if value is None:
        return b"\x0a" + cstring(key)
    if value is True or value is False:
        return b"\x08" + cstring(key) + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x01" + cstring(key) + struct.pack("<d", float(value))
    if isinstance(value, str):
        return string(key, value)
    if isinstance(value, list):
        return b"\x04" + cstring(key) + document(body_element(str(i), v) for i, v in enumerate(value))
    return b"\x03" + cstring(key) + document(body_element(k, v) for k, v in value.items())


INSTANT = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?(Z|([+-])(\d\d):(\d\d))$")


def millis(rfc3339):
    m = INSTANT.match(rfc3339)
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    seconds = calendar.timegm((y, mo, d, h, mi, s))
    if m.group(8) != "Z":
        offset = int(m.group(10)) * 3600 + int(m.group(11)) * 60
        seconds -= offset if m.group(9) == "+" else -offset
    return seconds * 1000 + int((m.group(7) or "0").ljust(3, "0")[:3])


def canonical(record):
    """The canonical bytes of a record as GET answers it."""
    h = record["header"]
    v = h["schema_id"]["version"]
    p = h["acquisition_provenance"]
    extra = h["additional_properties"]
    header = []
    if h["id"]:
        header.append(string("id", h["id"]))
    header += [
        b"\x09" + cstring("creation_date_time") + struct.pack("<q", millis(h["creation_date_time"])),
        b"\x03" + cstring("schema_id") + document([
            string("namespace", h["schema_id"]["namespace"]), string("name", h["schema_id"]["name"]),
            b"\x03" + cstring("version") + document([integer("major", v["major"]),
                                                     integer("minor", v["minor"])])]),
        b"\x03" + cstring("acquisition_provenance") + document([
            string("source_name", p["source_name"]),
            string("source_creation_date_time", p["source_creation_date_time"]),
            string("modality", p["modality"])]),
        string("user_id", h["user_id"]),
        b"\x03" + cstring("additional_properties") + document(
            [integer(k, extra[k]) for k in ("sequence_id", "delete") if extra[k] != 0]),
    ]
    return document([b"\x07" + cstring("_id") + bytes.fromhex(record["id"]),
                     b"\x03" + cstring("header") + document(header),
                     body_element("body", record["body"])])


# ---- the tree ------------------------------------------------------------

def root(leaves):
    level = [bytes.fromhex(x) for x in leaves]
    if len(level) == 1:
        return hashlib.sha256(level[0]).digest()
    while len(level) > 1:
        level = [hashlib.sha256(b"".join(level[i:i + 2])).digest() for i in range(0, len(level), 2)]
    return level[0]


def tree(records):
    """(number of leaves, root) of the tree over the records: leaves in the
    tree's order, creation instant, equal instants by _id; (0, None) for
    none."""
    leaves = sorted((created, oid, leaf) for held in records.values()
                    for oid, (_, created, leaf) in held.items())
    return (len(leaves), root([x[2] for x in leaves]) if leaves else None)


def main():
    base = sys.argv[1].rstrip("/")
    # The head first: the checkpoint read after it covers its log size.
    head = get(base, "/dsu/merkle_head").decode().split("\n")
    head_log = next(int(line[4:]) for line in head[5:] if line.startswith("log "))
    texts = entries(base)
    heads = [(i, json.loads(t)) for i, t in enumerate(texts) if json.loads(t)["kind"] == "head"]
    at = {e["log"]: None for _, e in heads}
    at[head_log] = None
    replayed = replay(texts, at)
    from_log = {i: sorted((oid, d) for oid, (d, _, _) in held.items()) for i, held in replayed.items()}

    # Body numbers are doubles: "-0" is -0.0, which an int would lose.
    listed = json.loads(get(base, "/dsu/dataPoints?limit=1000"),
                        parse_int=lambda text: -0.0 if text == "-0" else int(text))
    from_store = {}
    for record in listed:
        digest = hashlib.sha256(canonical(record)).hexdigest()
        from_store.setdefault(record["header"]["id"], []).append((record["id"], digest))
    from_store = {i: sorted(v) for i, v in from_store.items()}

    problems = []
    for ident in sorted(set(from_log) | set(from_store)):
        if from_log.get(ident) != from_store.get(ident):
            problems.append("id %s: the log says %s, the store holds %s"
                            % (json.dumps(ident), from_log.get(ident), from_store.get(ident)))

    # Every head, served or recorded, signs the tree of the entries before
    # its log size.
    def check(what, size, root_bytes, log):
        if at[log] is None:
            problems.append("%s says the log had %d entries, more than the %d served"
                            % (what, log, len(texts)))
            return
        leaves, want = at[log]
        if size != leaves or root_bytes != want:
            problems.append("%s signs %d leaves, root %s; the log's first %d entries give %d, root %s"
                            % (what, size, base64.b64encode(root_bytes).decode(), log, leaves,
                               base64.b64encode(want or b"").decode()))
    check("the head", int(head[2]), base64.b64decode(head[3]), head_log)
    for i, e in heads:
        if e["log"] > i:
            problems.append("head entry %d says it was derived from %d entries" % (i, e["log"]))
        else:
            check("head entry %d" % i, e["size"], bytes.fromhex(e["root"]), e["log"])

    leaves, _ = tree(replayed)
    for p in problems:
        print(p, file=sys.stderr)
    print("%d entries, %d ids, %d leaves, %d head entries: %s" % (
        len(texts), len(from_log), leaves, len(heads), "agree" if not problems else "DISAGREE"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
