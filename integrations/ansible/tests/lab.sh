# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced (bash) after examples/tests/sandbox.sh has put the caller in a
# private mount namespace with its scratch tmpfs: a fleet of devices on
# this machine that Ansible reaches over real SSH, and faults on the wire.
#
# Each device is a network namespace with its own address, holding a root
# of busybox, the built static slotflip and slotflip-guard, Debian's
# dropbear and util-linux's flock (which Debian's busybox lacks, and
# slotflip-job needs) with the libraries they link, and nothing else (no
# Python). It
# boots with its slotflip-guard as process 1 of a PID namespace of its own
# (boot_as_init): its reboot ends that namespace, and its power supply (a
# loop of this script) starts it again. The bridge and the control node
# live in a network namespace of the lab's own; the machine's own gains no
# interface, address, route or nftables rule, and all traffic stays between
# the lab's namespaces. Faults are nftables rules in the control node's
# namespace (a cut wire, loss by numgen) and, for delay, a vde_switch hub
# and wirefilter on the way to the devices of the faulted batch only.
#
# Needs: $lab_slotflip, $lab_guard (static builds), $lab_boot_as_init (with
# make_device_root beside it), $scratch. lab_up first; lab_down runs at
# exit (lab_up installs the trap) and checks that nothing is left.

lab=$scratch/lab
lab_ns=lab$$-ctl            # the bridge and the control node
lab_net=10.213              # 10.213.0.1 the control node, 10.213.1.N device N
lab_pids=()                 # every process the lab starts, by its ID
lab_deadline=$((SECONDS + ${LAB_TIME_LIMIT:-1500}))
lab_devices=()
lab_cleanups=()             # commands lab_down runs once the processes are gone

lab_say() { printf 'lab: %s\n' "$*" >&2; }
lab_ip() { echo "$lab_net.1.$1"; }
lab_dev_ns() { echo "lab$$-d$1"; }
lab_root() { echo "$lab/dev$1"; }
in_lab() { ip netns exec "$lab_ns" "$@"; }

# What the machine's own network namespace shows, to compare at the end.
lab_host_network() {
  ip -o link show | sed 's/^[0-9]*: //; s/ qlen.*//' | cut -d' ' -f1 | sort
  ip -o addr show | awk '{print $2, $4}' | sort
  ip route show table all | sort
  if command -v nft >/dev/null; then nft list ruleset; fi
}

lab_up() {
  mkdir -p "$lab"
  lab_host_before=$(lab_host_network)
  # ip netns keeps its namespaces under /run/netns: a tmpfs of this mount
  # namespace's own, so that nothing of them is seen or left outside.
  mount -t tmpfs -o size=1m,mode=0755 lab-run /run || return 1
  trap lab_down EXIT
  ip netns add "$lab_ns" || return 1
  in_lab ip link set lo up
  in_lab ip link add br0 address 02:13:ff:00:00:01 type bridge
  in_lab ip addr add "$lab_net.0.1/16" dev br0
  in_lab ip link set br0 up
  # The faults: cut wires, lossy hosts (every 10th packet either way).
  in_lab nft -f - <<EOF || return 1
table inet lab {
  set cut { type ipv4_addr; }
  set lossy { type ipv4_addr; }
  chain out {
    type filter hook output priority 0;
    ip daddr @cut drop
    ip daddr @lossy numgen inc mod 10 == 0 drop
  }
  chain in {
    type filter hook input priority 0;
    ip saddr @cut drop
    ip saddr @lossy numgen inc mod 10 == 0 drop
  }
}
EOF
  lab_image || return 1
  lab_keys || return 1
}

