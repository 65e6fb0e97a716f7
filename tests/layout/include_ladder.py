#!/usr/bin/env python3
"""Fails when a source file includes a file of a folder above its own.

The folders form a ladder, lowest first; a file may include its own folder and any folder
below. util/core and util/thread lean on each other for the locks and pool slots, so the
pairs that cross between them upward are listed, each with its reason; any other climbing
line fails.
"""
import os
import re
import sys
import tempfile

LADDER = [
    "util/platform",
    "util/core",
    "util/thread",
    "util/log",
    "util/net",
    "util/tls",
    "util/logsvc",
    "shared_arserver",
    "server",
    "server/common",
    "server/httpcache",
    "main.cpp",
]

# (including file, included file): reason.
ALLOWED = {
    ("util/core/ActiveObject.cpp", "util/thread/ScopedMutexLock.h"):
        "the activity count is changed under the owner's mutex",
    ("util/core/ArConfigSymbols.cpp", "util/thread/ArThreadOnlyMutex.h"):
        "the symbol table is read and filled under a thread-only mutex",
    ("util/core/ArConfigSymbols.cpp", "util/thread/ScopedMutexLock.h"):
        "the symbol table is read and filled under a thread-only mutex",
    ("util/core/ArPool.h", "util/thread/ArThreadOnlyMutex.h"):
        "the pool's shared list is guarded by the thread-only mutex",
    ("util/core/ArPool.h", "util/thread/ArThreadSlots.h"):
        "the pool keeps a per-thread cache in a thread slot",
    ("util/core/ArPool.h", "util/thread/ScopedMutexLock.h"):
        "the pool's shared list is guarded by the thread-only mutex",
    ("util/core/ArStringPool.cpp", "util/thread/ArThreadOnlyMutex.h"):
        "each size bucket of the string pool has a thread-only mutex",
    ("util/core/ArStringPool.cpp", "util/thread/ScopedMutexLock.h"):
        "each size bucket of the string pool has a thread-only mutex",
    ("util/core/ArSysUtil.cpp", "util/thread/ArThreadOnlyMutex.h"):
        "the CPU usage sample is read and replaced under a thread-only mutex",
    ("util/core/ArSysUtil.cpp", "util/thread/ScopedMutexLock.h"):
        "the CPU usage sample is read and replaced under a thread-only mutex",
    ("util/core/ArSysUtil.cpp", "util/thread/CallOnce.h"):
        "the CPU sample's mutex is made once, on first use from any thread",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def level_of(path):
    """The ladder step of a path relative to the root, or None outside the ladder."""
    best = None
    for i, step in enumerate(LADDER):
        if path == step or path.startswith(step + "/"):
            if best is None or len(step) > len(LADDER[best]):
                best = i
    if best is None:
        return None
    # Only the files directly in server/ belong to "server"; deeper folders are named on their own.
    step = LADDER[best]
    if step.endswith(".cpp"):
        return best
    if "/" in path[len(step) + 1:]:
        return None
    return best


def sources(root):
    for step in LADDER:
        full = os.path.join(root, step)
        if os.path.isfile(full):
            yield step
            continue
        if not os.path.isdir(full):
            continue
        for name in sorted(os.listdir(full)):
            if name.endswith((".h", ".cpp", ".inc")):
                yield step + "/" + name


def climbing(root, check_pairs=True):
    bad = []
    used = set()
    for rel in sources(root):
        own = level_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if "/" not in target:
                    target = os.path.dirname(rel) + "/" + target if os.path.dirname(rel) else target
                other = level_of(target)
                if other is None or other <= own:
                    continue
                if (rel, target) in ALLOWED:
                    used.add((rel, target))
                    continue
                bad.append("%s:%d: %s (%s) includes %s (%s)" % (
                    rel, number, rel, LADDER[own], target, LADDER[other]))
    if check_pairs:
        for pair in sorted(set(ALLOWED) - used):
            bad.append("allowed pair no longer climbs, remove it: %s -> %s" % pair)
    return bad


def self_check():
    """A small tree with one climbing line and lines that do not, so a broken scan cannot pass."""
    with tempfile.TemporaryDirectory() as tmp:
        files = {
            "util/core/A.cpp": '#include "util/core/A.h"\n#include "util/platform/P.h"\n'
                               '#include "util/net/N.h"\n',
            "util/core/A.h": "#include <string>\n",
            "server/S.cpp": '#include "server/common/C.h"\n',
            "server/common/C.h": '#include "server/S.h"\n',
        }
        for rel, text in files.items():
            os.makedirs(os.path.join(tmp, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tmp, rel), "w") as f:
                f.write(text)
        found = climbing(tmp, check_pairs=False)
        return (len(found) == 2 and found[0].startswith("util/core/A.cpp:3:")
                and found[1].startswith("server/S.cpp:1:"))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    if not self_check():
        print("include_ladder.py: self-check failed")
        return 2
    bad = climbing(root)
    for line in bad:
        print(line)
    if bad:
        print("%d include line(s) climb the ladder" % len(bad))
        return 1
    print("include ladder holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
