#!/usr/bin/env python3
"""Confirmed prints against the helper, on loopback only, every socket bounded.

  confirm_bench.py latency PORT PRINTER_IP PRINTER_PORT N
      N plain and N confirmed 100-byte prints one after another: median and p99
      of the reply, and what confirmation adds
  confirm_bench.py waiting PORT PID PRINTER_IP PRINTER_PORT N
      N pages at once wait for confirmations from a slow printer: the
      helper's threads and memory while they wait
  confirm_bench.py flood PORT PID PRINTER_IP PRINTER_PORT
      one confirmed print to a printer that floods bytes back: the reply, its
      time and the helper's peak memory
  confirm_bench.py slow PORT PRINTER_IP PRINTER_PORT BYTES OUT_FILE
      one plain and one confirmed print of BYTES to a slow printer that sends
      status back: each reply, its time, and the bytes the printer got
  confirm_bench.py open PORT PRINTER_IP CLOSING_PORT OPEN_PORT N
      N plain, N confirmed and N status questions each to a printer that
      closes at once and to one that keeps its side open: median replies
"""
import os
import base64
import json
import socket
import sys
import threading
import time

ORIGIN = b"http://localhost:8080"
SLIP = base64.b64encode(bytes(range(32, 132))).decode()


def post(port, body, timeout=40):
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    s.sendall(b"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ORIGIN +
              b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(data)).encode() +
              b"\r\nConnection: close\r\n\r\n" + data)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    head, _, rest = reply.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), rest.decode().strip()


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("Threads", "VmRSS", "VmHWM"):
                out[key] = line.split(":")[1].strip()
    return out


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def latency(port, ip, pport, n):
    results = {}
    for confirm in (False, True):
        times = []
        last = None
        for _ in range(n):
            body = {"ip": ip, "port": pport, "b64": SLIP}
            if confirm:
                body["confirm"] = True
            t0 = time.monotonic()
            last = post(port, body)
            times.append((time.monotonic() - t0) * 1000)
        results[confirm] = (percentile(times, 50), percentile(times, 99), last)
        print("%-10s median %.2f ms  p99 %.2f ms  (last reply: %s %s)" %
              ("confirmed" if confirm else "plain", results[confirm][0], results[confirm][1], last[0], last[1]))
    print("confirmation adds: median %.2f ms, p99 %.2f ms" %
          (results[True][0] - results[False][0], results[True][1] - results[False][1]))


def waiting(port, pid, ip, pport, n):
    before = status(pid)
    replies = []
    lock = threading.Lock()

    def page():
        r = post(port, {"ip": ip, "port": pport, "b64": SLIP, "confirm": True, "wait": 20})
        with lock:
            replies.append(r)

    threads = [threading.Thread(target=page) for _ in range(n)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(1.5)
    during = status(pid)
    for t in threads:
        t.join(60)
    took = time.monotonic() - t0
    outcomes = {}
    for _, body in replies:
        outcome = json.loads(body).get("outcome", "?") if body.startswith("{") else "?"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print("%d pages waiting: threads %s -> %s, RSS %s -> %s (peak %s); all answered in %.1f s: %s" %
          (n, before["Threads"], during["Threads"], before["VmRSS"], during["VmRSS"], during["VmHWM"], took, outcomes))


def flood(port, pid, ip, pport):
    t0 = time.monotonic()
    line, body = post(port, {"ip": ip, "port": pport, "b64": SLIP, "confirm": True, "wait": 5})
    took = time.monotonic() - t0
    s = status(pid)
    print("flooding printer: %s %s in %.1f s; helper peak RSS %s, now %s, threads %s" %
          (line, body, took, s["VmHWM"], s["VmRSS"], s["Threads"]))


def printed_size(path, before, timeout=60):
    """The size of what the printer wrote once it stops growing."""
    size, still, t0 = -1, 0, time.monotonic()
    while time.monotonic() - t0 < timeout and still < 10:
        now = os.path.getsize(path) if os.path.exists(path) else 0
        still = still + 1 if now == size else 0
        size = now
        time.sleep(0.2)
    return size - before


def slow(port, ip, pport, n, out):
    slip = base64.b64encode(b"x" * n).decode()
    for confirm in (False, True):
        before = os.path.getsize(out) if os.path.exists(out) else 0
        body = {"ip": ip, "port": pport, "b64": slip}
        if confirm:
            body.update({"confirm": True, "wait": 20})
        t0 = time.monotonic()
        line, reply = post(port, body, timeout=90)
        took = time.monotonic() - t0
        got = printed_size(out, before)
        print("slow printer, %-9s %d bytes: %s %s in %.2f s; the printer got %d bytes (%s)" %
              ("confirmed" if confirm else "plain", n, line, reply, took, got, "all" if got == n else "SHORT"))


def kept_open(port, ip, closing, open_port, n):
    results = {}
    for kind in ("plain", "confirmed", "status"):
        for pport in (closing, open_port):
            times = []
            for _ in range(n):
                t0 = time.monotonic()
                if kind == "status":
                    s = socket.create_connection(("127.0.0.1", port), timeout=40)
                    s.sendall(("GET /status?ip=%s&port=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n"
                               "Connection: close\r\n\r\n" % (ip, pport, ORIGIN.decode())).encode())
                    while s.recv(65536):
                        pass
                    s.close()
                else:
                    body = {"ip": ip, "port": pport, "b64": SLIP}
                    if kind == "confirmed":
                        body["confirm"] = True
                    post(port, body)
                times.append((time.monotonic() - t0) * 1000)
            results[(kind, pport)] = percentile(times, 50)
        print("%-9s median reply: %.2f ms to a printer that closes, %.2f ms to one that keeps its side open "
              "(%+.2f ms)" % (kind, results[(kind, closing)], results[(kind, open_port)],
                              results[(kind, open_port)] - results[(kind, closing)]))


if __name__ == "__main__":
    kind = sys.argv[1]
    a = sys.argv[2:]
    if kind == "latency":
        latency(int(a[0]), a[1], int(a[2]), int(a[3]))
    elif kind == "waiting":
        waiting(int(a[0]), int(a[1]), a[2], int(a[3]), int(a[4]))
    elif kind == "slow":
        slow(int(a[0]), a[1], int(a[2]), int(a[3]), a[4])
    elif kind == "open":
        kept_open(int(a[0]), a[1], int(a[2]), int(a[3]), int(a[4]))
    else:
        flood(int(a[0]), int(a[1]), a[2], int(a[3]))
