#!/usr/bin/env bash
# Installs the pinned Claude command-line tool and the MCP client library into a folder of the
# build tree (never globally), verified against the committed lock file. Install scripts do not
# run: the tool's platform binary comes from its own pinned package. Writes "<folder>/status" with "installed" or
# "unavailable: <reason>", which the conformance tests read: they skip, with that reason, only
# when the package truly cannot be installed here. Non-interactive; exits 0 either way.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")" && pwd)
target=${1:?usage: install.sh <folder>}
mkdir -p "$target"
status="$target/status"
# One install at a time in a folder: scripts/test starts one beside the build, and the test that
# needs the tool then waits for it instead of starting a second.
exec 9>"$target/.install.lock"
flock 9

unavailable() {
  echo "unavailable: $1" > "$status"
  echo "claude cli: unavailable: $1" >&2
  exit 0
}

command -v npm >/dev/null || unavailable "npm is not installed (scripts/setup installs it)"
if [[ -x "$target/node_modules/@anthropic-ai/claude-code-linux-x64/claude" ]] && cmp -s "$source_dir/package-lock.json" "$target/package-lock.json"; then
  cp "$source_dir/mcp_client.mjs" "$target/"
  echo installed > "$status"
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$source_dir/mcp_client.mjs" "$target/"
log="$target/npm.log"
if ! (cd "$target" && timeout 600 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error \
      </dev/null >"$log" 2>&1); then
  unavailable "npm ci failed: $(tail -n 3 "$log" | tr '\n' ' ')"
fi
[[ -x "$target/node_modules/@anthropic-ai/claude-code-linux-x64/claude" ]] || unavailable "the package installed no claude executable for this platform"
echo installed > "$status"
