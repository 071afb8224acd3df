#!/usr/bin/python3
"""Checks that the service's sandbox lets the relay do its work: every system call and socket
family that the relay used under strace (a whole client session, listening on a host name)
is allowed by the unit's SystemCallFilter= and RestrictAddressFamilies= lines. The sandbox
itself needs systemd as process 1, which a CI machine lacks; a call outside the filter would
kill the service with SIGSYS on its first use.

    syscalls.py UNIT STRACE_OUTPUT
"""

import re
import subprocess
import sys


def groups():
    """System call groups as systemd-analyze knows them: name -> members (calls, groups)."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    table, cur = {}, None
    for line in out.splitlines():
        s = line.strip()
        if not s or s.startswith("#"):
            continue
        if not line[0].isspace():
            cur = table.setdefault(s, set())
        elif cur is not None:
            cur.add(s)
    return table


def expand(names, table):
    out = set()
    for n in names:
        out |= expand(table[n], table) if n.startswith("@") else {n}
    return out


def main():
    unit, trace = sys.argv[1], sys.argv[2]
    table = groups()
    allow, deny, families = set(), set(), set()
    for line in open(unit):
        m = re.match(r"SystemCallFilter=(~?)(.*)", line.strip())
        if m:
            calls = expand(m.group(2).split(), table)
            if m.group(1):
                deny |= calls
            else:
                allow |= calls
        m = re.match(r"RestrictAddressFamilies=(.*)", line.strip())
        if m:
            families |= set(m.group(1).split())
    used, used_families = set(), set()
    for line in open(trace):
        m = re.match(r"\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)
        if m:
            used.add(m.group(1))
        m = re.search(r"\bsocket\((AF_[A-Z0-9]+)", line)
        if m:
            used_families.add(m.group(1))
    bad = sorted(s for s in used if s not in allow or s in deny)
    bad_families = sorted(used_families - families)
    if not used or bad or bad_families:
        print(f"syscalls: outside the unit's sandbox: calls {bad}, families {bad_families} "
              f"({len(used)} calls seen)", file=sys.stderr)
        return 1
    print(f"syscalls: ok, {len(used)} calls and {sorted(used_families)} within the filter",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
