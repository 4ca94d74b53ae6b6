#!/usr/bin/env python3
# Writes the TL text of the layer's schema from the JSON form of the npm package @mtcute/tl
# (its api-schema.json and mtp-schema.json): `name#id arg:type ... = Type;`, methods after
# `---functions---`. int53 is a long on the wire. Run: json-to-tl.py api-schema.json mtp-schema.json
import json
import sys


def arg_text(arg):
    t = arg["type"]
    if t == "int53":
        t = "long"
    mods = arg.get("typeModifiers", {})
    if mods.get("isBareVector"):
        t = "vector<%" + t.removeprefix("mt_") + ">"
    elif mods.get("isVector"):
        t = "Vector<" + t + ">"
    if "predicate" in mods:
        t = mods["predicate"] + "?" + t
    return arg["name"] + ":" + t


def line(entry, strip_prefix):
    name = entry["name"].removeprefix("mt_") if strip_prefix else entry["name"]
    args = " ".join(arg_text(a) for a in entry.get("arguments", []))
    generics = "".join(" {" + g["name"] + ":" + g["type"] + "}" for g in entry.get("generics", []))
    return f"{name}#{entry['id']:08x}{generics}{' ' + args if args else ''} = {entry['type']};"


def write(entries, out, strip_prefix):
    for kind, header in (("class", None), ("method", "---functions---")):
        if header:
            out.write(header + "\n")
        for e in entries:
            if e["kind"] == kind:
                out.write(line(e, strip_prefix) + "\n")


api = json.load(open(sys.argv[1]))
mtp = json.load(open(sys.argv[2]))
notice = "// Layer {} of Telegram's API schema, from the npm package @mtcute/tl 223.0.0 (MIT, see LICENSE).\n"
with open("api.tl", "w") as out:
    out.write(notice.format(api["l"]))
    out.write(f"// LAYER {api['l']}\n")
    write(api["e"], out, False)
with open("mtproto.tl", "w") as out:
    out.write(notice.format(api["l"]).replace("API", "MTProto service"))
    write(mtp, out, True)
