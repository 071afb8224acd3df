#!/usr/bin/python3
"""Draws the benchmark's charts (SVG) from the result lines of one run of bench/run.sh.

    bench/charts.py bench/out/results.jsonl [--run bench/out/run.json] [--out DIR] [--note TEXT]

RESULTS is the file of JSON lines that the load program wrote (one per scenario, target and
round); --run is the file with the run's date, commit and machine that run.sh writes beside it,
named in every chart's caption with --note (a word on the machine's state, say). A figure
measured in several rounds is drawn as their median. Writes, into DIR (default: charts/ beside
RESULTS), those of these whose scenarios the run holds:

    throughput.svg   MB/s by frame size, one and four tunnels, every target (log scales)
    latency.svg      tunnel round trip p50 and p99, every target
    idle.svg         memory and registrations per second by number of idle clients
    formation.svg    a group forming under joins (and emptying): time, and the wait elsewhere

Needs Debian's python3-matplotlib.
"""

import argparse
import json
import os
import statistics
import sys
import textwrap

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

TARGETS = ["direct", "tolvane", "beast", "node"]
LABELS = {"direct": "direct TCP", "tolvane": "tolvane", "beast": "Beast relay",
          "node": "Node ws relay"}
COLOURS = {"direct": "#888888", "tolvane": "#d62728", "beast": "#1f77b4", "node": "#2ca02c"}

plt.rcParams.update({
    "svg.fonttype": "none",  # text stays text: smaller files, searchable
    "svg.hashsalt": "tolvane",  # the same run draws the same file
    "font.size": 9,
    "axes.grid": True,
    "grid.alpha": 0.3,
})


def size_name(n):
    if n >= 1048576:
        return f"{n // 1048576} MiB"
    return f"{n // 1024} KiB" if n >= 1024 else f"{n} B"


def median_of(rows, key):
    vals = [r[key] for r in rows if isinstance(r.get(key), (int, float))]
    return statistics.median(vals) if vals else None


def group(rows, scenario, *fields):
    """{(target, field values...): [rows]} for one scenario."""
    out = {}
    for r in rows:
        if r.get("scenario") != scenario:
            continue
        out.setdefault((r["target"],) + tuple(r.get(f) for f in fields), []).append(r)
    return out


def present(keys):
    return [t for t in TARGETS if any(k[0] == t for k in keys)]


def caption(fig, run, note, extra=""):
    text = (f"Run of {run.get('date', '?')} on {run.get('commit', '?')}, "
            f"{run.get('machine', 'machine unknown')}.")
    if extra:
        text += " " + extra
    if note:
        text += " " + note
    width = int(fig.get_figwidth() * 15)  # characters of 7-point text across the figure
    fig.text(0.01, 0.005, textwrap.fill(text, width), ha="left", va="bottom", fontsize=7)


def save(fig, out, name):
    path = os.path.join(out, name)
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    print(f"charts.py: wrote {path}", file=sys.stderr)


def throughput(rows, run, note, out):
    g = group(rows, "throughput", "tunnels", "dir", "size")
    if not g:
        return
    targets = present(g)
    tunnel_counts = sorted({k[1] for k in g})
    fig, axes = plt.subplots(1, len(tunnel_counts), figsize=(4.2 * len(tunnel_counts), 3.9),
                             squeeze=False, sharey=True)
    sizes_seen = sorted({k[3] for k in g})
    for ax, n in zip(axes[0], tunnel_counts):
        for t in targets:
            for d, style in (("one", "-"), ("both", "--")):
                pts = []
                for s in sizes_seen:
                    rs = g.get((t, n, d, s))
                    if not rs:
                        continue
                    mb = median_of(rs, "mb_s")
                    if mb is None:
                        fps = median_of(rs, "frames_s")
                        mb = fps * s / 1e6 if fps is not None else None
                    if mb:
                        pts.append((s, mb))
                if pts:
                    ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o",
                            markersize=3, color=COLOURS[t],
                            label=f"{LABELS[t]}, {'one way' if d == 'one' else 'both ways'}")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sizes_seen)
        ax.set_xticklabels([size_name(s) for s in sizes_seen])
        ax.minorticks_off()
        ax.set_title(f"{n} tunnel{'s' if n > 1 else ''}")
        ax.set_xlabel("frame size (whole binary message)")
    axes[0][0].set_ylabel("MB/s (10^6 bytes), log scale")
    handles, labels = axes[0][-1].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper center", ncol=4, fontsize=7, frameon=False)
    fig.subplots_adjust(top=0.80, bottom=0.25, left=0.08, right=0.98, wspace=0.08)
    caption(fig, run, note, "Tunnel throughput; dashed: both directions at once.")
    save(fig, out, "throughput.svg")


