#!/usr/bin/env bash
# The real kernel's USB/IP end to end, run by scripts/test.sh after the release build's checks:
# boots Debian's own kernel (package linux-image-amd64) in QEMU under software emulation, with a
# busybox initramfs holding the relay, the bridge, Debian's usbip tools and tests/qemu/guest.sh as
# /init, and an emulated USB stick. Inside the guest, over its loopback, usbipd exports the stick;
# it is attached directly, then through share-bridge, relay and use-bridge -attach; it is
# written and read back with O_DIRECT; the relay is killed and restarted and the disk comes back
# by itself (guest.sh says each step).
#
#   tests/qemu/run.sh [BUILD_DIR]      (default build/release; builds tolvane and tolvane-bridge
#                                       there, a no-op after scripts/test.sh's build)
#
# Prints the stick's O_DIRECT rates, attached directly and through the relay, as JSON lines on
# standard output (scenario "qemu-odirect", target "direct" or "tolvane", op "read" or "write",
# mb_s), and the seconds from the relay's restart to the disk's return (scenario "qemu-reattach");
# everything else goes to standard error. TOLVANE_QEMU_RESULTS=FILE also appends them to FILE.
#
# As root, installs what is missing (qemu-system-x86, usbip) with apt-get; the kernel and
# busybox-static packages are only downloaded (apt-get download) into the cache folder
# ${TOLVANE_QEMU_CACHE:-~/.cache/tolvane/qemu} and reused from there. Skipped with
# TOLVANE_SKIP_QEMU=1, or when a tool is missing that it cannot install (not root). Fails on any
# failure in the guest, and when the guest has not finished within TOLVANE_QEMU_TIMEOUT seconds
# (default 300). Takes 20 to 60 s. TOLVANE_QEMU_MIB sets the MiB written and read (default 64),
# TOLVANE_QEMU_ROUNDS how many times each way of attaching reads them (default 3).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
build=${1:-build/release}
cache=${TOLVANE_QEMU_CACHE:-${XDG_CACHE_HOME:-${HOME:-$root/build}/.cache}/tolvane/qemu}
timeout_s=${TOLVANE_QEMU_TIMEOUT:-300}
mib=${TOLVANE_QEMU_MIB:-64}
rounds=${TOLVANE_QEMU_ROUNDS:-3}

if [ "${TOLVANE_SKIP_QEMU:-}" = 1 ]; then
  echo "== qemu: skipped (TOLVANE_SKIP_QEMU=1)" >&2
  exit 0
fi
skip() {
  echo "== qemu: skipped: $*; run as root to install it, or set TOLVANE_SKIP_QEMU=1" >&2
  exit 0
}
fail() {
  echo "qemu: FAILED: $*" >&2
  exit 1
}

echo "== qemu: tools" >&2
missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
[ -x /usr/sbin/usbip ] && [ -x /usr/sbin/usbipd ] || missing+=(usbip)
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    skip "missing ${missing[*]}"
  fi
  echo "qemu: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; } ||
    fail "apt-get install ${missing[*]}"
fi
cc=${CC:-gcc}
command -v "$cc" >/dev/null || cc=cc
command -v "$cc" >/dev/null || fail "no C compiler (gcc) for the guest's disk tool"

