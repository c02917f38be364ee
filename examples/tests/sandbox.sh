# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the tests of the examples (bash). Runs the calling test again
# inside a private mount namespace, with a fresh tmpfs at /usr/orvanta/boot
# (the machine's own boot directory is never touched) and a scratch tmpfs,
# both gone when the test ends; and gives the tests their checks.

boot=/usr/orvanta/boot
if [[ -z ${SLOTFLIP_EXAMPLES_SANDBOX:-} ]]; then
  if ((EUID != 0)); then
    echo "$0 must run as root: it mounts a tmpfs at $boot in a private mount namespace" >&2
    exit 1
  fi
  mkdir -p "$boot"  # the empty mount point; nothing else on the machine
  SLOTFLIP_EXAMPLES_SANDBOX=1 exec unshare --mount --propagation private \
    "$BASH" "$0" "$@"
fi
if [[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ]]; then
  echo "still in the machine's mount namespace" >&2
  exit 1
fi
scratch=$(mktemp -d /tmp/slotflip-examples.XXXXXX) || exit 1
# Every step runs whatever the one before returned, also in a script that
# stops at the first failure (set -e).
cleanup() {
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || :; done
  wait 2>/dev/null || :
  # A process that outlived its test (one a daemon started) may still hold
  # the scratch: detach it all the same, so that its folder goes too.
  umount -R "$scratch" 2>/dev/null || umount -R --lazy "$scratch" 2>/dev/null || :
  rmdir "$scratch"
}
trap cleanup EXIT
# A caller that needs more room sets scratch_size (tmpfs's size=) first.
mount -t tmpfs -o "size=${scratch_size:-32m},mode=0755" examples-scratch "$scratch" || exit 1
mount -t tmpfs -o size=16m,mode=0755 examples-boot "$boot" || exit 1

failures=0
# expect DESCRIPTION EXPECTED ACTUAL
expect() {
  if [[ $2 != "$3" ]]; then
    printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
# run COMMAND...: sets out, err and rc
run() {
  "$@" >"$scratch/.out" 2>"$scratch/.err"
  rc=$?
  out=$(<"$scratch/.out")
  err=$(<"$scratch/.err")
}
finish() {
  if ((failures)); then
    echo "$failures failed"
    exit 1
  fi
  echo "all passed"
  exit 0
}
