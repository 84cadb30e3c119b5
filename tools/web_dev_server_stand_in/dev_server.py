#!/usr/bin/env python3
"""A project's development server, scripted for the web preview tests.

Serves the files of its working folder (index.html for "/"), read afresh on every request, so a
new revision synchronised into the folder is served at once, as a real server's file watcher
would. Every request is written to standard output as "<method> <path> <status>".

  dev_server.py --port P [--host H] [--unavailable N] [--bind-all] [--ignore-term]

--unavailable N  answers the first N requests with 503 (a server still compiling);
--bind-all       listens on every interface (0.0.0.0) instead of the host;
--ignore-term    survives SIGTERM (only SIGKILL ends it).
GET /.stand-in/exit?code=C ends the server with exit code C after answering.
"""

import argparse
import http.server
import os
import signal
import sys
import threading
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--unavailable", type=int, default=0)
    parser.add_argument("--bind-all", action="store_true")
    parser.add_argument("--ignore-term", action="store_true")
    options = parser.parse_args()
    if options.ignore_term:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

    root = os.getcwd()
    state = {"unavailable": options.unavailable}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="text/html; charset=utf-8"):
            data = body.encode("utf-8") if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            print(f"{self.command} {self.path} {status}", flush=True)

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            target = urllib.parse.urlparse(self.path)
            if target.path == "/.stand-in/exit":
                code = int(urllib.parse.parse_qs(target.query).get("code", ["0"])[0])
                self.answer(200, "bye")
                self.wfile.flush()
                os._exit(code)
            with lock:
                if state["unavailable"] > 0:
                    state["unavailable"] -= 1
                    self.answer(503, "compiling")
                    return
            relative = target.path.lstrip("/") or "index.html"
            path = os.path.realpath(os.path.join(root, relative))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                self.answer(404, "missing")
                return
            with open(path, "rb") as file:
                self.answer(200, file.read())

    host = "0.0.0.0" if options.bind_all else options.host
    server = http.server.ThreadingHTTPServer((host, options.port), Handler)
    print(f"serving {root} on {host}:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
