#!/usr/bin/env bash
# Builds the Debian package, installs it, checks what it laid out (the binary runs, the unit
# passes `systemd-analyze verify`, Depends came from the linked libraries) and removes it again.
# Needs root (dpkg). Prints one line per check and a closing "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
unit=/usr/lib/systemd/system/product-catalog.service
passed=0 failed=0

check() {
  local name=$1; shift
  if "$@" >/tmp/package-check.$$ 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' /tmp/package-check.$$
  fi
}

deb=$("$root/scripts/package.sh") || { echo "FAIL package build"; echo "0 passed, 1 failed"; exit 1; }
package=$(dpkg-deb -f "$deb" Package)

depends_on_driver() { dpkg-deb -f "$deb" Depends | grep -q 'libmongoc-1.0-0 (>= '; }
unit_verifies() { systemd-analyze verify "$unit" && ! systemd-analyze verify "$unit" 2>&1 | grep -q .; }
unit_is_hardened() {
  for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
                 RestrictAddressFamilies= Restart=on-failure "ExecStart=/usr/bin/product-catalog-server"; do
    grep -q "^$setting" "$unit" || { echo "missing $setting"; return 1; }
  done
}
# Without a database the binary must fail its start-up and say so, which shows it loads and runs.
binary_runs() {
  local output
  output=$(timeout 30 unshare -n /usr/bin/product-catalog-server 2>&1); local status=$?
  echo "$output"
  [ "$status" -eq 1 ] && grep -q 'MongoDB\|database\|connect' <<<"$output"
}
removed() {
  ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' &&
    [ ! -e "$unit" ] && [ ! -e /usr/bin/product-catalog-server ]
}

check "Depends filled in from the libraries" depends_on_driver
check "package installs" dpkg -i "$deb"
check "unit passes systemd-analyze verify without warnings" unit_verifies
check "unit restarts on failure, runs unprivileged and hardened" unit_is_hardened
check "installed binary starts and fails cleanly without a database" binary_runs
check "package removes" dpkg -r "$package"
check "nothing left after removal" removed
check "package purges" dpkg -P "$package"
rm -f /tmp/package-check.$$
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
