# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the integrations' tests (bash), after examples/tests/sandbox.sh
# has put the test in a private mount namespace: simulated devices on this
# machine. Each device is a root of its own, on a tmpfs of its own, laid out
# by the build's make_device_root as tests/support/device_root.h describes
# every device root: the host's programs and libraries seen read-only (so
# that a shell, Python and the Mender client run inside), and its own
# /usr/sbin holding the built slotflip and slotflip-guard. A device boots
# through the build's boot_as_init: its own slotflip-guard as process 1,
# chrooted into the root, which runs the init build the live link names;
# when that init ends, the device is off again.
#
# Needs: $slotflip_binary, $guard_binary, $boot_as_init (the built ones);
# make_device_root is built beside boot_as_init.

# device_make ROOT: a device whose boot directory is arranged with an init
# build that the guard has confirmed (adopted), as after first-time setup.
device_make() {
  local root=$1
  mkdir -p "$root" || return 1
  mount -t tmpfs -o size=64m,mode=0755 device "$root" || return 1
  "$(dirname "$boot_as_init")/make_device_root" "$root" \
    --slotflip "$slotflip_binary" --guard "$guard_binary" || return 1
  device_build "$root/usr/orvanta/boot/init" 1.0
  chroot "$root" /usr/sbin/slotflip -setup >/dev/null &&
    chroot "$root" /usr/sbin/slotflip-guard adopt >/dev/null
}

# device_build PATH VERSION: an init build. Asked for its version (the
# trial slotflip runs), it answers "init VERSION", unless the device holds
# /etc/reject-VERSION: the build that only that device rejects. As process
# 1, on a device holding /etc/crash-VERSION it ends at once (the kernel
# would panic); otherwise it notes the boot in /var/log/boots (the version
# and what the guard told it), confirms itself unless the device holds
# /etc/never-confirm-VERSION (after the seconds in /etc/confirm-after-VERSION
# when there is one, meanwhile going on; through the health checks, with
# slotflip-guard check, when it holds /etc/check-VERSION), runs /etc/on-boot
# when the device has one, and ends: the device goes off.
device_build() {
  cat >"$1" <<SCRIPT || return 1
#!/bin/sh
if [ "\$\$" != 1 ]; then
  [ -e /etc/reject-$2 ] && exit 1
  echo "init $2"
  exit 0
fi
[ -e /etc/crash-$2 ] && exit 1
echo "$2 \$SLOTFLIP_GUARD_BOOT" >>/var/log/boots
if [ -e /etc/never-confirm-$2 ]; then :
elif [ -e /etc/check-$2 ]; then
  /usr/sbin/slotflip-guard check >/dev/null 2>>/var/log/confirm
elif [ -e /etc/confirm-after-$2 ]; then
  (sleep "\$(cat /etc/confirm-after-$2)"; /usr/sbin/slotflip-guard confirm >/dev/null 2>>/var/log/confirm) &
else
  /usr/sbin/slotflip-guard confirm >/dev/null 2>>/var/log/confirm
fi
[ ! -x /etc/on-boot ] || /etc/on-boot
exit 0
SCRIPT
  chmod 755 "$1"
}

# device_boot ROOT [--init PATH]: one boot, through the guard or, with
# --init, through PATH (the kernel's init=); its kernel log lines are
# appended to ROOT.kmsg. Returns the init's exit status (or 128 + a signal).
device_boot() {
  local root=$1 status
  : >"$root/dev/kmsg"
  "$boot_as_init" "$@" </dev/null >>"$root.console" 2>&1
  status=$?
  cat "$root/dev/kmsg" >>"$root.kmsg"
  return "$status"
}

# device_booted ROOT: the version the last boot started, the guard's kind
# of boot and the slot ("2.0 trial b"), from /var/log/boots; only the
# version for a boot that did not pass through the guard.
device_booted() {
  tail -n1 "$1/var/log/boots" 2>/dev/null | cut -d' ' -f1-3
}

# device_fact ROOT NAME: one value of slotflip-guard status --script.
device_fact() {
  chroot "$1" /usr/sbin/slotflip-guard status --script |
    sed -n "s/^$2='\(.*\)'\$/\1/p"
}