# The device image every root is made from, read-only below each device's
# own layer.
lab_image() {
  local image=$lab/image lib
  mkdir -p "$image"
  "$(dirname "$lab_boot_as_init")/make_device_root" "$image" --own-programs \
    --slotflip "$lab_slotflip" --guard "$lab_guard" || return 1
  # Stripped, as the package ships them: a device carries no debug info.
  strip "$image/usr/sbin/slotflip" "$image/usr/sbin/slotflip-guard" || return 1
  # Exactly the applets the README says a device needs, and the lab's
  # init's own (date, to note when it confirmed).
  cp /bin/busybox "$image/bin/busybox" || return 1
  local applets applet
  applets=$(sed -n 's/^.*applets `\([a-z0-9 ]*\)`.*$/\1/p' "$top/integrations/ansible/README.md")
  [[ -n $applets ]] || { lab_say "the README lists no applets"; return 1; }
  for applet in $applets date; do ln -s busybox "$image/bin/$applet" || return 1; done
  mkdir -p "$image/etc/dropbear" "$image/root/.ssh" "$image/usr/local/sbin" "$image/var/lib"
  # slotflip-job's flock(1), which Debian's busybox lacks: util-linux's.
  cp /usr/sbin/dropbear "$image/usr/sbin/dropbear" && cp /usr/bin/flock "$image/usr/bin/flock" || return 1
  # Exactly the libraries they link, at the paths they find them.
  for lib in $({ ldd /usr/sbin/dropbear; ldd /usr/bin/flock; } | grep -o '/[^ ]*' | sort -u); do
    mkdir -p "$image$(dirname "$lib")" && cp -L "$lib" "$image$lib" || return 1
  done
  echo 'root:x:0:0:root:/root:/bin/sh' >"$image/etc/passwd"
  echo 'root:x:0:' >"$image/etc/group"
  chmod 0700 "$image/root" "$image/root/.ssh"
  mknod -m 666 "$image/dev/null" c 1 3 && mknod -m 666 "$image/dev/zero" c 1 5 &&
    mknod -m 444 "$image/dev/urandom" c 1 9 || return 1
  # A trial boot asks for its reboot at the deadline, ten seconds here.
  printf 'confirm_deadline = 10\nreboot_grace = 1\n' >"$image/etc/slotflip-guard.conf"
  echo 2 >"$image/etc/boot-time"
}

# The control node's key, the devices' host key, and the known hosts: all
# in the lab's folder, none in ~/.ssh.
lab_keys() {
  ssh-keygen -q -t ed25519 -N '' -C lab -f "$lab/id_ed25519" || return 1
  cp "$lab/id_ed25519.pub" "$lab/image/root/.ssh/authorized_keys"
  chmod 0600 "$lab/image/root/.ssh/authorized_keys"
  dropbearkey -t ed25519 -f "$lab/image/etc/dropbear/host_key" >/dev/null 2>&1 || return 1
  printf '%s.1.* %s\n' "$lab_net" "$(dropbearkey -y -f "$lab/image/etc/dropbear/host_key" | grep '^ssh-ed25519' | cut -d' ' -f1-2)" \
    >"$lab/known_hosts"
  mkdir -p "$lab/cp"
}

# lab_build PATH VERSION: an init build for the lab's devices. Asked for its
# version (the trial slotflip runs), it answers "init VERSION" and notes the
# trial in /var/log/trials, unless the device holds /etc/reject-VERSION. As
# process 1 it notes the boot in /var/log/boots, starts the SSH server,
# waits the device's boot time (/etc/boot-time, seconds), confirms itself
# unless the device holds /etc/never-confirm-VERSION, and runs until its
# reboot: busybox reboot, which signals process 1 (a device holding
# /etc/ignore-reboot does not go down, and notes the request in
# /run/reboot-asked), or the guard's deadline.
lab_build() {
  cat >"$1" <<SCRIPT || return 1
#!/bin/sh
if [ "\$\$" != 1 ]; then
  [ -e /etc/reject-$2 ] && exit 1
  echo "$2" >>/var/log/trials
  echo "init $2"
  exit 0
fi
trap 'if [ -e /etc/ignore-reboot ]; then : >/run/reboot-asked; else exec /bin/busybox reboot -f; fi' TERM
echo "$2 \$SLOTFLIP_GUARD_BOOT" >>/var/log/boots
/usr/sbin/dropbear -s -r /etc/dropbear/host_key -p 22 -P /run/dropbear.pid
sleep "\$(cat /etc/boot-time)" & wait \$!
if [ ! -e /etc/never-confirm-$2 ]; then
  /usr/sbin/slotflip-guard confirm >/dev/null 2>>/var/log/confirm &&
    echo "confirmed \$(date +%s.%N)" >>/var/log/power
fi
i=0
while [ \$i -lt 600 ]; do sleep 10 & wait \$!; i=\$((i + 1)); done
SCRIPT
  chmod 755 "$1"
}

