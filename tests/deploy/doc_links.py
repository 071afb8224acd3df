#!/usr/bin/python3
"""Every relative link of the Markdown pages under DIR leads to a file under DIR, and a link
with a fragment to a heading of that page (as GitHub names headings: lower case, punctuation
dropped, spaces as hyphens, "-1", "-2", ... for repeats).

    doc_links.py DIR

Links in code (fenced blocks and `spans`) are not links. Addresses with a scheme (https:,
mailto:) are not checked. Prints each broken link and exits 1 if there is one.
"""

import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def strip_code(text):
    text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path, cache={}):
    if path not in cache:
        names, seen = set(), {}
        text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", open(path, encoding="utf-8").read(),
                      flags=re.S | re.M)
        for line in text.splitlines():
            m = HEADING.match(line)
            if not m:
                continue
            title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(1))  # a link's text stays
            slug = re.sub(r"[^\w\- ]", "", title.replace("`", "").lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            names.add(slug if n == 0 else f"{slug}-{n}")
        names.update(re.findall(r"<a\s+(?:name|id)=\"([^\"]+)\"", text))
        cache[path] = names
    return cache[path]


def main():
    root = os.path.realpath(sys.argv[1])
    broken = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(".md"):
                continue
            page = os.path.join(folder, name)
            for target in LINK.findall(strip_code(open(page, encoding="utf-8").read())):
                if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                file_part, _, fragment = target.partition("#")
                dest = os.path.realpath(os.path.join(folder, file_part)) if file_part else page
                where = os.path.relpath(page, root)
                if not (dest == root or dest.startswith(root + os.sep)) or not os.path.exists(dest):
                    broken.append(f"{where}: {target}: no such file here")
                elif fragment and dest.endswith(".md") and fragment not in anchors(dest):
                    broken.append(f"{where}: {target}: no such heading")
    for b in broken:
        print(f"doc_links: {b}", file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
