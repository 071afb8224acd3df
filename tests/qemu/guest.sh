#!/bin/busybox sh
# /init of the QEMU guest that tests/qemu/run.sh boots: the real kernel's USB/IP end to end over
# the guest's loopback. The host writes /test.conf (MIB, ROUNDS, KEY) beside this script.
#   1. loads the modules listed in /modules.list (host controller, USB/IP, SCSI disk, ...);
#   2. usbipd exports the emulated USB stick (`usbip bind`);
#   3. direct: `usbip attach` to usbipd, writes MIB MiB with O_DIRECT, reads them back ROUNDS
#      times, detaches;
#   4. through the relay: relay, share-bridge and use-bridge with -attach bring the
#      stick up again as a disk, which is read ROUNDS times (the data of step 3) and written; the
#      relay is killed and restarted, and the disk must come back by itself with the same data;
#      `usbip detach` frees the stick, and `usbip list -r` on the use-bridge shows it again.
# Reports on the console: "QEMU-TEST STEP: ...", "QEMU-TEST RESULT {json}", and at the end
# "QEMU-TEST PASS" or "QEMU-TEST FAIL: why" (with the logs); then powers the machine off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
/bin/busybox mkdir -p /proc /sys /dev /tmp /run /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
ln -sf /run /var/run
. /test.conf

logs=/tmp
finish() {
  echo "QEMU-TEST $*"
  sync
  poweroff -f
  sleep 10
}
fail() {
  for f in "$logs"/*.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
  done
  echo "--- dmesg"
  dmesg | tail -n 40
  finish "FAIL: $*"
}
step() { echo "QEMU-TEST STEP: $* (at $(cut -d' ' -f1 /proc/uptime) s)"; }
# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
  limit=$(($1 * 10)) what=$2
  shift 2
  i=0
  until "$@"; do
    i=$((i + 1))
    [ "$i" -ge "$limit" ] && fail "$what (waited $((limit / 10)) s)"
    sleep 0.1
  done
}

# The disks the kernel knows now, one name a line.
disks() { ls /sys/block | grep '^sd' || true; }
# disk_up: a disk not in $before, with its size known, is present: sets $disk.
disk_up() {
  for d in $(disks); do
    case " $before " in *" $d "*) continue ;; esac
    [ "$(cat /sys/block/$d/size 2>/dev/null)" -gt 0 ] 2>/dev/null && [ -b /dev/$d ] || continue
    disk=$d
    return 0
  done
  return 1
}
disk_gone() { [ ! -e "/sys/block/$disk" ]; }
# result TARGET OP LINE [ROUND]: the benchmark's row of an odirect line.
result() {
  target=$1 op=$2 round=${4:-1}
  set -- $3
  bytes=${3#bytes=} seconds=${4#seconds=} rate=${5#mb_s=}
  echo "QEMU-TEST RESULT {\"scenario\":\"qemu-odirect\",\"target\":\"$target\",\"op\":\"$op\",\"round\":$round,\"ok\":true,\"bytes\":$bytes,\"seconds\":$seconds,\"mb_s\":$rate}"
}
# read_rounds TARGET SUM: reads the disk $ROUNDS times, each checked against SUM.
read_rounds() {
  for r in $(seq "$ROUNDS"); do
    odirect_check read "$2" "$MIB"
    result "$1" read "$line" "$r"
  done
}
# odirect_check OP CHECK-SUM ARGS...: runs odirect, checks the sum (when given), sets $line.
odirect_check() {
  op=$1 want=$2
  shift 2
  line=$(odirect "$op" "/dev/$disk" "$@" 2>&1) || fail "odirect $op on /dev/$disk: $line"
  echo "$line"
  got=${line##*sum=}
  [ -z "$want" ] || [ "$got" = "$want" ] || fail "/dev/$disk read back sum $got, written $want"
}

step "modules"
ip link set lo up
for m in $(cat /modules.list); do
  insmod "/lib/modules/$m" >>$logs/insmod.log 2>&1 || fail "insmod $m"
done

step "the USB stick"
# The stick: the USB device whose first interface is of the mass storage class (8).
find_stick() {
  for d in /sys/bus/usb/devices/*; do
    b=${d##*/}
    [ "$(cat "$d/$b:1.0/bInterfaceClass" 2>/dev/null)" = 08 ] && { busid=$b; return 0; }
  done
  return 1
}
wait_for 30 "no USB mass storage device" find_stick
usbipd -D || fail "usbipd -D"
usbip bind -b "$busid" >$logs/bind.log 2>&1 || fail "usbip bind -b $busid"
available() { [ "$(cat /sys/bus/usb/devices/$busid/usbip_status 2>/dev/null)" = 1 ]; }
wait_for 10 "$busid not exportable after bind" available
exported() { usbip list -r 127.0.0.1 2>/dev/null | grep -q " $busid:"; }
wait_for 20 "usbipd does not list $busid" exported

