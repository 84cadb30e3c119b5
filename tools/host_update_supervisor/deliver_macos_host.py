#!/usr/bin/env python3
"""Stand-in for the host update supervisor of a delivered source tree.

Tests copy it to "<source>/scripts/deliver_macos_host.py" and run it as the host does:
"launch --job <job path>". The job's "standIn" map scripts the answer:
  "callsPath": a file that gets one JSON line per run (the arguments and the script's path);
  "result":    written as the result file at the job's "resultPath" (left alone when absent);
  "stderr":    text written to standard error;
  "exitCode":  the exit status (0 when absent).
"""

import json
import os
import sys


def main(argv):
    if len(argv) != 4 or argv[1] != "launch" or argv[2] != "--job":
        sys.stderr.write("usage: deliver_macos_host.py launch --job <job path>\n")
        return 64
    with open(argv[3], encoding="utf-8") as handle:
        job = json.load(handle)
    script = job.get("standIn", {})
    calls = script.get("callsPath")
    if calls:
        with open(calls, "a", encoding="utf-8") as handle:
            handle.write(json.dumps({"script": os.path.abspath(argv[0]),
                                     "arguments": argv[1:]}) + "\n")
    if "result" in script:
        pending = job["resultPath"] + ".pending"
        with open(pending, "w", encoding="utf-8") as handle:
            json.dump(script["result"], handle)
        os.replace(pending, job["resultPath"])
    sys.stderr.write(script.get("stderr", ""))
    return int(script.get("exitCode", 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
