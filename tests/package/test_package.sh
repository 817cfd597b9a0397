#!/usr/bin/env bash
# Builds the Debian package, installs it, checks what it laid out (the binary runs, the unit
# passes `systemd-analyze verify`, Depends came from the linked libraries) and removes it again.
# Prints one line per check and a closing "N passed, N failed". Needs root.
#
# The install and removal happen in a throwaway root, never on the host: a private mount
# namespace holds a copy-on-write overlay of / whose writes go to a tmpfs, and the checks run
# chrooted into it. The namespace, the overlay and every write vanish with the last process in
# it, so even an interrupted run leaves no package, unit or user behind.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

case "${1:-}" in
  "")
    deb=$("$root/scripts/package.sh") || { echo "FAIL package build"; echo "0 passed, 1 failed"; exit 1; }
    exec unshare --mount --propagation private -- "$0" --throwaway-root "$deb"
    ;;
  --throwaway-root)
    # In the private mount namespace: lay out the overlay, then run the checks inside it.
    deb=$2
    mount_point="$root/build/package/throwaway"
    mkdir -p "$mount_point"
    mount -t tmpfs throwaway "$mount_point" || exit 1
    mkdir "$mount_point"/{upper,work,root}
    new_root="$mount_point/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$mount_point/upper,workdir=$mount_point/work" \
      "$new_root" || exit 1
    mount -t proc proc "$new_root/proc" || exit 1
    mount --rbind /dev "$new_root/dev" || exit 1
    mount --rbind /sys "$new_root/sys" || exit 1
    mkdir -p "$new_root/tmp/package-test"
    cp "$deb" "$0" "$new_root/tmp/package-test/"
    exec chroot "$new_root" /bin/bash "/tmp/package-test/$(basename "$0")" \
      --checks "/tmp/package-test/$(basename "$deb")"
    ;;
  --checks) deb=$2 ;;
  *) echo "usage: $0" >&2; exit 2 ;;
esac

# From here on, inside the throwaway root.
unit=/usr/lib/systemd/system/product-catalog.service
passed=0 failed=0
log=$(mktemp)

check() {
  local name=$1; shift
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$log"
  fi
}

package=$(dpkg-deb -f "$deb" Package)

depends_on_driver() { dpkg-deb -f "$deb" Depends | grep -q 'libmongoc-1.0-0 (>= '; }
unit_verifies() { systemd-analyze verify "$unit" && ! systemd-analyze verify "$unit" 2>&1 | grep -q .; }
# Each setting must be the unit's only line of its key, with exactly this value: a prefix would
# let an empty RestrictAddressFamilies= (no restriction at all) pass, and a second line of the key
# would add to the first or, empty, reset it.
unit_is_hardened() {
  local setting lines
  for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
                 "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" Restart=on-failure \
                 "ExecStart=/usr/bin/product-catalog-server"; do
    lines=$(grep "^${setting%%=*}=" "$unit")
    [ "$lines" = "$setting" ] || { echo "expected the one line $setting, found: ${lines:-none}"; return 1; }
  done
}
# Without a network (so without a database) the binary must fail its start-up with the one log
# line that names the unreachable server, which shows it loads and runs. Stdout stays empty.
readonly STARTUP_FAILURE='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Could not connect to MongoDB:server selection error: context deadline exceeded, current topology: \{ Type: Unknown, Servers: \[\{ Addr: 127\.0\.0\.1:27017, Type: Unknown, Last error: Failed to connect to target host: 127\.0\.0\.1:27017 \}, \] \}$'
binary_runs() {
  local out err status
  out=$(mktemp) err=$(mktemp)
  timeout 30 unshare -n /usr/bin/product-catalog-server >"$out" 2>"$err"; status=$?
  echo "status $status"; echo "stdout:"; cat "$out"; echo "stderr:"; cat "$err"
  [ "$status" -eq 1 ] && [ ! -s "$out" ] && [ "$(wc -l <"$err")" -eq 1 ] && grep -Eq "$STARTUP_FAILURE" "$err"
}
removed() {
  ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' &&
    [ ! -e "$unit" ] && [ ! -e /usr/bin/product-catalog-server ]
}

check "Depends filled in from the libraries" depends_on_driver
check "package installs" dpkg -i "$deb"
check "unit passes systemd-analyze verify without warnings" unit_verifies
check "unit restarts on failure, runs unprivileged and hardened" unit_is_hardened
check "installed binary starts and fails with the start-up failure line" binary_runs
check "package removes" dpkg -r "$package"
check "nothing left after removal" removed
check "package purges" dpkg -P "$package"
rm -f "$log"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
