#!/usr/bin/env python3
"""The page kit in headless Chromium: a receipt with a 576 x 200 logo and 10
raster lines (median of 20 builds, bytes), then the ESC/POS stand-in taking
it over loopback and the time the paper takes at a realistic print speed.
Loopback only; every run bounded in time. Run on demand, inside a network
namespace of its own:
  unshare --net sh -c 'ip link set lo up; python3 bench/kit_bench.py [build/linux]'
"""
import base64
import http.server
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/linux"))
printer = os.path.join(build, "tests/escpos_printer")
SPEED_MM_S = 250  # a usual thermal receipt printer
DOTS_PER_MM = 8   # 203 dpi

result = {}
done = threading.Event()


class Site(http.server.BaseHTTPRequestHandler):
    files = {"/kelmor-print.js": ("web/kelmor-print.js", "text/javascript"),
             "/": ("bench/kit_bench.html", "text/html; charset=utf-8")}

    def do_GET(self):
        f = self.files.get(self.path)
        if not f:
            self.send_error(404)
            return
        body = open(os.path.join(root, f[0]), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", f[1])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        result.update(json.loads(self.rfile.read(n)))
        self.send_response(204)
        self.end_headers()
        done.set()

    def log_message(self, *args):
        pass


def main():
    if not os.access(printer, os.X_OK):
        sys.exit("build %s first (cmake --build --preset linux)" % printer)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    with tempfile.TemporaryDirectory(prefix="kit-bench") as tmp:
        argv = ["timeout", "-k", "5", "120", "chromium", "--headless=new", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + os.path.join(tmp, "profile"), url]
        if os.geteuid() == 0:
            argv.insert(6, "--no-sandbox")
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=tmp, XDG_CACHE_HOME=tmp)
        browser = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        finished = done.wait(120)
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait()
        if not finished:
            sys.exit("the bench page did not finish")
        data = base64.b64decode(result["b64"])
        print("Chromium: %s" % result["userAgent"])
        print("build a receipt (576 x 200 logo, 10 raster lines): median %.1f ms of 20 (min %.1f, max %.1f)"
              % (result["median"], result["min"], result["max"]))
        print("bytes: %d" % result["bytes"])
        for l in result["perLine"]:
            print("  raster line %-28s %3d rows, %5d bytes (width x height: %5d)%s"
                  % (l["line"], l["height"], l["bytes"], l["limit"],
                     "" if l["bytes"] <= l["limit"] + 8 else "  OVER"))

        picture = os.path.join(tmp, "receipt.png")
        stand_in = subprocess.Popen([printer, "127.0.0.1", "9100", os.path.join(tmp, "printed"), "--folder",
                                     "--picture", picture], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        stand_in.stdout.readline()  # listening
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", 9100), timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
        received = time.perf_counter() - t0
        for _ in range(300):
            if os.path.exists(picture):
                break
            time.sleep(0.05)
        stand_in.terminate()
        stand_in.wait()
        height = struct.unpack(">I", open(picture, "rb").read()[20:24])[0]
        print("the stand-in received it over loopback in %.1f ms; the slip is %d dot rows (%.0f mm)"
              % (received * 1000, height, height / DOTS_PER_MM))
        print("at %d mm/s a printer takes it in %.2f s (it receives as fast as it prints once its buffer is full)"
              % (SPEED_MM_S, height / DOTS_PER_MM / SPEED_MM_S))
    server.shutdown()


main()
