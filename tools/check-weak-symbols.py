#!/usr/bin/env python3
"""Compare the weak symbols of the production image with tools/weak-symbols.txt.

A weak symbol left in build/vmquarn is a stand-in for a service whose owner is not built yet.
Each one is listed with the area of future work that replaces it, so a new stand-in, or one
that its owner replaced, shows up as a difference and fails the build. Two more faults fail
it too: a listed area that is not one of AREAS, and a weak symbol whose name the headers
define inline or as a macro (callers that include the header never reach the stand-in, and
callers that declare it themselves never reach the real one).

usage: check-weak-symbols.py [--update] [--stamp FILE] NM IMAGE LIST SOURCE_ROOT
"""
import os
import re
import subprocess
import sys

AREAS = (
    'processes', 'virtual memory', 'VFS', 'tmpfs/mounts', 'events', 'proc/sysfs/device model',
    'terminals', 'memory pressure', 'disks/block', 'networking', 'modules', 'security',
    'tracing/perf', 'drivers/PCI', 'power management', 'crypto', 'BPF',
)
HEADER = """\
# Weak symbols left in the production image (build/vmquarn), one per line as "area | symbol":
# each is a stand-in for a service of a subsystem not built yet, named by the area of future
# work that replaces it. The build compares this list with the image (check-weak-symbols.py).
# When an owner lands, delete the lines of the stand-ins it replaced (and the stand-ins).
"""


def image_weak_symbols(nm, image):
    out = subprocess.run([nm, '-C', image], check=True, capture_output=True, text=True).stdout
    syms = set()
    for line in out.splitlines():
        parts = line.split(' ', 2)
        if len(parts) != 3 or parts[1] not in ('W', 'V', 'w', 'v'):
            continue
        name = parts[2]
        # Out-of-line copies of inline members and templates are weak by the language's
        # rules (vague linkage); they are not stand-ins.
        if '::' in name or '<' in name.split('(')[0]:
            continue
        syms.add(name)
    return syms


def read_list(path):
    entries = {}
    problems = []
    if not os.path.exists(path):
        return entries, problems
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            area, sep, sym = line.partition(' | ')
            if not sep:
                problems.append(f'{path}:{n}: expected "area | symbol": {line}')
                continue
            if area not in AREAS:
                problems.append(f'{path}:{n}: unknown area "{area}" for {sym} '
                                f'(one of: {", ".join(AREAS)})')
            entries[sym] = area
    return entries, problems


def header_inlines(root):
    """Names that the headers define inline, constexpr or as a macro."""
    pat = re.compile(r'^[ \t]*(?:template\s*<[^>]*>\s*)?(?:static\s+)?(?:__always_inline|inline|constexpr)\b'
                     r'[^;{=]*?\b(\w+)\s*\(|^\s*#\s*define\s+(\w+)\b', re.M)
    found = {}
    for top in ('include', 'arch/x86/include'):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for fn in files:
                if fn.endswith('.h'):
                    path = os.path.join(dirpath, fn)
                    with open(path, errors='replace') as f:
                        for m in pat.finditer(f.read()):
                            found.setdefault(m.group(1) or m.group(2), os.path.relpath(path, root))
    return found


def weak_definitions(root):
    """Names given a weak definition in a source file."""
    pat = re.compile(r'(?:__weak|__attribute__\(\(weak\)\))[^;{]*?\b(\w+)\s*\(')
    names = set()
    for top in ('arch', 'init', 'kernel', 'mm', 'lib', 'fs', 'drivers', 'security', 'block',
                'net', 'crypto', 'ipc'):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for fn in files:
                if fn.endswith('.cpp'):
                    with open(os.path.join(dirpath, fn), errors='replace') as f:
                        names.update(pat.findall(f.read()))
    return names


def main():
    args = sys.argv[1:]
    update = stamp = None
    if '--update' in args:
        args.remove('--update')
        update = True
    if '--stamp' in args:
        i = args.index('--stamp')
        stamp = args[i + 1]
        del args[i:i + 2]
    nm, image, listpath, root = args
    inlines = header_inlines(root)
    weak_defs = weak_definitions(root)
    current = set()
    shadows = []
    for sym in image_weak_symbols(nm, image):
        base = sym.split('(')[0]
        if base in inlines:
            if base in weak_defs:
                shadows.append(f'{inlines[base]}: `{base}` is defined here, yet a weak stand-in '
                               f'{sym} links for callers that declare it themselves')
            # Otherwise an out-of-line copy of an inline function: weak by the language's rules.
            continue
        current.add(sym)
    listed, problems = read_list(listpath)

    if update:
        with open(listpath, 'w') as f:
            f.write(HEADER)
            for sym in sorted(current, key=lambda s: (listed.get(s, '~FIXME'), s)):
                f.write(f'{listed.get(sym, "FIXME")} | {sym}\n')
        print(f'check-weak-symbols: wrote {listpath}; give every FIXME line its area.')
        return 0

    new = sorted(current - set(listed))
    gone = sorted(set(listed) - current)
    for s in new:
        problems.append(f'new weak symbol in the image, not in the list: {s}')
    for s in gone:
        problems.append(f'listed, but no longer weak in the image (its owner replaced it?): {s}')
    problems += shadows
    if problems:
        print('\n'.join(problems), file=sys.stderr)
        rel = os.path.relpath(listpath, root)
        print(f'check-weak-symbols: the weak symbols of {image} differ from {rel}.\n'
              f'  A stand-in that a real definition now replaces: delete the stand-in and its line.\n'
              f'  A new stand-in for a subsystem not built yet: add "area | symbol" with one of the\n'
              f'  areas ({", ".join(AREAS)}).\n'
              f'  To regenerate the list from the image, keeping the known areas (new lines get\n'
              f'  FIXME): python3 tools/check-weak-symbols.py --update nm {image} {rel} .',
              file=sys.stderr)
        return 1
    if stamp:
        with open(stamp, 'w') as f:
            f.write('ok\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
