#!/usr/bin/env python3
"""Times a newer print helper taking over from an older one, 20 times.

usage: takeover_bench.py OLDER NEWER [wine]
       takeover_bench.py --race OLDER CURRENT NEWEST [wine]

OLDER and NEWER are two builds of the product that differ only in their
version (KelmorOlder and KelmorCloud of one build folder). Each round starts
the older helper with --print-helper, waits until it serves, starts the newer
one and watches the port by connecting to it as fast as it can:

  takeover  from the newer start until the port accepts again, now the newer's
  no listener  from the first refused connection to the first accepted one

With --race, each of 20 rounds starts the three builds together (cold, in
an order that changes from round to round) or, every other round, starts the
oldest first and the other two together once it serves (warm). It reports
how often the newest build serves within 10 s and how many helpers are left.

Loopback only; every helper a round starts is ended before the next round.
Run it in a network namespace of its own (the helper port is fixed).
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PORT = 9188
ROUNDS = 20


def accepts():
    s = socket.socket()
    s.settimeout(0.2)
    try:
        s.connect(("127.0.0.1", PORT))
        return True
    except OSError:
        return False
    finally:
        s.close()


def build():
    req = urllib.request.Request(f"http://127.0.0.1:{PORT}/ping", headers={"Origin": "http://localhost"})
    try:
        with urllib.request.urlopen(req, timeout=2) as r:
            return json.load(r).get("build", "")
    except Exception:
        return None


def wait(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.005)
    return False


def main():
    race = sys.argv[1] == "--race"
    args = sys.argv[2:] if race else sys.argv[1:]
    exes = args[:3] if race else args[:2]
    wine = len(args) > len(exes) and args[len(exes)] == "wine"
    tmp = tempfile.mkdtemp(prefix="takeover-bench-")
    procs = []

    def start(exe, name):
        folder = os.path.join(tmp, name)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, os.path.basename(exe))
        if not os.path.exists(path):
            shutil.copy2(exe, path)
        argv = (["wine", path] if wine else [path]) + ["--print-helper"]
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(p)
        return p

    def end_all():
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        procs.clear()
        # Under Wine a helper lives on in a process of Wine's own: found by
        # its command line, which names this bench's folder.
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    cmd = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace")
                except OSError:
                    continue
                if "takeover-bench-" in cmd and os.path.basename(tmp) in cmd.replace("\\", "/"):
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except OSError:
                        pass
        wait(lambda: not accepts(), 10)

    def helpers():
        n = 0
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    cmd = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace")
                except OSError:
                    continue
                if os.path.basename(tmp) in cmd.replace("\\", "/") and "--print-helper" in cmd and "wine" not in cmd.split("\0")[0]:
                    n += 1
        return n

    if race:
        names = ["oldest", "middle", "newest"]
        won, times, left, last = 0, [], [], []
        try:
            # The newest build's name, from the newest serving alone.
            start(exes[2], names[2])
            if not wait(lambda: build() not in (None, ""), 30):
                sys.exit("the newest helper did not serve")
            newest_build = build()
            end_all()
            for r in range(ROUNDS):
                warm = r % 2 == 1
                order = [0, 1, 2] if warm else [[0, 1, 2], [2, 1, 0], [1, 2, 0], [2, 0, 1], [0, 2, 1]][r // 2 % 5]
                if warm:
                    start(exes[0], names[0])
                    if not wait(lambda: build() not in (None, ""), 30):
                        sys.exit("the oldest helper did not serve")
                    order = order[1:]
                t0 = time.monotonic()
                for i in order:
                    start(exes[i], names[i])
                if wait(lambda: helpers() == 1 and build() == newest_build, 10):
                    won += 1
                    times.append(time.monotonic() - t0)
                else:
                    # What each start said, for the round that went wrong.
                    print(f"  round {r} ({'warm' if warm else 'cold'}, order {order}): {build()} serves")
                    for n in names:
                        log = os.path.join(tmp, n, "www", "storage", "logs", "launcher.log")
                        if os.path.exists(log):
                            for line in open(log, errors="replace"):
                                print(f"    {n}: {line.rstrip()}")
                # What is left once the starts have settled.
                time.sleep(2)
                left.append(helpers())
                last.append(build())
                end_all()
            where = "Wine" if wine else "native"
            print(f"{where}: {ROUNDS} three-build races (cold and warm), newest {newest_build}")
            print(f"  newest serving alone within 10 s: {won}/{ROUNDS} ({100 * won // ROUNDS} %)")
            if times:
                print(f"  start to newest alone: median {statistics.median(times) * 1000:7.1f} ms   max {max(times) * 1000:7.1f} ms")
            print(f"  helpers left per round: {sorted(set(left))}; serving then: {sorted(set(map(str, last)))}")
        finally:
            end_all()
            shutil.rmtree(tmp, ignore_errors=True)
        return

    older, newer = exes
    takeovers, gaps = [], []
    try:
        new_build = None
        for _ in range(ROUNDS):
            start(older, "older")
            if not wait(lambda: build() not in (None, ""), 30):
                sys.exit("the older helper did not serve")
            old_build = build()
            older_proc = procs[-1]
            t0 = time.monotonic()
            start(newer, "newer")
            refused = accepted = None
            end = t0 + 30
            while time.monotonic() < end:
                ok = accepts()
                now = time.monotonic()
                if not ok and refused is None:
                    refused = now
                if ok and refused is not None:
                    accepted = now
                    break
                if ok and older_proc.poll() is not None:
                    # The older one has ended and a listener accepts: the
                    # port changed hands between two connections (the time
                    # without a listener is below what this sees).
                    refused = accepted = now
                    break
                # A millisecond apart: connections without end would crowd the
                # older helper's places and slow the newer one's question to it.
                time.sleep(0.001)
            if accepted is None:
                sys.exit("the newer helper did not take over")
            new_build = build()
            if new_build == old_build:
                sys.exit("the port accepts again, but the older build answers")
            takeovers.append(accepted - t0)
            gaps.append(accepted - refused)
            end_all()
        where = "Wine" if wine else "native"
        print(f"{where}: {ROUNDS} takeovers, {old_build} -> {new_build}")
        for name, xs in (("takeover (newer start to newer accepting)", takeovers), ("port without listener", gaps)):
            print(f"  {name:<42} median {statistics.median(xs) * 1000:7.1f} ms   max {max(xs) * 1000:7.1f} ms")
    finally:
        end_all()
        shutil.rmtree(tmp, ignore_errors=True)


main()
