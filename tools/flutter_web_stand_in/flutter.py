#!/usr/bin/env python3
"""The UI toolkit's build tool, scripted for the web preview tests.

  flutter.py pub get [--enforce-lockfile]
  flutter.py run ... --machine -d web-server --web-hostname H --web-port P [--web-allow-expose-url]

"pub get" writes .dart_tool/package_config.json and, when missing, pubspec.lock. "run" speaks
the tool's machine protocol on its standard streams: one JSON list holding one object per line.
It reports daemon.log and app.start, "compiles" lib/main.dart into build/web (the bootstrap
script names main.dart.js as its main script), serves build/web on H:P, asks app.exposeUrl when
allowed and waits for the answer, then reports app.started. On standard input it answers
app.restart by rebuilding from the current lib/main.dart.

The scenario comes from TREVIX_FLUTTER_STAND_IN_SCENARIO (comma-separated words):
  unsatisfiable   "pub get --enforce-lockfile" fails naming pubspec.lock (and rewrites it when
                  run without the flag)
  compile-error   "run" reports a compiler error, then app.stop, and exits with 1
  never-starts    "run" reports app.start and nothing more
  reject-reload   app.restart is answered with code 1
  html-bootstrap  the bootstrap script is served as text/html
Every invocation, answer and request is appended as a JSON line to the file named by
TREVIX_FLUTTER_STAND_IN_LOG, when set.
"""

import http.server
import json
import os
import sys
import threading

SCENARIO = set(filter(None, os.environ.get("TREVIX_FLUTTER_STAND_IN_SCENARIO", "").split(",")))
LOG = os.environ.get("TREVIX_FLUTTER_STAND_IN_LOG")


def record(kind, **fields):
    if not LOG:
        return
    with open(LOG, "a", encoding="utf-8") as file:
        file.write(json.dumps({"kind": kind, **fields}) + "\n")


def send(message):
    sys.stdout.write(json.dumps([message]) + "\n")
    sys.stdout.flush()


def pub_get(arguments):
    if "unsatisfiable" in SCENARIO and "--enforce-lockfile" in arguments:
        sys.stderr.write("Because app depends on missing 1.0.0, version solving failed.\n"
                         "Unable to satisfy `pubspec.yaml` using `pubspec.lock`.\n")
        return 1
    os.makedirs(".dart_tool", exist_ok=True)
    with open(os.path.join(".dart_tool", "package_config.json"), "w", encoding="utf-8") as file:
        file.write('{"configVersion": 2, "packages": []}\n')
    if "unsatisfiable" in SCENARIO or not os.path.exists("pubspec.lock"):
        with open("pubspec.lock", "w", encoding="utf-8") as file:
            file.write("# resolved by the stand-in\npackages: {}\n")
    print("Got dependencies!", flush=True)
    return 0


def build():
    source = "lib/main.dart"
    text = open(source, encoding="utf-8").read() if os.path.exists(source) else ""
    os.makedirs(os.path.join("build", "web"), exist_ok=True)
    files = {
        "index.html": "<!doctype html><html><body><script src=\"flutter_bootstrap.js\"></script>"
                      "</body></html>",
        "flutter_bootstrap.js": '_flutter.buildConfig = {"builds":[{"compileTarget":"dart2js",'
                                '"renderer":"canvaskit","mainJsPath":"main.dart.js"}]};\n',
        "main.dart.js": "// compiled from lib/main.dart\n" + json.dumps(text) + ";\n",
    }
    for name, content in files.items():
        with open(os.path.join("build", "web", name), "w", encoding="utf-8") as file:
            file.write(content)


def serve(host, port):
    root = os.path.realpath(os.path.join("build", "web"))
    types = {".js": "text/javascript", ".html": "text/html"}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            relative = self.path.split("?")[0].lstrip("/") or "index.html"
            path = os.path.realpath(os.path.join(root, relative))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            data = open(path, "rb").read()
            content_type = types.get(os.path.splitext(path)[1], "application/octet-stream")
            if relative == "flutter_bootstrap.js" and "html-bootstrap" in SCENARIO:
                content_type = "text/html"
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer((host, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def read_message():
    line = sys.stdin.readline()
    if not line:
        return None
    try:
        message = json.loads(line)
    except ValueError:
        return {}
    return message[0] if isinstance(message, list) and message else {}


def run(arguments):
    def value(flag, default=None):
        return arguments[arguments.index(flag) + 1] if flag in arguments else default

    host = value("--web-hostname", "127.0.0.1")
    port = int(value("--web-port", "0"))
    app_id = "stand-in-app"
    send({"event": "daemon.log", "params": {"log": "Launching lib/main.dart on Web Server..."}})
    send({"event": "app.start", "params": {"appId": app_id, "deviceId": "web-server"}})
    if "compile-error" in SCENARIO:
        send({"event": "app.log", "params": {"log": "lib/main.dart:3:7: Error: Expected ';' after this.\n"
                                                    "  print('x')\n      ^"}})
        send({"event": "app.log", "params": {"log": "Error: Compilation failed."}})
        send({"event": "app.stop", "params": {"appId": app_id}})
        return 1
    if "never-starts" in SCENARIO:
        while read_message() is not None:
            pass
        return 0
    build()
    serve(host, port)
    if "--web-allow-expose-url" in arguments:
        send({"id": 1, "method": "app.exposeUrl", "params": {"url": f"http://{host}:{port}"}})
        answer = read_message()
        record("expose", answer=answer)
    send({"event": "app.started", "params": {"appId": app_id}})
    while True:
        message = read_message()
        if message is None:
            return 0
        if message.get("method") != "app.restart":
            continue
        record("restart", request=message)
        if "reject-reload" in SCENARIO:
            send({"id": message.get("id"), "result": {"code": 1, "message": "reload rejected"}})
            continue
        build()
        send({"event": "app.log", "params": {"log": "Restarted application."}})
        send({"id": message.get("id"), "result": {"code": 0, "message": "ok"}})


def main():
    arguments = sys.argv[1:]
    record("argv", argv=arguments, cwd=os.getcwd(), environment=dict(os.environ))
    if arguments[:2] == ["pub", "get"]:
        return pub_get(arguments[2:])
    if arguments[:1] == ["run"]:
        return run(arguments[1:])
    sys.stderr.write("flutter stand-in: unsupported command\n")
    return 64


if __name__ == "__main__":
    sys.exit(main())
