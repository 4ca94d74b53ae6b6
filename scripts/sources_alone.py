#!/usr/bin/env python3
"""Compiles sources on their own (syntax only, outside their unity batch) and names each that fails.

A build folder's unity batches hide a source that leans on them: on a batch neighbour's includes,
using-directives or file-local names. Such a source builds there and nowhere else. This checks each
source as if it were the only file of its build: its own compile command, with no batch around it.

usage: sources_alone.py BUILD_DIR [--all] [--jobs N] [--idle] [--only TEXT ...]

By default it checks the sources that BUILD_DIR compiles other than alone: every member of a unity
batch after the batch's first. The rest compile alone in BUILD_DIR itself, so its build has already
checked them. --all checks every source of BUILD_DIR (best from a -DKOVA_UNITY_BUILD=OFF configure).
--idle runs the compilers at the idle scheduling class, so that they take only processor time that
nothing else wants. Exit status 1 when a source fails.

A source keeps the precompiled header of its compile command: each target's precompiled header is the
same in every build type (the CMake files give none to one build type alone), so the header is part
of what the source compiles with in every build, unity or not. The check precompiles its own copy of
each such header once, from the compile command of the target that owns it.

Sources of one compile command without a precompiled header that open with the same headers have those
precompiled once, as a prelude of exactly those headers in the order the source reads them (standard
headers left out): a source then reads nothing it would not read alone, only part of it sooner
(--no-prelude: none).
"""
import argparse
import concurrent.futures
import json
import os
import re
import resource
import shlex
import signal
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

FOLDER = []  # this run's folder of preludes
UNITY_INCLUDE = re.compile(r'^#include "(.+)"\s*$')


def batch_members(unity_file):
    with open(unity_file) as lines:
        return [m.group(1) for m in map(UNITY_INCLUDE.match, lines) if m]


def pch_of(args):
    """The precompiled header a compile command reads first (CMake's cmake_pch.hxx), or None."""
    for flag, value in zip(args, args[1:]):
        if flag == "-include" and "cmake_pch" in value:
            return value
    return None


SERIAL = threading.Lock()  # what a killed compiler retries under, one at a time


def killed(done):
    """A compile that a signal ended, directly or in the compiler proper that the driver started."""
    return done.returncode < 0 or "Killed signal terminated program" in done.stderr


def flags_alone(args):
    """A compile command's flags without its precompiled header, its input and output, its dependency
    file and its debug information."""
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            i += 2
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-x"):
            i += 2
            continue
        if a in ("-Winvalid-pch", "-gsplit-dwarf", "-MD") or a.startswith("-g"):
            i += 1
            continue
        out.append(a)
        i += 1
    return out


def alone(args, source):
    """The command that compiles `source` alone: no precompiled header, no object, no debug info."""
    return flags_alone(args) + ["-fsyntax-only", source]


