#!/usr/bin/env python3
"""Checks the include lines of app/src against the area table of app/src/README.md.

core includes only core; commands only core and commands; an area only itself, the areas the
table lists before it, core and commands; and each area's "uses" column names exactly the areas
it includes. startup may include everything. Exits 1 and names every offending line."""
import os
import re
import sys

src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
floors = {"core": {"core"}, "commands": {"core", "commands"}}

order, uses = [], {}
for line in open(os.path.join(src, "README.md"), encoding="utf-8"):
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) != 3 or cells[0] in ("area", "") or set(cells[0]) <= {"-"}:
        continue
    order.append(cells[0])
    uses[cells[0]] = {u.strip() for u in cells[2].split(",") if u.strip()}

folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
problems = []
for d in folders:
    if d not in floors and d != "startup" and d not in order:
        problems.append(f"{d}: a folder of app/src the area table does not list")
for a in order:
    if a not in folders:
        problems.append(f"{a}: listed in the area table but not a folder of app/src")

include = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
for d in folders:
    if d == "startup":
        continue
    if d in floors:
        allowed = floors[d]
    elif d in order:
        allowed = {"core", "commands", d} | set(order[: order.index(d)])
    else:
        continue
    seen = set()
    for root, _, files in os.walk(os.path.join(src, d)):
        for name in sorted(files):
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    m = include.match(line)
                    if not m or m.group(1) not in folders:
                        continue
                    target = m.group(1)
                    seen.add(target)
                    if target not in allowed:
                        problems.append(f"{os.path.relpath(path, src)}:{number}: {d} includes {target}, which is not below it")
    if d in order:
        actual = seen - {"core", "commands", d}
        if actual != uses[d]:
            problems.append(f"{d}: the table says it uses {sorted(uses[d])}, its includes use {sorted(actual)}")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