step "direct: usbip attach -r 127.0.0.1 -b $busid"
before=$(disks)
usbip attach -r 127.0.0.1 -b "$busid" >$logs/attach.log 2>&1 || fail "usbip attach (direct)"
wait_for 30 "no disk after the direct attach" disk_up
odirect_check write "" "$MIB" 1
sum1=$got
result direct write "$line"
read_rounds direct "$sum1"
port=$(usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\):.*in Use.*/\1/p' | head -n 1)
[ -n "$port" ] || fail "usbip port shows no port in use"
usbip detach -p "$port" >>$logs/attach.log 2>&1 || fail "usbip detach -p $port"
wait_for 30 "/dev/$disk still there after detach" disk_gone
wait_for 30 "$busid not exportable again after detach" available

step "through the relay: relay, share-bridge, use-bridge -attach"
relay_port=8000 use_port=3241
export TOLVANE_KEY="$KEY"
relay_up() { wget -q -O /dev/null http://127.0.0.1:$relay_port/health 2>/dev/null; }
start_relay() {
  tolvane -addr 127.0.0.1 -port $relay_port >>$logs/relay.log 2>&1 &
  relay_pid=$!
  wait_for 20 "the relay does not answer /health" relay_up
}
start_relay
tolvane-bridge share -relay ws://127.0.0.1:$relay_port -usbipd 127.0.0.1:3240 >$logs/share.log 2>&1 &
share_pid=$!
before=$(disks)
tolvane-bridge use -relay ws://127.0.0.1:$relay_port -listen 127.0.0.1:$use_port -attach "$busid" \
  >$logs/use.log 2>&1 &
use_pid=$!
wait_for 60 "no disk after the use-bridge's -attach $busid" disk_up
read_rounds tolvane "$sum1"
odirect_check write "" "$MIB" 2
sum2=$got
result tolvane write "$line"

step "the relay killed and restarted"
kill -KILL $relay_pid
wait $relay_pid 2>/dev/null
wait_for 30 "/dev/$disk still there after the relay was killed" disk_gone
before=$(disks)
restarted=$(cut -d' ' -f1 /proc/uptime)
start_relay
wait_for 90 "no disk again after the relay restarted" disk_up
back=$(awk -v t="$restarted" '{ printf "%.2f", $1 - t }' /proc/uptime)
echo "QEMU-TEST RESULT {\"scenario\":\"qemu-reattach\",\"target\":\"tolvane\",\"ok\":true,\"seconds\":$back}"
step "the disk is back as /dev/$disk, $back s after the relay restarted"
odirect_check read "$sum2" "$MIB"

step "usbip detach: the tunnel is released and the stick exportable again"
port=$(usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\):.*in Use.*/\1/p' | head -n 1)
[ -n "$port" ] || fail "usbip port shows no port in use"
usbip detach -p "$port" >>$logs/attach.log 2>&1 || fail "usbip detach -p $port"
wait_for 30 "/dev/$disk still there after detach" disk_gone
wait_for 30 "$busid not exportable again after detach through the bridges" available
# usbipd lists only the devices not in use; the share-bridge polls it, and the use-bridge's
# listener then shows the stick again under a local busid of its own ("HASH-BUSID").
listed() {
  usbip --tcp-port $use_port list -r 127.0.0.1 >$logs/list.log 2>&1 && grep -q -- "-$busid: " $logs/list.log
}
wait_for 30 "usbip list -r on the use-bridge does not show $busid again" listed
kill -0 $share_pid 2>/dev/null || fail "the share-bridge has exited"
kill -0 $use_pid 2>/dev/null || fail "the use-bridge has exited"
! grep -q -F "$KEY" $logs/*.log || fail "the group key appears in a log"
for f in relay share use; do
  echo "--- $f.log"
  cat $logs/$f.log
done
finish PASS