# lab_device N: device N, its boot directory set up by slotflip and adopted
# by the guard with build 1.0, on the bridge with its address; not powered.
lab_device() {
  local n=$1 root ns mac
  root=$(lab_root "$n") ns=$(lab_dev_ns "$n")
  mac=$(printf '02:13:00:00:%02x:%02x' $((n / 256)) $((n % 256)))
  mkdir -p "$lab/upper$n" "$lab/work$n" "$root" || return 1
  mount -t overlay -o "lowerdir=$lab/image,upperdir=$lab/upper$n,workdir=$lab/work$n" \
    "lab-dev$n" "$root" || return 1
  echo 0 >"$root.panic"
  lab_build "$root/usr/orvanta/boot/init" 1.0 || return 1
  chroot "$root" /usr/sbin/slotflip -setup >/dev/null &&
    chroot "$root" /usr/sbin/slotflip-guard adopt >/dev/null || return 1
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up
  in_lab ip link add "d$n" type veth peer name eth0 netns "$ns" || return 1
  ip -n "$ns" link set eth0 address "$mac"
  ip -n "$ns" addr add "$(lab_ip "$n")/16" dev eth0
  ip -n "$ns" link set eth0 up
  in_lab ip link set "d$n" master br0 up
  # Static neighbours: no ARP storm when many devices start at once.
  in_lab ip neigh replace "$(lab_ip "$n")" lladdr "$mac" dev br0 nud permanent
  ip -n "$ns" neigh replace "$lab_net.0.1" lladdr 02:13:ff:00:00:01 dev eth0 nud permanent
  lab_devices+=("$n")
}

# lab_power_on N: the device's power supply, which boots it again whenever
# it goes down, noting each end in ROOT/var/log/power (bounded: 200 boots,
# and the lab's time).
lab_power_on() {
  local n=$1 root ns
  root=$(lab_root "$n") ns=$(lab_dev_ns "$n")
  (
    for ((boot = 0; boot < 200 && SECONDS < lab_deadline; boot++)); do
      : >"$root/dev/kmsg"
      # A boot ends with a status (a reboot is a signal): none stops the power.
      ip netns exec "$ns" "$lab_boot_as_init" "$root" </dev/null >>"$root.console" 2>&1 || :
      echo "down $(date +%s.%N)" >>"$root/var/log/power"
      cat "$root/dev/kmsg" >>"$root.kmsg" || :
    done
  ) &
  lab_pids+=($!)
}

# lab_wait_up N...: until each device's SSH server listens (120 s at most
# for all: many devices starting at once on few CPUs take a while).
lab_wait_up() {
  local n try=0
  for n in "$@"; do
    for (( ; try < 1200; try++)); do
      [[ -s $(lab_root "$n")/run/dropbear.pid ]] && continue 2
      sleep 0.1
    done
    lab_say "device $n did not come up"
    return 1
  done
}

# lab_ssh N COMMAND: COMMAND on device N, as Ansible connects.
lab_ssh() {
  local n=$1
  shift
  in_lab ssh -F /dev/null -i "$lab/id_ed25519" -o UserKnownHostsFile="$lab/known_hosts" \
    -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o BatchMode=yes \
    -o ConnectTimeout=10 "root@$(lab_ip "$n")" "$@"
}

# Faults. lab_cut N... / lab_mend N...: a wire cut and mended (packets
# dropped, both ways); lab_lossy N...: every 10th packet lost, both ways.
lab_cut() { local n; for n in "$@"; do in_lab nft add element inet lab cut "{ $(lab_ip "$n") }"; done; }
lab_mend() { local n; for n in "$@"; do in_lab nft delete element inet lab cut "{ $(lab_ip "$n") }"; done; }
lab_lossy() { local n; for n in "$@"; do in_lab nft add element inet lab lossy "{ $(lab_ip "$n") }"; done; }
lab_lossless() { local n; for n in "$@"; do in_lab nft delete element inet lab lossy "{ $(lab_ip "$n") }"; done; }

