#!/usr/bin/env python3
"""./scripts/run as a newcomer meets it: a copy of the sources alone (no
build/, no var/), started once, must build what it needs, start its own
database and serve; a create, a rebuild, a proof and the signed head are
answered; SIGINT then stops it with exit status 0.

The copy holds the files git tracks (and new files not ignored), so a file
that only a developer's earlier runs left behind cannot make it pass. The
tools that ./scripts/setup installs for the whole machine (.tools: FerretDB,
the Python tools) are linked from the checkout instead of made again.

It runs in a network namespace of its own (unshare -n, as root) so that the
fixed ports 22132 and 27017 of ./scripts/run are its own; where that is not
possible it uses the machine's ports when both are free, and otherwise
skips (exit status 77).
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SKIP = 77
# Building from nothing on a small machine under load takes minutes.
START_SECONDS = float(os.environ.get("PM_RUN_TEST_START_SECONDS", "1500"))


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def in_own_namespace():
    """Re-runs this script inside a new network namespace; returns its status,
    or None when no namespace can be made here."""
    if os.environ.get("PM_RUN_TEST_IN_NAMESPACE"):
        return None
    if shutil.which("unshare") is None:
        return None
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return None
    env = dict(os.environ, PM_RUN_TEST_IN_NAMESPACE="1")
    script = 'ip link set lo up 2>/dev/null || ifconfig lo up; exec "$0" "$@"'
    return subprocess.run(["unshare", "-n", "sh", "-c", script, sys.executable, __file__],
                          env=env).returncode


def copy_sources(dest):
    listed = subprocess.run(
        ["git", "-C", REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True, capture_output=True).stdout.split(b"\0")
    for name in filter(None, (n.decode() for n in listed)):
        src = os.path.join(REPO, name)
        if not os.path.lexists(src) or os.path.isdir(src):
            continue  # removed in the work tree but not yet in the index
        target = os.path.join(dest, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(src, target, follow_symlinks=False)
    tools = os.path.join(REPO, ".tools")
    if os.path.isdir(tools):
        os.symlink(os.path.realpath(tools), os.path.join(dest, ".tools"))


def request(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:22132" + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=60) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def walk():
    status, created = request("POST", "/dsu/dataPoints", {"header": {"id": "first-hour"}})
    expect(status == 201, f"create answered {status}: {created!r}")
    record = json.loads(created)
    seq = record["header"]["additional_properties"]["sequence_id"]

    status, rebuilt = request("GET", "/dsu/merkle")
    expect(status == 200, f"rebuild answered {status}: {rebuilt!r}")

    # The client's own leaf hash: the leaf text of the id and the sequence number.
    leaf_text = json.dumps({"header": {"id": "first-hour", "additional_properties": {"sequence_id": seq}}},
                           separators=(",", ":"))
    leaf = hashlib.sha256(leaf_text.encode()).hexdigest()
    # Proofs are over the change log's tree at its latest checkpoint, which
    # takes the create within a second or so.
    deadline = time.monotonic() + 30
    while True:
        status, proof = request("GET", "/dsu/merkle_proof/" + leaf)
        if status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    expect(status == 200, f"proof of {leaf} answered {status}: {proof!r}")
    expect(leaf in proof.decode(), f"the proof does not name the leaf {leaf}: {proof!r}")

    status, head = request("GET", "/dsu/merkle_head")
    expect(status == 200, f"head answered {status}: {head!r}")
    expect("\n— " in head.decode(), f"the head carries no signature line: {head!r}")


def main():
    nested = in_own_namespace()
    if nested is not None:
        return nested
    if not (port_free(22132) and port_free(27017)):
        print("SKIP: no network namespace here, and port 22132 or 27017 is taken")
        return SKIP

    work = tempfile.mkdtemp(prefix="pm-run-test-")
    output = open(os.path.join(work, "run.log"), "w+b")
    checkout = os.path.join(work, "pm-server")
    try:
        copy_sources(checkout)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("PM_") and k != "MONGOC_DISABLE_SHM"}
        # Its own process group: the SIGINT goes to the script alone, which
        # passes it on, as a Ctrl-C at a terminal does.
        run = subprocess.Popen(["./scripts/run"], cwd=checkout, env=env, stdin=subprocess.DEVNULL,
                               stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + START_SECONDS
            while port_free(22132):
                if run.poll() is not None:
                    raise Failure(f"./scripts/run ended with status {run.returncode} before serving")
                if time.monotonic() > deadline:
                    raise Failure(f"./scripts/run did not serve within {START_SECONDS:.0f} s")
                time.sleep(0.5)
            walk()
            expect(os.path.exists(os.path.join(checkout, "var", "signing.key")),
                   "the first start made no var/signing.key")
            run.send_signal(signal.SIGINT)
            try:
                status = run.wait(timeout=60)
            except subprocess.TimeoutExpired:
                raise Failure("./scripts/run did not end within 60 s of SIGINT")
            expect(status == 0, f"./scripts/run ended with status {status} after SIGINT")
            expect(port_free(27017), "the development database still listens after the stop")
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        print("run_command_test: ./scripts/run served a create, a rebuild, a proof and the head")
        return 0
    except Failure as e:
        output.seek(0)
        sys.stdout.write(output.read().decode(errors="replace")[-6000:])
        print(f"FAILED: {e}")
        return 1
    finally:
        output.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