# apt-get download PACKAGE into the cache, unless a .deb of it is there already.
fetch_deb() {
  local package=$1
  ls "$cache/${package}"_*.deb >/dev/null 2>&1 && return 0
  command -v apt-get >/dev/null || skip "no apt-get to download $package"
  echo "qemu: apt-get download $package into $cache" >&2
  (cd "$cache" && { apt-get download "$package" >/dev/null 2>&1 ||
    { [ "$(id -u)" = 0 ] && apt-get update >/dev/null && apt-get download "$package" >/dev/null; }; }) ||
    fail "apt-get download $package"
}
mkdir -p "$cache"
kernel_deb=$(ls "$cache"/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$kernel_deb" ]; then
  # linux-image-amd64 is a metapackage: its dependency holds the kernel.
  kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
  if [ -z "$kernel_pkg" ] && [ "$(id -u)" = 0 ]; then
    apt-get update >/dev/null
    kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
  fi
  [ -n "$kernel_pkg" ] || skip "apt-cache knows no linux-image-amd64"
  fetch_deb "$kernel_pkg"
  kernel_deb=$(ls "$cache/${kernel_pkg}"_*.deb)
fi
fetch_deb busybox-static
busybox_deb=$(ls "$cache"/busybox-static_*.deb | sort -V | tail -n 1)

echo "== qemu: relay and bridge binaries in $build" >&2
relay_bin=$root/$build/tolvane
bridge_bin=$root/$build/tolvane-bridge
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tolvane tolvane-bridge -j"${TOLVANE_JOBS:-$(nproc)}" >/dev/null ||
  fail "building tolvane and tolvane-bridge in $build"

work=$root/$build/qemu
rm -rf "$work"
mkdir -p "$work/root"
rootfs=$work/root

echo "== qemu: initramfs" >&2
# The kernel package, unpacked for each run (a second) rather than kept (400 MB).
mkdir -p "$work/kernel"
dpkg-deb -x "$kernel_deb" "$work/kernel"
vmlinuz=$work/vmlinuz
cp "$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)" "$vmlinuz"
moddir=$(ls -d "$work"/kernel/lib/modules/* | head -n 1)
mkdir -p "$work/busybox"
dpkg-deb -x "$busybox_deb" "$work/busybox"
mkdir -p "$rootfs"/{bin,sbin,usr/bin,usr/sbin,etc,lib/modules,var,proc,sys,dev,tmp,run,usr/share/misc}
cp "$work/busybox/bin/busybox" "$rootfs/bin/busybox"
"$cc" -O2 -Wall -Wextra -Werror -static -o "$rootfs/usr/bin/odirect" tests/qemu/odirect.c ||
  fail "building the guest's disk tool"
# A dynamic program with every library ldd lists, the loader among them.
add_program() {
  local program=$1 dest=$2 lib
  cp "$program" "$rootfs$dest"
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    [ -e "$rootfs$lib" ] && continue
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
  done
}
add_program "$relay_bin" /usr/bin/tolvane
add_program "$bridge_bin" /usr/bin/tolvane-bridge
add_program /usr/sbin/usbip /usr/sbin/usbip
add_program /usr/sbin/usbipd /usr/sbin/usbipd
[ -f /usr/share/misc/usb.ids ] && cp -L /usr/share/misc/usb.ids "$rootfs/usr/share/misc/usb.ids"
echo "root:x:0:0:root:/root:/bin/sh" >"$rootfs/etc/passwd"
echo "root:x:0:" >"$rootfs/etc/group"
echo "127.0.0.1 localhost" >"$rootfs/etc/hosts"
echo 0123456789abcdef0123456789abcdef >"$rootfs/etc/machine-id"
printf 'MIB=%s\nROUNDS=%s\nKEY=%s\n' "$mib" "$rounds" "qemu-test-key-$RANDOM$RANDOM" >"$rootfs/test.conf"
cp tests/qemu/guest.sh "$rootfs/init"
chmod +x "$rootfs/init"

# The modules and what they depend on (the "depends=" of each module's .modinfo), in load order;
# compressed ones are decompressed here, since busybox's insmod loads plain ones only.
declare -A module_file=() loaded=()
while IFS= read -r f; do
  name=${f##*/}
  name=${name%%.ko*}
  module_file[${name//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko*')
order=()
add_module() {
  local name=${1//-/_} f dep
  [ -n "${loaded[$name]:-}" ] && return 0
  f=${module_file[$name]:-}
  [ -n "$f" ] || fail "the kernel package has no module $1"
  loaded[$name]=1
  local plain=$work/modules/$name.ko
  mkdir -p "$work/modules"
  case "$f" in
    *.ko.xz) xz -dc "$f" >"$plain" ;;
    *.ko.zst) zstd -qdc "$f" >"$plain" ;;
    *.ko.gz) gzip -dc "$f" >"$plain" ;;
    *) cp "$f" "$plain" ;;
  esac
  for dep in $(grep -a -o 'depends=[^[:cntrl:]]*' "$plain" | head -n 1 | sed 's/^depends=//; s/,/ /g'); do
    add_module "$dep"
  done
  cp "$plain" "$rootfs/lib/modules/$name.ko"
  order+=("$name.ko")
}
# The host controller and disk first, then USB/IP; the socket diagnostics let the use-bridge
# find the owner of a connecting socket.
for m in xhci-pci usb-storage sd_mod usbip-host vhci-hcd inet_diag tcp_diag; do
  add_module "$m"
