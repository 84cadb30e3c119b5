#!/usr/bin/env python3
"""The quick-tunnel tool as the relay connector meets it, for tests.

`--version` prints the pinned version. `tunnel ... --url <origin>` prints a public address on a
test domain and "Registered tunnel connection", then runs until SIGTERM. The environment steers
it: TREVIX_TUNNEL_STAND_IN_DOMAIN (default "quick-tunnel.test"), TREVIX_TUNNEL_STAND_IN_MODE
("exit": exits with 1 before any address; "one-line": address and connection on one line;
"ignore-term": survives SIGTERM), TREVIX_TUNNEL_STAND_IN_RECORD (a file that gets the arguments
as one JSON line per start).
"""

import json
import os
import signal
import sys
import time

VERSION = "2026.7.2"


def main(arguments):
    if arguments == ["--version"]:
        print(f"cloudflared version {VERSION} (built 2026-07-02-0000 UTC)")
        return 0
    record = os.environ.get("TREVIX_TUNNEL_STAND_IN_RECORD")
    if record:
        with open(record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"arguments": arguments, "cwd": os.getcwd()}) + "\n")
    if not arguments or arguments[0] != "tunnel" or "--url" not in arguments:
        print("usage: cloudflared tunnel --url <origin>", file=sys.stderr)
        return 2
    mode = os.environ.get("TREVIX_TUNNEL_STAND_IN_MODE", "")
    if mode == "exit":
        print("ERR failed to request quick Tunnel", file=sys.stderr)
        return 1
    if mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    domain = os.environ.get("TREVIX_TUNNEL_STAND_IN_DOMAIN", "quick-tunnel.test")
    address = f"https://stand-in-{os.getpid()}.{domain}"
    err = sys.stderr
    err.write("INF Requesting new quick Tunnel...\n")
    if mode == "one-line":
        err.write(f"INF {address} Registered tunnel connection connIndex=0\n")
    else:
        err.write("INF +--------------------------------------------+\n")
        err.write(f"INF |  {address}  |\n")
        err.write("INF Registered tunnel connection connIndex=0 location=test\n")
    err.flush()
    while True:
        time.sleep(1)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
