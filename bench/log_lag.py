#!/usr/bin/env python3
"""The change log's lag: N creates of fresh header ids from C clients, and
for each the time from its answer to the first signed checkpoint that
covers it.

A change is covered by every checkpoint at least as large as the number its
answer carries in X-Log-Covering-Size. A server that sends no such header
(an older build) is measured by its entries instead: after the run the
entry bundles give each created id its index, and index + 1 is the size
that covers it.

    log_lag.py URL N [clients, default 16]

It waits for the checkpoints at most PM_LOG_LAG_WAIT seconds (600) after
the last answer; changes not covered by then are counted, not timed.

Prints the create rate, the integration rate (entries the checkpoints took
on from the first answer until the last change was covered, per second of
that time) and the lag's p50, p99 and max.
"""
import asyncio
import bisect
import json
import os
import sys
import time
from urllib.parse import urlsplit

HEADER = "x-log-covering-size"
BODY_TAIL = (
    '","creation_date_time":"2018-05-01T10:00:00.123+02:00",'
    '"schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},'
    '"acquisition_provenance":{"source_name":"wristband",'
    '"source_creation_date_time":"2018-05-01T09:59:58+02:00","modality":"sensed"},'
    '"user_id":"test_id","additional_properties":{"sequence_id":42}},'
    '"body":{"heart_rate":{"value":72,"unit":"beats/min"},'
    '"effective_time_frame":{"date_time":"2018-05-01T10:00:00+02:00"}}}'
)


class Connection:
    def __init__(self, host, port):
        self.host, self.port = host, port
        self.reader = self.writer = None

    async def request(self, method, path, body=b""):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
        head = f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\n"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        self.writer.write(head.encode() + b"\r\n" + body)
        status_line = await self.reader.readline()
        status = int(status_line.split()[1])
        headers = {}
        while True:
            line = await self.reader.readline()
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        data = await self.reader.readexactly(length) if length else b""
        if headers.get("connection", "").lower() == "close":
            self.writer.close()
            self.writer = None
        return status, headers, data


async def checkpoint_size(conn):
    status, _, data = await conn.request("GET", "/dsu/log/checkpoint")
    if status != 200:
        return 0
    return int(data.split(b"\n")[1])


def entries_path(n, width):
    groups = []
    while True:
        groups.append(n % 1000)
        n //= 1000
        if n == 0:
            break
    text = "/".join(("x%03d" if i else "%03d") % g for i, g in reversed(list(enumerate(groups))))
    return "tile/entries/" + text + (f".p/{width}" if width < 256 else "")


async def indices_of(conn):
    """Each header id's index, from the entry bundles of the latest checkpoint
    (read again when its partial bundle was superseded meanwhile)."""
    for _ in range(10):
        size = await checkpoint_size(conn)
        out = {}
        for n in range((size + 255) // 256):
            width = min(256, size - n * 256)
            status, _, data = await conn.request("GET", "/dsu/log/" + entries_path(n, width))
            if status != 200:
                break
            at, k = 0, 0
            while at < len(data):
                length = int.from_bytes(data[at:at + 2], "big")
                entry = json.loads(data[at + 2:at + 2 + length])
                if "id" in entry:
                    out[entry["id"]] = n * 256 + k
                at += 2 + length
                k += 1
        else:
            return out
    raise SystemExit("the entry bundles kept changing under the reads")


async def main():
    url, total = sys.argv[1], int(sys.argv[2])
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    parts = urlsplit(url)
    host, port = parts.hostname, parts.port or 80
    answers = []  # (id, answer time, covering size or None)
    failures = 0
    next_k = 0
    tag = "lag-%d" % time.time_ns()

    async def client():
        nonlocal next_k, failures
        conn = Connection(host, port)
        while next_k < total:
            k = next_k
            next_k += 1
            hid = f"{tag}-{k}"
            body = ('{"header":{"id":"' + hid + BODY_TAIL).encode()
            status, headers, _ = await conn.request("POST", "/dsu/dataPoints", body)
            now = time.monotonic()
            if status != 201:
                failures += 1
                continue
            covering = headers.get(HEADER)
            answers.append((hid, now, int(covering) if covering else None))

    sizes = []  # (time seen, size), sizes increasing
    done = asyncio.Event()

    async def poller():
        conn = Connection(host, port)
        last = -1
        while not done.is_set():
            size = await checkpoint_size(conn)
            if size > last:
                sizes.append((time.monotonic(), size))
                last = size
            await asyncio.sleep(0.01)

    poll = asyncio.create_task(poller())
    start = time.monotonic()
    await asyncio.gather(*(client() for _ in range(clients)))
    answered = time.monotonic()
    if not answers:
        raise SystemExit(f"no create succeeded ({failures} failed)")
    print(f"creates {len(answers)} answered ({failures} failed) in {answered - start:.1f} s: "
          f"create rate {len(answers) / (answered - start):.0f}/s", flush=True)

    if all(a[2] is not None for a in answers):
        covering = {a[0]: a[2] for a in answers}
    else:
        covering = None
    want = max(covering.values()) if covering else None
    deadline = time.monotonic() + float(os.environ.get("PM_LOG_LAG_WAIT", "600"))
    while time.monotonic() < deadline:
        await asyncio.sleep(0.05)
        if not sizes:
            continue
        if want is not None and sizes[-1][1] >= want:
            break
        if want is None and sizes[-1][1] >= len(answers) and time.monotonic() - sizes[-1][0] > 3:
            break  # no header: wait until the log holds them all and stands still
    done.set()
    await poll
    if covering is None:
        index = await indices_of(Connection(host, port))
        covering = {a[0]: index[a[0]] + 1 for a in answers if a[0] in index}

    seen_sizes = [sz for _, sz in sizes]  # increasing
    lags = []
    uncovered = 0
    first_answer = min(a[1] for a in answers)
    last_cover = first_answer
    size_at_first = max((s for t, s in sizes if t <= first_answer), default=0)
    for hid, t, _ in answers:
        need = covering.get(hid)
        at = bisect.bisect_left(seen_sizes, need) if need is not None else len(sizes)
        seen = sizes[at][0] if at < len(sizes) else None
        if seen is None:
            uncovered += 1
            continue
        # A checkpoint seen before the answer covers it at the answer.
        lags.append(max(0.0, seen - t))
        last_cover = max(last_cover, seen)
    lags.sort()
    covered_size = max(covering.values())
    span = max(last_cover - first_answer, 1e-9)

    def pct(p):
        return lags[min(len(lags) - 1, int(p * len(lags)))] if lags else float("nan")

    print(f"integration rate {(covered_size - size_at_first) / span:.0f} entries/s "
          f"(checkpoint {size_at_first} at the first answer, {covered_size} "
          f"{span:.1f} s later covered the last change)")
    print(f"lag answer -> signed checkpoint: p50 {pct(0.50):.2f} s, p99 {pct(0.99):.2f} s, "
          f"max {lags[-1] if lags else float('nan'):.2f} s; {uncovered} not covered; "
          f"covering number from the {'answers' if all(a[2] for a in answers) else 'entries'}")


if __name__ == "__main__":
    asyncio.run(main())