done
printf '%s\n' "${order[@]}" >"$rootfs/modules.list"
(cd "$rootfs" && find . | "$rootfs/bin/busybox" cpio -o -H newc >"$work/initrd.cpio" 2>/dev/null) ||
  fail "building the initramfs"
rm -rf "$work/kernel" "$work/modules" "$work/busybox"
truncate -s "$((mib + 32))M" "$work/stick.img"

echo "== qemu: booting $(basename "$kernel_deb" .deb) ($(du -m "$work/initrd.cpio" | cut -f1) MiB initramfs)" >&2
console=$work/console.log
start=$(date +%s%N)
status=0
timeout -k 5 "$timeout_s" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 1G -nographic \
  -no-reboot -net none -kernel "$vmlinuz" -initrd "$work/initrd.cpio" \
  -append "console=ttyS0 quiet panic=-1 mitigations=off" \
  -device qemu-xhci -drive if=none,id=stick,format=raw,file="$work/stick.img" \
  -device usb-storage,drive=stick </dev/null >"$console" 2>&1 || status=$?
ms=$((($(date +%s%N) - start) / 1000000))
seconds=$((ms / 1000)).$(printf %03d $((ms % 1000)))
# The console without carriage returns and terminal escapes, so that every marker starts a line.
sed 's/\r//g; s/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b[a-z]//g' "$console" >"$work/console.txt"
grep '^QEMU-TEST STEP' "$work/console.txt" >&2 || true
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  cat "$work/console.txt" >&2
  fail "the guest did not finish within $timeout_s s (console above, also in $console)"
fi
if ! grep -q '^QEMU-TEST PASS' "$work/console.txt"; then
  cat "$work/console.txt" >&2
  why=$(grep -m 1 '^QEMU-TEST FAIL' "$work/console.txt" || echo "no result from the guest (qemu exit status $status)")
  fail "$why"
fi
results=$(sed -n 's/^QEMU-TEST RESULT //p' "$work/console.txt")
echo "$results"
[ -n "${TOLVANE_QEMU_RESULTS:-}" ] && echo "$results" >>"$TOLVANE_QEMU_RESULTS"
# One line for people: the read rates and how long the disk took to come back.
echo "$results" | awk -F'[:,{}"]+' '
  { delete v; for (i = 2; i < NF; i += 2) v[$i] = $(i + 1) }
  v["scenario"] == "qemu-odirect" && v["op"] == "read" { rates[v["target"]] = rates[v["target"]] " " v["mb_s"] }
  v["scenario"] == "qemu-reattach" { back = v["seconds"] }
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    d = median(rates["direct"]); r = median(rates["tolvane"])
    printf "== qemu: O_DIRECT read (median): direct %.1f MB/s, through the relay %.1f MB/s (%.2fx); back %s s after the relay restarted\n", d, r, r / d, back
  }' >&2
echo "== qemu: passed in $seconds s (boot and test)" >&2
rm -f "$work/stick.img"
