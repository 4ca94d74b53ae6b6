#!/usr/bin/env python3
"""Lists the functions of one object that a callgrind run executed, in the order the run first met
them, one symbol name a line (the form lld's --symbol-ordering-file reads).

usage: startup_order.py CALLGRIND_OUT OBJECT_PATH
"""
import re
import sys


def main() -> int:
    out_file, object_path = sys.argv[1], sys.argv[2]
    names = {}      # compressed id -> name, for ob= and fn= alike (separate tables)
    objects = {}
    current_object = None
    seen = set()
    order = []
    pattern = re.compile(r"^(ob|fn|cob|cfn)=\((\d+)\)(?: (.*))?$")
    with open(out_file, errors="replace") as lines:
        for line in lines:
            m = pattern.match(line.rstrip("\n"))
            if not m:
                continue
            kind, ident, text = m.groups()
            table = objects if kind in ("ob", "cob") else names
            if text:
                table[ident] = text
            if kind == "ob":
                current_object = objects.get(ident)
            elif kind == "fn" and current_object == object_path:
                name = names.get(ident)
                # callgrind names a function it knows no symbol of by its address.
                if name and not name.startswith("0x") and name not in seen:
                    seen.add(name)
                    order.append(name)
    sys.stdout.write("".join(name + "\n" for name in order))
    return 0 if order else 1


if __name__ == "__main__":
    sys.exit(main())
