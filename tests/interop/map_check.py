#!/usr/bin/env python3
"""An independent check of the map of the store, written from the text of
docs/verification.md ("The map of the store") with hashlib alone.

It recomputes the test vectors printed in that file, and for every map the
fixture writes (pm-map-fixture: maps, their roots and proofs made by the
service's code) it rebuilds the full 256-level tree naively, compares the
root and every proof byte for byte, verifies each proof by the fold, and
makes sure that tampered proofs and wrong records are refused.

Usage: map_check.py FIXTURE DOC
"""
import hashlib
import re
import subprocess
import sys

DEPTH = 256


def sha(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def node(left, right):
    return sha(b"pm/map/v1/node", left, right)


EMPTY = [b""] * (DEPTH + 1)
EMPTY[DEPTH] = sha(b"pm/map/v1/empty")
for _d in range(DEPTH - 1, -1, -1):
    EMPTY[_d] = node(EMPTY[_d + 1], EMPTY[_d + 1])


def key_of(header_id):
    return sha(header_id)


def value_digest(entries):
    return sha(b"pm/map/v1/value", len(entries).to_bytes(8, "big"),
               *(oid + digest for oid, digest in entries))


def leaf(key, entries):
    return sha(b"pm/map/v1/leaf", key, value_digest(entries))


def bit(key, d):
    return (key[d // 8] >> (7 - d % 8)) & 1


class FullTree:
    """Every non-empty node of the 256-level tree, by (depth, path bits)."""

    def __init__(self, contents):
        self.nodes = {}
        leaves = [(key_of(i), leaf(key_of(i), e)) for i, e in contents.items() if e]
        self.root = self._hash(leaves, 0, 0)

    def _hash(self, leaves, depth, path):
        if not leaves:
            return EMPTY[depth]
        if depth == DEPTH:
            h = leaves[0][1]
        else:
            h = node(self._hash([l for l in leaves if bit(l[0], depth) == 0], depth + 1, path * 2),
                     self._hash([l for l in leaves if bit(l[0], depth) == 1], depth + 1, path * 2 + 1))
        self.nodes[(depth, path)] = h
        return h

    def proof(self, key):
        bitmap = bytearray(32)
        siblings = []
        k = int.from_bytes(key, "big")
        for d in range(DEPTH, 0, -1):
            sibling_path = (k >> (DEPTH - d)) ^ 1
            s = self.nodes.get((d, sibling_path))
            if s is not None:
                bitmap[(d - 1) // 8] |= 0x80 >> ((d - 1) % 8)
                siblings.append(s)
        return bytes(bitmap) + b"".join(siblings)


def proof_root(key, leaf_hash, proof):
    """The fold; None for a proof that is malformed."""
    if len(proof) < 32 or (len(proof) - 32) % 32:
        return None
    bitmap = proof[:32]
    siblings = [proof[i:i + 32] for i in range(32, len(proof), 32)]
    h, used = leaf_hash, 0
    for d in range(DEPTH, 0, -1):
        i = d - 1
        if (bitmap[i // 8] >> (7 - i % 8)) & 1:
            if used == len(siblings):
                return None
            s = siblings[used]
            used += 1
            if s == EMPTY[d]:
                return None
        else:
            s = EMPTY[d]
        h = node(s, h) if bit(key, d - 1) else node(h, s)
    return h if used == len(siblings) else None


def verify(root, header_id, entries, proof):
    key = key_of(header_id)
    return proof_root(key, leaf(key, entries) if entries else EMPTY[DEPTH], proof) == root


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: " + what)


def read_fixture(text):
    maps = []
    for line in text.splitlines():
        word, _, rest = line.partition(" ")
        if word == "map":
            maps.append({"name": rest, "contents": {}, "root": None, "proofs": []})
        elif word == "set":
            id_hex, entries_text = rest.split(" ")
            entries = [tuple(bytes.fromhex(p) for p in e.split(":")) for e in entries_text.split(",")]
            maps[-1]["contents"][bytes.fromhex(id_hex)] = entries
        elif word == "root":
            maps[-1]["root"] = bytes.fromhex(rest)
        elif word == "proof":
            id_hex, state, proof_hex = rest.split(" ")
            maps[-1]["proofs"].append((bytes.fromhex(id_hex), state, bytes.fromhex(proof_hex)))
        else:
            raise ValueError("fixture line not understood: " + line)
    return maps


def tampered(proof):
    """Proofs that differ from proof in one way each."""
    out = []
    for at in range(32, len(proof), 32):
        out.append(proof[:at] + bytes([proof[at] ^ 1]) + proof[at + 1:])
    out.append(proof[:-32] if len(proof) > 32 else proof + EMPTY[1])
    for i in (0, 100, 255):
        b = bytearray(proof)
        b[i // 8] ^= 0x80 >> (i % 8)
        out.append(bytes(b))
    return out


def check_maps(checks, maps):
    for m in maps:
        tree = FullTree(m["contents"])
        checks.check(tree.root == m["root"], m["name"] + ": root")
        for header_id, state, proof in m["proofs"]:
            what = "%s: proof of %r" % (m["name"], header_id)
            entries = m["contents"].get(header_id, [])
            checks.check(state == ("held" if entries else "absent"), what + ": held or absent")
            checks.check(proof == tree.proof(key_of(header_id)), what + ": siblings")
            checks.check(verify(m["root"], header_id, entries, proof), what + ": verifies")
            checks.check(not verify(m["root"], header_id, [] if entries else [(b"\0" * 12, b"\0" * 32)], proof),
                         what + ": refused for other records")
            for bad in tampered(proof):
                checks.check(not verify(m["root"], header_id, entries, bad), what + ": tampered proof refused")


def doc_vectors(doc):
    block = doc.split("<!-- map-vectors -->", 1)[1].split("\n\n", 1)[0]
    vectors = {}
    for row in block.splitlines():
        cells = [c.strip().strip("`") for c in row.strip().strip("|").split("|")]
        if len(cells) == 2 and re.fullmatch(r"[0-9a-f]+", cells[1]):
            vectors[cells[0]] = cells[1]
    return vectors


def check_vectors(checks, doc, maps):
    vectors = doc_vectors(doc)
    oid = bytes.fromhex("65a000000000000000000000")
    e = lambda n, fill: (oid[:11] + bytes([n]), bytes([fill]) * 32)
    one = {b"a1": [e(1, 0x11)]}
    three = {b"a1": [e(1, 0x11)], b"a2": [e(2, 0x22), e(3, 0x33)], b"a3": [e(4, 0x44)]}
    t3 = FullTree(three)
    want = {
        "E[256], the empty leaf": EMPTY[256].hex(),
        "E[255]": EMPTY[255].hex(),
        "E[0], the root of the empty map": EMPTY[0].hex(),
        "key of a1": key_of(b"a1").hex(),
        "value digest of a1's list": value_digest(one[b"a1"]).hex(),
        "leaf hash of a1": leaf(key_of(b"a1"), one[b"a1"]).hex(),
        "root of the map of one id": FullTree(one).root.hex(),
        "root of the map of three ids": t3.root.hex(),
        "proof of a2 in the map of three ids": t3.proof(key_of(b"a2")).hex(),
        "proof of absence of a4 in the map of three ids": t3.proof(key_of(b"a4")).hex(),
    }
    for name, value in want.items():
        checks.check(vectors.get(name) == value, "docs vector %r: %s, computed %s" % (name, vectors.get(name), value))
    by_name = {m["name"]: m for m in maps}
    checks.check(by_name.get("empty", {}).get("root") == EMPTY[0], "fixture: empty map's root")
    checks.check(by_name.get("three", {}).get("contents") == three, "fixture: the map of three ids is the docs'")
    checks.check(verify(bytes.fromhex(want["root of the map of three ids"]), b"a4", [],
                        bytes.fromhex(vectors.get("proof of absence of a4 in the map of three ids", ""))),
                 "docs: the proof of absence verifies")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    fixture = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout.decode()
    with open(sys.argv[2], encoding="utf-8") as f:
        doc = f.read()
    maps = read_fixture(fixture)
    checks = Checks()
    checks.check(len(maps) == 4, "fixture: four maps")
    check_maps(checks, maps)
    check_vectors(checks, doc, maps)
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
