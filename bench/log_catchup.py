#!/usr/bin/env python3
"""The change log's catch-up: creates of fresh header ids from C clients
while the integrator is held off for P seconds, then how fast the log
takes up the backlog.

The integrator is held off as another process would hold it: the lease
document in the log database is given to a holder that never renews it,
expiring P seconds later (a bare MongoDB OP_MSG update, no driver). The
service's renewal then fails (its next poll, every 3 s), and it takes the
lease back at its first poll after the expiry.

    log_catchup.py URL MONGO_HOST:PORT [P, default 60] [clients, default 16] [log db, pm_log]

Prints the create rate, the backlog when the lease came back, the time and
the integration rate until the log caught up (a checkpoint covering every
change answered a second before it), and that rate against the create
rate. The load stops once the log has caught up, or 120 s after the lease
came back.
"""
import asyncio
import socket
import struct
import sys
import time
from urllib.parse import urlsplit

sys.path.insert(0, __import__("os").path.dirname(__file__))
from log_lag import BODY_TAIL, HEADER, Connection, checkpoint_size  # noqa: E402


def bson(doc):
    out = b""
    for key, value in doc.items():
        name = key.encode() + b"\0"
        if isinstance(value, bool):
            out += b"\x08" + name + (b"\x01" if value else b"\x00")
        elif isinstance(value, int):
            out += b"\x10" + name + struct.pack("<i", value)
        elif isinstance(value, str):
            data = value.encode() + b"\0"
            out += b"\x02" + name + struct.pack("<i", len(data)) + data
        elif isinstance(value, list):
            out += b"\x04" + name + bson({str(i): v for i, v in enumerate(value)})
        elif isinstance(value, tuple) and value[0] == "date":
            out += b"\x09" + name + struct.pack("<q", value[1])
        else:
            out += b"\x03" + name + bson(value)
    return struct.pack("<i", len(out) + 5) + out + b"\0"


def hold_lease(host, port, db, until_ms):
    """Gives the lease to a holder that never renews it, until until_ms."""
    command = {
        "update": "lease",
        "updates": [{
            "q": {"_id": "integrator"},
            "u": {"_id": "integrator", "holder": "bench-paused", "expires": ("date", until_ms)},
            "upsert": True,
        }],
        "$db": db,
    }
    body = struct.pack("<I", 0) + b"\0" + bson(command)
    message = struct.pack("<iiii", 16 + len(body), 1, 0, 2013) + body
    with socket.create_connection((host, port)) as s:
        s.sendall(message)
        length = struct.unpack("<i", s.recv(4, socket.MSG_WAITALL))[0]
        reply = s.recv(length - 4, socket.MSG_WAITALL)
    # "ok": 1.0 as a double in the reply's document.
    if b"\x01ok\x00" + struct.pack("<d", 1.0) not in reply:
        raise SystemExit(f"the lease could not be held: {reply!r}")


async def main():
    url, mongo = sys.argv[1], sys.argv[2]
    pause = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 16
    log_db = sys.argv[5] if len(sys.argv) > 5 else "pm_log"
    mongo_host, _, mongo_port = mongo.rpartition(":")
    parts = urlsplit(url)
    host, port = parts.hostname, parts.port or 80
    tag = "catchup-%d" % time.time_ns()
    answers = []  # (answer time, covering size)
    failures = 0
    stop = asyncio.Event()
    k = 0

    async def client():
        nonlocal k, failures
        conn = Connection(host, port)
        while not stop.is_set():
            k += 1
            body = ('{"header":{"id":"' + f"{tag}-{k}" + BODY_TAIL).encode()
            status, headers, _ = await conn.request("POST", "/dsu/dataPoints", body)
            if status != 201 or HEADER not in headers:
                failures += 1
                continue
            answers.append((time.monotonic(), int(headers[HEADER])))

    sizes = []  # (time seen, size)

    async def poller():
        conn = Connection(host, port)
        while not stop.is_set():
            sizes.append((time.monotonic(), await checkpoint_size(conn)))
            await asyncio.sleep(0.05)

    tasks = [asyncio.create_task(client()) for _ in range(clients)]
    tasks.append(asyncio.create_task(poller()))
    start = time.monotonic()
    await asyncio.sleep(5)  # the log at pace first
    held_at = time.monotonic()
    hold_lease(mongo_host, int(mongo_port), log_db, int(time.time() * 1000 + pause * 1000))
    await asyncio.sleep(pause)
    back = time.monotonic()
    backlog_from = sizes[-1][1]
    caught = None
    while time.monotonic() < back + 120:
        await asyncio.sleep(0.05)
        t, size = sizes[-1]
        answered = [c for at, c in answers if at <= t - 1.0]
        if answered and size >= max(answered):
            caught = (t, size)
            break
    stop.set()
    await asyncio.gather(*tasks)
    end = time.monotonic()
    rate = len(answers) / (end - start)
    at_back = max(c for at, c in answers if at <= back)
    print(f"creates {len(answers)} ({failures} failed) in {end - start:.1f} s: "
          f"create rate {rate:.0f}/s; integrator held off {pause:.0f} s "
          f"(checkpoint {backlog_from} at the lease's expiry, {at_back} answered by then: "
          f"backlog {at_back - backlog_from})")
    def rate_in(a, b):
        return sum(1 for at, _ in answers if a <= at < b) / max(b - a, 1e-9)

    print(f"create rate before the hold {rate_in(start, held_at):.0f}/s, during it "
          f"{rate_in(held_at, back):.0f}/s, after it {rate_in(back, end):.0f}/s")
    stalled = [s for t, s in sizes if held_at + 4 <= t <= back]
    if stalled and stalled[-1] > stalled[0]:
        print(f"note: the checkpoint still grew by {stalled[-1] - stalled[0]} while held off")
    if caught is None:
        print(f"not caught up within 120 s: checkpoint {sizes[-1][1]}, "
              f"{max(c for _, c in answers)} answered")
        return
    took = caught[0] - back
    catch_rate = (caught[1] - backlog_from) / took
    print(f"caught up {took:.1f} s after the lease's expiry: integration rate "
          f"{catch_rate:.0f} entries/s, {catch_rate / rate:.1f}x the create rate")


asyncio.run(main())
