#!/usr/bin/env bash
# The README's two commands work as written for root and for a normal user: neither starts with
# sudo, and scripts/setup asks for sudo only when something is missing and it is not root.
# scripts/setup runs against stand-ins for dpkg-query, apt-get and sudo that log their calls.
set -euo pipefail
root=$1
passes=0
failures=0
check() {  # check <description> <command...>
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
    passes=$((passes + 1))
  else
    echo "FAILED: $description"
    failures=$((failures + 1))
  fi
}

commands=$(sed -n '/^## Commands/,/^## /p' "$root/README.md" | grep -E '^    ' | sed 's/^    //')
check "the README gives exactly the two commands" \
  test "$commands" = $'scripts/setup && scripts/run\nscripts/setup && scripts/test'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin" "$work/bin-sudo"
ln -s "$(command -v bash)" "$work/bin/bash"
cat >"$work/bin/dpkg-query" <<'STAND_IN'
#!/bin/sh
# Every package is installed except the one named in TREVIX_MISSING.
for package; do :; done
[ "$package" = "${TREVIX_MISSING:-}" ] && exit 1
printf 'install ok installed'
STAND_IN
cat >"$work/bin/apt-get" <<'STAND_IN'
#!/bin/sh
echo "apt-get as $(/usr/bin/id -u): $*" >>"$TREVIX_LOG"
STAND_IN
cat >"$work/bin-sudo/sudo" <<'STAND_IN'
#!/bin/sh
echo "sudo: $*" >>"$TREVIX_LOG"
exec "$@"
STAND_IN
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin-sudo/sudo"
# A copy the unprivileged user can read wherever the checkout lives (a clone in a private
# temporary folder, say).
install -m 755 "$root/scripts/setup" "$work/setup"

# setup <user: self|nobody> <path> <missing package> -> the log, then "exit <status>"
setup() {
  local log="$work/log"
  rm -f "$log"
  touch "$log"
  chmod 666 "$log"
  local run=()
  [[ $1 == nobody ]] && run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  local status=0
  "${run[@]}" env -i PATH="$2" TREVIX_MISSING="$3" TREVIX_LOG="$log" \
    bash "$work/setup" >/dev/null 2>&1 || status=$?
  cat "$log"
  echo "exit $status"
}

if ((EUID == 0)); then
  check "as root with everything installed: nothing runs" \
    test "$(setup self "$work/bin" "")" = "exit 0"
  check "as root with a package missing: apt-get without sudo" \
    test "$(setup self "$work/bin:$work/bin-sudo" ninja-build)" = \
    $'apt-get as 0: update -q\napt-get as 0: install -y -q --no-install-recommends ninja-build\nexit 0'
  user=nobody
else
  user=self
fi
check "as a normal user with everything installed: no sudo needed" \
  test "$(setup "$user" "$work/bin" "")" = "exit 0"
check "as a normal user with a package missing: sudo apt-get" \
  test "$(setup "$user" "$work/bin:$work/bin-sudo" ninja-build | sed 's/ as [0-9]*:/:/')" = \
  $'sudo: apt-get update -q\napt-get: update -q\nsudo: apt-get install -y -q --no-install-recommends ninja-build\napt-get: install -y -q --no-install-recommends ninja-build\nexit 0'
check "as a normal user without sudo: a clear refusal" \
  test "$(setup "$user" "$work/bin" ninja-build)" = "exit 1"

echo "$passes passed, $failures failed"
((failures == 0))
