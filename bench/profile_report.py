"""The report of bench/profile.sh: per-thread CPU and system calls from perf stat and /proc, the
top symbols of every busy thread, and a breakdown of each busy thread's samples by system call and
by what the kernel was doing in it (copying, the loopback delivery that a send runs in softirq,
the acknowledgement that a read sends, wake-ups, buffer memory), in microseconds per frame.

usage: profile_report.py OUT SIZE DIR WINDOW TOP RECORDED (called by profile.sh)
"""
import collections, json, os, subprocess, sys

out, size, direction, window, top, record = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1"
# Bytes of one frame as the relay reads it from a client: header (with the mask key) + payload.
wire = size + (2 if size < 126 else 4 if size < 65536 else 10) + 4

def snap(name):
    d, when = {}, 0.0
    for line in open(os.path.join(out, name)):
        f = line.split()
        if len(f) == 1:
            when = float(f[0])
        elif len(f) == 6:
            d[f[0]] = (f[1], int(f[2]), int(f[3]), int(f[4]), int(f[5]))
    return d, when
(before, t0), (after, t1) = snap("io-before.txt"), snap("io-after.txt")
span = max(t1 - t0, 1e-3)  # the /proc figures' own span: a little longer than perf's window
hz = os.sysconf("SC_CLK_TCK")

stat = collections.defaultdict(dict)  # tid -> event -> value
for line in open(os.path.join(out, "perf-stat.csv")):
    f = line.strip().split(",")
    if len(f) < 4 or not f[0] or f[0].startswith("#"):
        continue
    who, value, event = f[0], f[1], f[3]
    tid = who.rsplit("-", 1)[-1]
    try:
        stat[tid][event.replace("syscalls:sys_enter_", "")] = float(value)
    except ValueError:
        pass

rows, total = [], collections.Counter()
for tid, (comm, rchar, syscr, ut, stt) in after.items():
    b = before.get(tid, (comm, 0, 0, 0, 0))
    s = stat.get(tid, {})
    r = {"tid": tid, "comm": comm, "read_bytes": rchar - b[1], "reads_io": syscr - b[2],
         "user_pct": 100.0 * (ut - b[3]) / hz / span, "sys_pct": 100.0 * (stt - b[4]) / hz / span,
         "cpu_pct": s.get("task-clock", 0) / 10.0 / window}
    for k in ("context-switches", "cpu-migrations", "read", "readv", "sendmsg", "write", "epoll_wait", "futex"):
        r[k] = s.get(k, 0)
        total[k] += r[k]
    total["read_bytes"] += r["read_bytes"]
    total["reads_io"] += r["reads_io"]
    total["cpu_pct"] += r["cpu_pct"]
    rows.append(r)
rows.sort(key=lambda r: -r["cpu_pct"])
# Frames that reached the relay in perf's window, from the bytes read over the /proc span.
frames = total["read_bytes"] / wire * window / span

res = [json.loads(l) for l in open(os.path.join(out, "load.jsonl")) if l.strip()]
print(f"# {size} B frames, {direction} way{'s' if direction == 'both' else ''}, relay pid window {window:g} s")
for r in res:
    print(f"load: {r.get('mb_s', 0):,.0f} MB/s, {r.get('frames_s', 0):,.0f} frames/s over {r.get('secs', 0):.1f} s "
          f"(perf running part of it), lost {r.get('lost')}, corrupt {r.get('corrupt')}, ok {r.get('ok')}")
print(f"counting window: {frames / window:,.0f} frames/s into the relay ({total['read_bytes'] / span / 1e6:,.0f} MB/s of wire bytes), "
      f"relay CPU {total['cpu_pct']:.0f}% of a core")