# A source's leading includes: its #include lines up to its first line of anything else but
# comments and blank lines, each as the file it names (ours) or by its name (third-party).
STANDARD = re.compile(r"#include <[a-z_]+>")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]\s*(//.*)?$')


def leading_includes(source, args, root):
    """The includes that open the source's text, in the order the compiler reads them: a header of
    ours that opens with includes is read through them first, so its own opening includes come
    before it. Ends at the first line of code, or before a header of ours that lacks #pragma once
    (it may be meant to be read more than once)."""
    quote = [value for flag, value in zip(args, args[1:]) if flag == "-iquote"]
    angle = [a[2:] for a in args if a.startswith("-I") and len(a) > 2]
    found = []
    seen = set()

    def opening(path):
        """Appends the opening includes of `path`; False when the sequence must end there."""
        comment = False
        with open(path, errors="replace") as text:
            lines = text.readlines()
        for line in lines:
            stripped = line.strip()
            if comment:
                comment = "*/" not in stripped
                continue
            if not stripped or stripped.startswith("//") or stripped == "#pragma once":
                continue
            if stripped.startswith("/*"):
                comment = "*/" not in stripped
                continue
            include = INCLUDE.match(line)
            if not include:
                return True
            kind, name = include.group(1), include.group(2)
            folders = ([os.path.dirname(path)] + quote if kind == '"' else []) + angle
            for folder in folders:
                header = os.path.normpath(os.path.join(folder, name))
                if os.path.isfile(header):
                    break
            else:
                header = None
            if header is None or not header.startswith(root + os.sep):
                found.append(f"#include <{name}>")
                continue
            if header in seen:
                continue
            with open(header, errors="replace") as text:
                if "#pragma once" not in text.read():
                    return False
            seen.add(header)
            if not opening(header):
                return False
            found.append(f'#include "{header}"')
        return True

    opening(source)
    # Standard headers stand alone and read nothing of ours, so leaving them out of a prelude
    # only makes the headers of ours in it stricter (they then see less before them); the order
    # of everything else is kept.
    return [line for line in found if not STANDARD.fullmatch(line)]


def preludes(checks, root, folder, least=12):
    """Precompiled preludes that change nothing: each is the first includes of its sources, in
    their order, so a source checked with its prelude sees the same text as alone, the first part
    read from the precompiled header. Sources that share no such start are checked without one.
    Returns {prelude header: (compile command key, its sources)}."""
    groups = {}
    for source, (directory, command, pch) in checks.items():
        if pch is None:
            groups.setdefault((directory, tuple(command[:-1])), []).append(source)
    found = {}
    for number, (key, sources) in enumerate(sorted(groups.items())):
        starts = {source: leading_includes(source, list(key[1]), root) for source in sources}
        counts = {}
        for lines in starts.values():
            for n in range(1, len(lines) + 1):
                counts[tuple(lines[:n])] = counts.get(tuple(lines[:n]), 0) + 1
        left = set(sources)
        # The longest start that enough sources share first, then the shorter ones.
        for start in sorted((s for s, c in counts.items() if c >= least), key=len, reverse=True):
            users = [source for source in left if tuple(starts[source][:len(start)]) == start]
            if len(users) < least:
                continue
            left -= set(users)
            prelude = os.path.join(folder, f"prelude_{number}_{len(found)}.hpp")
            with open(prelude, "w") as out:
                out.write("\n".join(start) + "\n")
            found[prelude] = (key, sorted(users))
    return found


def sources_to_check(build, root, check_all):
    """{source: (directory, command alone, the precompiled header its command reads or None)} and
    {precompiled header: (directory, the flags that precompile it)}."""
    with open(os.path.join(build, "compile_commands.json")) as db:
        entries = json.load(db)
    build = os.path.realpath(build)

    def ours(path):
        """A source of the checkout, not one the build generates."""
        path = os.path.realpath(path)
        return path.startswith(root + os.sep) and not path.startswith(build + os.sep)

    checks = {}
    headers = {}
    for entry in entries:
        args = shlex.split(entry["command"])
        file = entry["file"]
        pch = pch_of(args)
        if "cmake_pch" in file:
            # The command that precompiles a target's header: the check's own copy uses its flags.
            if pch:
                headers[pch] = (entry["directory"], flags_alone(args))
            continue
        if not (file.endswith(".cpp") or file.endswith(".cxx")):
            continue
        if "/Unity/" in file:
            members = batch_members(file)
            risky = members if check_all else members[1:]
            risky = [m for m in risky if ours(m)]
        elif ours(file):
            risky = [file] if check_all else []
        else:
            continue  # generated sources
        for source in risky:
            checks.setdefault(source, (entry["directory"], alone(args, source), pch))
    return checks, headers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--idle", action="store_true")
    parser.add_argument("--only", nargs="*", default=[])
    parser.add_argument("--times", help="file to write each source's seconds to")
    parser.add_argument("--no-prelude", action="store_true", help="no precompiled prelude at all (slower)")
    options = parser.parse_args()
    root = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    checks, headers = sources_to_check(options.build, root, options.all)
    if options.only:
        checks = {s: c for s, c in checks.items() if any(o in s for o in options.only)}
    # The longest first: the heavy sources of the platform layers and the application.
    order = sorted(checks, key=lambda s: os.path.getsize(s), reverse=True)
    if options.idle:
        # The compilers inherit the class; where it cannot be had, the lowest priority instead.
        try:
            os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
        except (AttributeError, OSError):
            os.nice(19)

    start = time.monotonic()
    # A folder of this run's own, so that two runs on one build folder never share a prelude.
    folder = tempfile.mkdtemp(prefix="sources-alone-", dir=os.path.realpath(options.build))
    FOLDER.append(folder)
    try:
        return check(options, root, checks, headers, order, folder, start)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def copies_of_precompiled_headers(checks, headers, folder):
    """The check's own copy of each precompiled header its sources read, made from the flags of the
    command that precompiles it in the build (or, wanting one, of its first source), so that the check
    needs nothing the build has not made yet. Returns {copy: ((directory, flags), its sources)}."""
    copies = {}
    by_header = {}
    for source, (directory, command, pch) in sorted(checks.items()):
        if pch is not None:
            by_header.setdefault(pch, []).append(source)
    for number, (pch, users) in enumerate(sorted(by_header.items())):
        copy = os.path.join(folder, f"pch_{number}", "cmake_pch.hxx")
        os.makedirs(os.path.dirname(copy))
        shutil.copyfile(pch, copy)
        directory, flags = headers.get(pch) or (checks[users[0]][0], checks[users[0]][1][:-1])
        copies[copy] = ((directory, flags), users)
    return copies


def check(options, root, checks, headers, order, folder, start):
    shared = {}
    if not options.no_prelude:
        shared = preludes(checks, root, folder)
    copies = copies_of_precompiled_headers(checks, headers, folder)
    shared.update(copies)
    # Each prelude is precompiled just before its sources and removed after the last of them, so
    # that only a few precompiled headers (a hundred megabytes or more each) exist at a time.
    queue = []
    left = {}
    ready = {}
    lock = threading.Lock()
    taken = set()
    for prelude, (key, users) in sorted(shared.items()):
        queue.append(("prelude", prelude))
        queue += [("source", source) for source in sorted(users, key=os.path.getsize, reverse=True)]
        left[prelude] = len(users)
        ready[prelude] = concurrent.futures.Future()
        taken.update(users)
    queue += [("source", source) for source in order if source not in taken]
    uses = {source: prelude for prelude, (key, users) in shared.items() for source in users}

    def run(task):
        kind, name = task
        if kind == "prelude":
            (directory, flags), users = shared[name]
            flags = [f for f in flags if f != "-fsyntax-only"]
            # As CMake precompiles a header: read through -include, so that a header of the build
            # (which marks itself a system header) is never the main file.
            with open(name + ".cxx", "w"):
                pass
            done = subprocess.run(flags + ["-x", "c++-header", "-include", name, "-o", name + ".gch",
                                           "-c", name + ".cxx"], cwd=directory, capture_output=True, text=True)
            if done.returncode != 0:
                # Its sources then read it as text (a copy of a build's header) or go without it (a
                # prelude): slower, and just as strict.
                print(f"sources-alone: {name} did not precompile; its sources are checked without"
                      f" its precompiled form:\n{done.stderr[:2000]}", file=sys.stderr)
            ready[name].set_result(done.returncode == 0)
            return None
        directory, command, pch = checks[name]
        prelude = uses.get(name)
        if prelude and (ready[prelude].result() or prelude in copies):
            command = command[:-2] + ["-include", prelude] + command[-2:]
        began = time.monotonic()
        done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        if killed(done):
            # Ended from outside (the system short of memory beside the tests), which says nothing
            # of the source: it is compiled once more, alone.
            with SERIAL:
                done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        seconds = time.monotonic() - began
        if prelude:
            with lock:
                left[prelude] -= 1
                if left[prelude] == 0 and os.path.exists(prelude + ".gch"):
                    os.remove(prelude + ".gch")
        return name, done.returncode, seconds, done.stderr

    failed = []
    times = []
    with ThreadPoolExecutor(max(1, options.jobs)) as pool:
        for result in pool.map(run, queue):
            if result is None:
                continue
            source, status, seconds, errors = result
            times.append((seconds, source))
            if status != 0:
                name = os.path.relpath(source, root)
                failed.append(name)
                lines = [line for line in errors.splitlines() if ": error:" in line or ": fatal error:" in line]
                print(f"sources-alone: {name} does not compile on its own:", file=sys.stderr)
                print("\n".join(lines[:8]), file=sys.stderr)
    if options.times:
        with open(options.times, "w") as out:
            for seconds, source in sorted(times, reverse=True):
                out.write(f"{seconds:.2f} {os.path.relpath(source, root)}\n")
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"sources-alone: {len(checks)} sources compiled on their own in {time.monotonic() - start:.0f} s"
          f" ({used.ru_utime + used.ru_stime:.0f} s of processor; {len(uses)} of them after one of"
          f" {len(copies)} precompiled headers of the build or {len(shared) - len(copies)} preludes),"
          f" {len(failed)} failed", file=sys.stderr)
    for name in failed:
        print(f"sources-alone: FAILED {name}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    # Ended from outside (a failed build ends scripts/test): the preludes go with it.
    def end(number, frame):
        if FOLDER:
            shutil.rmtree(FOLDER[0], ignore_errors=True)
        os._exit(143)

    signal.signal(signal.SIGTERM, end)
    sys.exit(main())