def latency(rows, run, note, out):
    g = group(rows, "latency", "size")
    if not g:
        return
    targets = present(g)
    sizes = sorted({k[1] for k in g})
    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    width = 0.8 / len(targets)
    top = 0
    for i, t in enumerate(targets):
        xs, p50, p99 = [], [], []
        for j, s in enumerate(sizes):
            rs = g.get((t, s))
            if not rs:
                continue
            xs.append(j + (i - (len(targets) - 1) / 2) * width)
            p50.append(median_of(rs, "p50_us") or 0)
            p99.append(median_of(rs, "p99_us") or 0)
        top = max([top] + p99)
        ax.bar(xs, p99, width * 0.9, color=COLOURS[t], alpha=0.35)
        ax.bar(xs, p50, width * 0.9, color=COLOURS[t], label=LABELS[t])
    ax.set_xticks(range(len(sizes)))
    ax.set_xticklabels([f"{size_name(s)} frames" for s in sizes])
    ax.set_ylim(0, top * 1.25)  # room for the legend above the bars
    ax.set_ylabel("round trip (µs)")
    ax.set_title("Tunnel round trip, one frame in flight: p50 (solid), p99 (pale)")
    ax.legend(fontsize=7, ncol=len(targets), loc="upper left")
    fig.subplots_adjust(top=0.90, bottom=0.24, left=0.10, right=0.98)
    caption(fig, run, note)
    save(fig, out, "latency.svg")


def idle(rows, run, note, out):
    g = group(rows, "connections", "clients")
    if not g:
        return
    targets = present(g)
    counts = sorted({k[1] for k in g})
    fig, (mem, reg) = plt.subplots(1, 2, figsize=(8.4, 3.6))
    width = 0.8 / len(targets)
    for i, t in enumerate(targets):
        for ax, key in ((mem, "kb_per_conn"), (reg, "reg_s")):
            xs, ys = [], []
            for j, n in enumerate(counts):
                v = median_of(g.get((t, n), []), key)
                if v is not None:
                    xs.append(j + (i - (len(targets) - 1) / 2) * width)
                    ys.append(v)
            ax.bar(xs, ys, width * 0.9, color=COLOURS[t], label=LABELS[t])
    for ax in (mem, reg):
        ax.set_xticks(range(len(counts)))
        ax.set_xticklabels([f"{n:,}" for n in counts])
        ax.set_xlabel("idle registered clients")
    mem.set_ylabel("KiB per client (anonymous resident)")
    mem.set_title("Memory per idle client")
    reg.set_ylabel("registrations per second")
    reg.set_title("Registration rate")
    mem.legend(fontsize=7)
    fig.subplots_adjust(top=0.90, bottom=0.26, left=0.08, right=0.98, wspace=0.28)
    caption(fig, run, note, "A fresh relay process for each count.")
    save(fig, out, "idle.svg")


def formation(rows, run, note, out):
    form = group(rows, "formation", "clients")
    leave = group(rows, "leave", "clients")
    if not form and not leave:
        return
    cases = [("formation", n) for n in sorted({k[1] for k in form})]
    cases += [("leave", n) for n in sorted({k[1] for k in leave})]
    targets = present(list(form) + list(leave))
    names = [f"{n:,} join" if s == "formation" else f"{n:,} leave" for s, n in cases]
    fig, (when, other) = plt.subplots(1, 2, figsize=(8.4, 3.6))
    width = 0.8 / len(targets)
    for i, t in enumerate(targets):
        for ax, key in ((when, None), (other, "tunnel_worst_ms")):
            xs, ys = [], []
            for j, (s, n) in enumerate(cases):
                rs = (form if s == "formation" else leave).get((t, n), [])
                k = key or ("form_s" if s == "formation" else "leave_s")
                v = median_of(rs, k)
                if v is not None:
                    xs.append(j + (i - (len(targets) - 1) / 2) * width)
                    ys.append(v)
            ax.bar(xs, ys, width * 0.9, color=COLOURS[t], label=LABELS[t])
    for ax in (when, other):
        ax.set_xticks(range(len(cases)))
        ax.set_xticklabels(names)
        ax.set_yscale("log")
        ax.set_xlabel("members joining one group / leaving it at once")
    when.set_ylabel("seconds, log scale")
    when.set_title("Every member told in")
    other.set_ylabel("ms, log scale")
    other.set_title("Another group's tunnel: worst round trip")
    when.legend(fontsize=7)
    fig.subplots_adjust(top=0.90, bottom=0.26, left=0.08, right=0.98, wspace=0.28)
    caption(fig, run, note)
    save(fig, out, "formation.svg")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("results")
    ap.add_argument("--run", help="run.json with the run's date, commit and machine")
    ap.add_argument("--out", help="folder for the charts (default: charts/ beside RESULTS)")
    ap.add_argument("--note", default="", help="a sentence added to every caption")
    args = ap.parse_args()
    rows = [json.loads(line) for line in open(args.results) if line.strip()]
    run = {}
    run_file = args.run or os.path.join(os.path.dirname(args.results), "run.json")
    if os.path.exists(run_file):
        run = json.load(open(run_file))
    out = args.out or os.path.join(os.path.dirname(os.path.abspath(args.results)), "charts")
    os.makedirs(out, exist_ok=True)
    for draw in (throughput, latency, idle, formation):
        draw(rows, run, args.note, out)


if __name__ == "__main__":
    main()
