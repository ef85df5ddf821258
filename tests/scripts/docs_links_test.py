#!/usr/bin/env python3
"""Every relative link of the README and the guides leads somewhere: its file exists and its
anchor (#section) is a heading of that file, as GitHub makes anchors of headings; a README
section named in words is one; and no blank line splits a table."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
files = [root / "README.md", *sorted((root / "docs").glob("*.md"))]


def anchors(path):
    found = set()
    in_code = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
        found.add(slug)
    return found


failed = 0
for path in files:
    text = re.sub(r"```.*?```", "", path.read_text(encoding="utf-8"), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file_part, _, anchor = target.partition("#")
        linked = (path.parent / file_part).resolve() if file_part else path
        if not linked.exists():
            print(f"{path.relative_to(root)}: {target}: no such file", file=sys.stderr)
            failed = 1
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
            print(f"{path.relative_to(root)}: {target}: no such section", file=sys.stderr)
            failed = 1
# A table goes on to its last row: a row after a blank line that starts no new table (a header
# row and its |---| line) is one split off by the blank line, which Markdown shows as text.
for path in files:
    lines = path.read_text(encoding="utf-8").splitlines()
    for n in range(2, len(lines)):
        if (lines[n].startswith("|") and not lines[n - 1].strip() and lines[n - 2].startswith("|")
                and not (n + 1 < len(lines) and re.match(r"^\|[ :|-]+\|$", lines[n + 1]))):
            print(f"{path.relative_to(root)}:{n + 1}: a blank line splits a table", file=sys.stderr)
            failed = 1

# A section of the README named in words ("the README's "The service"") is one of its headings.
titles = {
    line.lstrip("#").strip()
    for line in (root / "README.md").read_text(encoding="utf-8").splitlines()
    if line.startswith("#")
}
for path in files:
    for title in re.findall(r"README's \"([^\"]+)\"", path.read_text(encoding="utf-8")):
        if title not in titles:
            print(f"{path.relative_to(root)}: the README has no section \"{title}\"", file=sys.stderr)
            failed = 1
if not failed:
    print(f"docs: every relative link of {len(files)} files leads somewhere")
sys.exit(failed)