print(f"uptime: {' | '.join(l.strip() for l in open(os.path.join(out, 'uptime.txt')))}")
print()
print("Per thread: share of a core (perf task-clock; user / sys from /proc, in ticks), and each system call")
print("as calls per second / calls per frame.")
print()
print("| thread | tid | CPU % of a core (user / sys) | ctx sw/s | migr/s | read+readv | bytes/read | sendmsg | epoll_wait | write | futex |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
def pf(n):
    rate = f"{n / window / 1e3:,.1f}k" if n >= 1000 * window else f"{n / window:,.0f}"
    return f"{rate} / {n / frames:.3g}" if frames else rate
for r in rows:
    if r["cpu_pct"] < 0.5 and r["read"] + r["readv"] + r["sendmsg"] < 10:
        continue
    reads = r["read"] + r["readv"]
    bpr = f"{r['read_bytes'] / r['reads_io']:,.0f}" if r["reads_io"] else "–"
    print(f"| {r['comm']} | {r['tid']} | {r['cpu_pct']:.1f} ({r['user_pct']:.0f} / {r['sys_pct']:.0f}) | "
          f"{r['context-switches'] / window:,.0f} | {r['cpu-migrations'] / window:,.0f} | {pf(reads)} | {bpr} | "
          f"{pf(r['sendmsg'])} | {pf(r['epoll_wait'])} | {pf(r['write'])} | {pf(r['futex'])} |")
reads = total["read"] + total["readv"]
print(f"| all | | {total['cpu_pct']:.1f} | {total['context-switches'] / window:,.0f} | | {pf(reads)} | "
      f"{total['read_bytes'] / max(total['reads_io'], 1):,.0f} | {pf(total['sendmsg'])} | {pf(total['epoll_wait'])} | "
      f"{pf(total['write'])} | {pf(total['futex'])} |")
print()
print("read+readv include the loops' eventfd reads (8 bytes each); write is mostly eventfd wake-ups.")
if not record:
    sys.exit(0)

COPY = {"_copy_to_iter", "_copy_from_iter", "copy_user_generic_string", "copy_user_enhanced_fast_string",
        "rep_movs_alternative", "copy_page_to_iter", "copy_page_from_iter", "memcpy_orig", "__memcpy",
        "memcpy_erms"}
MEM = {"skb_release_data", "__alloc_skb", "kmem_cache_alloc_node", "kmem_cache_free", "kfree",
       "__kmalloc_node_track_caller", "post_alloc_hook", "__free_frozen_pages", "__free_pages_ok",
       "free_unref_page", "get_page_from_freelist", "__alloc_pages", "__alloc_pages_noprof",
       "__skb_defer_free_flush", "skb_attempt_defer_free", "kfree_skbmem", "napi_skb_cache_put",
       "sk_page_frag_refill", "skb_page_frag_refill", "alloc_pages_mpol", "__rmqueue_pcplist",
       "free_pcppages_bulk", "__kmalloc_node_track_caller_noprof", "kmalloc_reserve", "__put_page",
       "rmqueue", "clear_page_erms", "__mod_memcg_state", "mod_memcg_state", "__memcg_kmem_charge_page",
       "memcg_account_kmem", "page_counter_try_charge", "page_counter_uncharge", "__sk_mem_raise_allocated",
       "__sk_mem_reduce_allocated", "mem_cgroup_charge_skmem", "mem_cgroup_uncharge_skmem"}
# Scanned from the outermost frame in: the first that matches names the sample's phase.
MARKS = [("tcp_cleanup_rbuf", "ack"), ("tcp_rcv_space_adjust", "ack"), ("net_rx_action", "softirq"),
         ("do_softirq", "softirq"), ("__do_softirq", "softirq"), ("handle_softirqs", "softirq"),
         ("sock_def_readable", "wake"), ("try_to_wake_up", "wake"), ("__wake_up_sync_key", "wake"),
         ("ep_poll_callback", "wake"), ("schedule", "sleep"), ("__schedule", "sleep")]
PHASES = ["copy", "ack", "softirq", "wake", "mem", "sleep", "other"]
NOTE = {"copy": "copy to/from user", "ack": "ACK sent by the read (tcp_cleanup_rbuf)",
        "softirq": "loopback delivery to the peer socket (softirq)", "wake": "waking the peer",
        "mem": "skb/page alloc+free", "sleep": "scheduling", "other": "rest of the call"}

def stacks():  # tid -> list of stacks, each leaf first
    p = subprocess.run(["perf", "script", "-i", os.path.join(out, "perf.data"), "-F", "tid,ip,sym"],
                       capture_output=True, text=True).stdout
    per, tid, cur = collections.defaultdict(list), None, []
    for line in p.splitlines() + [""]:
        if not line.strip():
            if tid is not None:
                per[tid].append(cur)
            tid, cur = None, []
        elif not line.startswith("\t"):  # " 6310 ": the sample's thread, padded
            tid = line.split()[0]
        else:
            f = line.split(None, 1)
            addr, sym = f[0], (f[1] if len(f) > 1 else "?")
            cur.append((int(addr, 16) >= 0xffff000000000000, sym.split("+")[0].strip()))
    return per

def classify(st):
    # The system call: the frame that do_syscall_64 called (__x64_sys_sendmsg, ksys_read, ...).
    call = "user"
    names = [sym for _, sym in st]
    if "do_syscall_64" in names:
        i = names.index("do_syscall_64")
        call = names[i - 1] if i > 0 else "syscall entry"
        for pre in ("__x64_sys_", "__se_sys_", "__do_sys_", "ksys_", "do_"):
            if call.startswith(pre):
                call = call[len(pre):]
                break
    elif st and st[0][0]:
        call = "kernel (no call)"
    if call == "user":
        return call, ""
    if st and st[0][1] in COPY:
        return call, "copy"
    for k, sym in reversed(st):
        for m, ph in MARKS:
            if sym == m:
                return call, ph
    if st and st[0][1] in MEM:
        return call, "mem"
    return call, "other"

per_tid = stacks()
for r in rows:
    if r["cpu_pct"] < 5:
        continue
    rep = subprocess.run(["perf", "report", "-i", os.path.join(out, "perf.data"), "--no-children",
                          "--tid", r["tid"], "--sort", "sym", "--stdio", "-g", "none",
                          "--percentage", "relative"], capture_output=True, text=True).stdout
    with open(os.path.join(out, f"report-{r['comm']}-{r['tid']}.txt"), "w") as f:
        f.write(rep)
    lines = [l for l in rep.splitlines() if l.strip() and not l.startswith("#")]
    kernel = sum(float(l.split("%")[0]) for l in lines if "[k]" in l)
    print(f"## {r['comm']} ({r['tid']}): {r['cpu_pct']:.0f}% of a core; samples {kernel:.0f}% kernel, {100 - kernel:.0f}% user")
    print("Own time (self), top symbols:")
    print("```")
    for l in lines[:top]:
        print(l.rstrip())
    print("```")
    # Time including callees, for the user-space frames and the system calls' entry points: which
    # call the kernel time belongs to (in a VM, cpu-clock samples pile up where interrupts are
    # enabled again, e.g. _raw_spin_unlock_irqrestore, so self time alone misleads).
    inc = subprocess.run(["perf", "report", "-i", os.path.join(out, "perf.data"), "--children",
                          "--tid", r["tid"], "--sort", "sym", "--stdio", "-g", "none",
                          "--percentage", "relative"], capture_output=True, text=True).stdout
    with open(os.path.join(out, f"report-{r['comm']}-{r['tid']}-children.txt"), "w") as f:
        f.write(inc)
    graph = subprocess.run(["perf", "report", "-i", os.path.join(out, "perf.data"), "--no-children",
                            "--tid", r["tid"], "--sort", "sym", "--stdio", "-G",
                            "--percentage", "relative", "--percent-limit", "2"],
                           capture_output=True, text=True).stdout
    with open(os.path.join(out, f"report-{r['comm']}-{r['tid']}-callers.txt"), "w") as f:
        f.write(graph)
    keep = [l for l in inc.splitlines() if l.strip() and not l.startswith("#") and
            ("[.]" in l or "__x64_sys_" in l or "do_syscall_64" in l)]
    print("Including callees (user frames and system call entries):")
    print("```")
    for l in keep[:top]:
        print(l.rstrip())
    print("```")
    st = per_tid.get(r["tid"], [])
    if not st:
        continue
    cells = collections.Counter(classify(x) for x in st)
    calls = collections.Counter()
    for (c, ph), n in cells.items():
        calls[c] += n
    # Microseconds of this thread per frame that reached the relay, split by call and phase.
    us = lambda n: n / len(st) * (r["cpu_pct"] / 100.0) * window / frames * 1e6 if frames else 0.0
    print(f"Where the thread's time goes, µs per frame ({len(st)} samples; {us(len(st)):.3g} µs per frame in all):")
    print()
    print("| call | all | " + " | ".join(NOTE[p] for p in PHASES) + " |")
    print("|---|---|" + "---|" * len(PHASES))
    for c, n in calls.most_common():
        if n / len(st) < 0.005:
            continue
        row = [f"{us(cells[(c, p)]):.3g}" if cells[(c, p)] else "" for p in PHASES]
        print(f"| {c} | {us(n):.3g} ({100 * n / len(st):.0f}%) | " + " | ".join(row) + " |")
    print()
