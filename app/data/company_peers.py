#!/usr/bin/env python3
"""Builds the peer table document from its source list.

The source list, company_peers.tsv beside this script, holds one covered company a line:
its ticker, then four peers, each a ticker (empty for an unlisted company) and a display
name, all separated by tabs. Lines that are empty or start with "#" are skipped.

    company_peers.py           writes company_peers.json from the list
    company_peers.py --check   rebuilds the document in memory, checks every rule per row and
                               compares it byte for byte with the file on disk (exit status 1
                               on any difference)
"""

import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "company_peers.tsv"
DOCUMENT = HERE / "company_peers.json"

AS_OF = "2026-08-23"
GENERATED_BY = "app/data/company_peers.py from app/data/company_peers.tsv; do not edit by hand"
SUBJECTS = 1022
PEERS = 4

SUBJECT = re.compile(r"[A-Z.]{1,5}")
PEER_TICKER = re.compile(r"[A-Z0-9.\-]{0,9}")
MAX_NAME = 39

# Rows the table must carry exactly as they are.
FIXED = {
    "A": [["IQV", "IQVIA"], ["WAT", "Waters Corporation"], ["MTD", "Mettler Toledo"],
          ["CRL", "Charles River Laboratories"]],
    "AAPL": [["005930.KS", "Samsung Electronics"], ["MSFT", "Microsoft"], ["GOOGL", "Alphabet"],
             ["1810.HK", "Xiaomi"]],
    "AA": [["NHYDY", "Norsk Hydro"], ["RIO", "Rio Tinto"], ["CENX", "Century Aluminum"],
           ["", "Emirates Global Aluminium"]],
    "ADT": [["", "Vivint"], ["", "Brink's Home"], ["ALRM", "Alarm.com"], ["", "SimpliSafe"]],
}


def read_source(text):
    """The rows of the list, or raises ValueError naming the first bad line."""
    rows = {}
    for number, line in enumerate(text.split("\n"), start=1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 1 + 2 * PEERS:
            raise ValueError(f"line {number}: {len(fields)} fields, not {1 + 2 * PEERS}")
        subject = fields[0]
        if subject in rows:
            raise ValueError(f"line {number}: {subject} listed twice")
        rows[subject] = [[fields[1 + 2 * i], fields[2 + 2 * i]] for i in range(PEERS)]
    return rows


def problems(rows):
    """Every rule a row breaks, as lines of text."""
    found = []
    if len(rows) != SUBJECTS:
        found.append(f"{len(rows)} subjects, not {SUBJECTS}")
    for subject, peers in rows.items():
        if not SUBJECT.fullmatch(subject):
            found.append(f"{subject}: not a subject ticker (upper-case letters and '.', at most 5)")
        if len(peers) != PEERS:
            found.append(f"{subject}: {len(peers)} peers, not {PEERS}")
        seen = set()
        for ticker, name in peers:
            if not PEER_TICKER.fullmatch(ticker):
                found.append(f"{subject}: peer ticker {ticker!r} (capitals, digits, '.', '-', at most 9)")
            if not name or name != name.strip() or len(name) > MAX_NAME:
                found.append(f"{subject}: peer name {name!r} (1 to {MAX_NAME} characters, no outer blanks)")
            if ticker == subject:
                found.append(f"{subject}: is its own peer")
            key = ticker or name
            if key in seen:
                found.append(f"{subject}: peer {key} twice")
            seen.add(key)
    for subject, peers in FIXED.items():
        if rows.get(subject) != peers:
            found.append(f"{subject}: differs from its fixed row")
    return found


def document(rows):
    """The document's text: subjects in ascending order, one line each."""
    lines = ["{", f'  "asOf": {json.dumps(AS_OF)},', f'  "generatedBy": {json.dumps(GENERATED_BY)},',
             '  "subjects": {']
    subjects = sorted(rows)
    for index, subject in enumerate(subjects):
        peers = ", ".join(
            f"[{json.dumps(t, ensure_ascii=False)}, {json.dumps(n, ensure_ascii=False)}]" for t, n in rows[subject])
        comma = "," if index + 1 < len(subjects) else ""
        lines.append(f"    {json.dumps(subject)}: [{peers}]{comma}")
    lines += ["  }", "}", ""]
    return "\n".join(lines)


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        rows = read_source(SOURCE.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        print(f"company_peers: {error}", file=sys.stderr)
        return 1
    found = problems(rows)
    for line in found:
        print(f"company_peers: {line}", file=sys.stderr)
    if found:
        return 1
    text = document(rows)
    if check:
        try:
            on_disk = DOCUMENT.read_bytes()
        except OSError as error:
            print(f"company_peers: {error}", file=sys.stderr)
            return 1
        if on_disk != text.encode("utf-8"):
            print(f"company_peers: {DOCUMENT.name} differs from what the list gives; run {Path(argv[0]).name}",
                  file=sys.stderr)
            return 1
        return 0
    DOCUMENT.write_bytes(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