# lab_delay MS JITTER N...: each device's link through a vde hub and a
# wirefilter that delays both directions (the kernel here has no netem):
# the device's end of the veth on a bridge of its own with tap A, tap B on
# the lab's bridge, wirefilter between them.
lab_delay() {
  local ms=$1 jitter=$2 n dir
  shift 2
  for n in "$@"; do
    dir=$lab/vde$n
    mkdir -p "$dir"
    in_lab ip link add "v$n" type bridge || return 1
    in_lab ip tuntap add dev "ta$n" mode tap && in_lab ip tuntap add dev "tb$n" mode tap || return 1
    in_lab ip link set "d$n" master "v$n"
    in_lab ip link set "ta$n" master "v$n"
    in_lab ip link set "tb$n" master br0
    in_lab ip link set "v$n" up && in_lab ip link set "ta$n" up && in_lab ip link set "tb$n" up
    in_lab vde_switch --daemon --hub --tap "ta$n" --sock "$dir/sock" --pidfile "$dir/switch.pid" \
      </dev/null >"$dir/switch.log" 2>&1 || return 1
    in_lab setsid -f sh -c "sleep infinity | wirefilter -v $dir/sock:tap://tb$n -d $ms+$jitter" \
      </dev/null >"$dir/wirefilter.log" 2>&1
  done
}
# lab_undelay N...: the device's link straight on the lab's bridge again.
lab_undelay() {
  local n
  for n in "$@"; do
    in_lab ip link set "d$n" master br0
    lab_kill_in "$lab_ns" "wirefilter\|vde_switch" "$lab/vde$n"
    in_lab ip link del "ta$n" 2>/dev/null
    in_lab ip link del "tb$n" 2>/dev/null
    in_lab ip link del "v$n" 2>/dev/null
  done
}

# lab_kill_in NS PATTERN WORD: SIGKILL to each process of the lab's network
# namespace NS whose command line matches PATTERN and holds WORD: all of
# them started by the lab, found by their IDs.
lab_kill_in() {
  local pid cmd
  for pid in $(ip netns pids "$1" 2>/dev/null); do
    cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    if grep -q -- "$2" <<<"$cmd" && [[ $cmd == *"$3"* ]]; then kill -9 "$pid" 2>/dev/null; fi
  done
}

# lab_when TIMEOUT CONDITION ACTION...: runs ACTION once CONDITION (a bash
# expression, evaluated every 50 ms) holds, in the background, for at most
# TIMEOUT seconds.
lab_when() {
  local timeout=$1 condition=$2
  shift 2
  (
    for ((i = 0; i < timeout * 20; i++)); do
      if eval "$condition"; then "$@"; exit 0; fi
      sleep 0.05
    done
    lab_say "gave up waiting for: $condition"
  ) &
  lab_pids+=($!)
}

lab_boots() { grep -c . "$(lab_root "$1")/var/log/boots" 2>/dev/null || echo 0; }

# Everything the lab made goes, on every path: the processes (by their
# IDs), the namespaces and their mounts; then nothing may be left.
lab_down() {
  local status=$? pid n ns left=()
  trap - EXIT
  set +e  # every step, whatever the one before returned
  exec 3>&2 2>/dev/null  # not the shell's word on each job it killed
  for pid in "${lab_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for n in "${lab_devices[@]}"; do
    ns=$(lab_dev_ns "$n")
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  for pid in $(ip netns pids "$lab_ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  wait
  for pid in "${lab_cleanups[@]}"; do eval "$pid"; done
  exec 2>&3 3>&-
  # What is left: a process in a namespace, a namespace, a mount, a change
  # to the machine's network.
  for n in "${lab_devices[@]}"; do
    [[ -z $(ip netns pids "$(lab_dev_ns "$n")" 2>/dev/null) ]] || left+=("processes of device $n")
    ip netns del "$(lab_dev_ns "$n")" 2>/dev/null
  done
  [[ -z $(ip netns pids "$lab_ns" 2>/dev/null) ]] || left+=("processes of the control node's namespace")
  ip netns del "$lab_ns" 2>/dev/null
  [[ -z $(ip netns list 2>/dev/null | grep "^lab$$-") ]] || left+=("namespaces: $(ip netns list | grep "^lab$$-" | tr '\n' ' ')")
  for n in "${lab_devices[@]}"; do
    umount "$(lab_root "$n")" 2>/dev/null
    ! mountpoint -q "$(lab_root "$n")" || left+=("the mount of device $n")
  done
  umount /run 2>/dev/null
  [[ $(lab_host_network) == "$lab_host_before" ]] || left+=("a change to the machine's network")
  if ((${#left[@]})); then
    lab_say "LEFT BEHIND: ${left[*]}"
    status=1
  fi
  cleanup
  exit "$status"
}
