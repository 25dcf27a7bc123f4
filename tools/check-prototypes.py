#!/usr/bin/env python3
"""Fail when a .cpp file declares a function at namespace scope.

Every function with external linkage is declared once, in a header that its definition also
includes; a prototype written inside a .cpp file lets a weak stand-in (or a definition with a
different signature) win over the real one without the compiler noticing. Forward declarations
of file-local functions (static, or inside an unnamed namespace) are allowed.

usage: check-prototypes.py [--stamp FILE] ROOT DIR...
"""
import os
import re
import sys

# Attribute-like macros that take arguments and may stand before a declaration's name.
ATTRIBUTE_CALLS = {
    '__attribute__', '__attribute', '__aligned', '__section', '__printf', '__scanf', 'alignas',
    '__declspec', 'asm', '__asm__', '__asm', 'decltype', '__typeof__', 'typeof', '__alias',
}
TOKEN = re.compile(r'''
    (?P<ws>\s+)
  | (?P<str>"(?:\\.|[^"\\])*")
  | (?P<chr>'(?:\\.|[^'\\])*')
  | (?P<id>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<num>[0-9][0-9A-Za-z_.']*)
  | (?P<punct>::|->|\[\[|\]\]|.)
''', re.X | re.S)


def strip(text):
    """Remove comments and preprocessor lines, keeping line numbers."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
            continue
        if text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
            continue
        if at_line_start and c == '#':
            # A directive, with its continuation lines.
            j = i
            while True:
                k = text.find('\n', j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] == '\\':
                    j = k + 1
                    continue
                break
            out.append('\n' * text.count('\n', i, k))
            i = k
            continue
        if c in '"\'':
            m = TOKEN.match(text, i)
            tok = m.group(0)
            out.append(tok)
            i = m.end()
            at_line_start = False
            continue
        if c == '\n':
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        out.append(c)
        i += 1
    return ''.join(out)


def tokens(text):
    line = 1
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == 'ws':
            line += m.group(0).count('\n')
            continue
        yield kind, m.group(0), line


def prototype_name(stmt):
    """The declared function's name if the statement is a function prototype, else None."""
    words = [t for k, t, _ in stmt if k == 'id']
    if not words:
        return None
    if words[0] in ('typedef', 'using', 'static_assert', 'friend', 'return', 'goto', 'asm',
                    '__asm__', 'template', 'namespace'):
        return None
    if 'static' in words or 'alias' in words or '__alias' in words:
        return None
    depth = 0
    for i, (kind, text, _) in enumerate(stmt):
        if text in ('(',):
            if depth == 0:
                prev = stmt[i - 1] if i > 0 else None
                if prev is None or prev[0] != 'id':
                    return None          # a function pointer or an expression
                if prev[1] in ATTRIBUTE_CALLS:
                    depth += 1
                    continue
                nxt = stmt[i + 1][1] if i + 1 < len(stmt) else ''
                if nxt in ('*', '&', '^'):
                    return None          # a pointer to a function
                name = prev[1]
                if re.fullmatch(r'[A-Z0-9_]+', name):
                    return None          # a macro invocation
                before = [t for k, t, _ in stmt[:i - 1] if k in ('id', 'str') or t in ('*', '&', '::', '>')]
                if not before:
                    return None          # no return type: a macro or an expression
                if i >= 2 and stmt[i - 2][1] == 'operator':
                    return None
                return name
            depth += 1
        elif text == ')':
            depth -= 1
        elif text == '=' and depth == 0:
            return None                  # a variable with an initialiser
    return None


def check_file(path, rel):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = strip(f.read())
    found = []
    # Brace stack: 'ns' (namespace or extern "C" block), 'anon' (unnamed namespace), 'other'.
    stack = []
    stmt = []
    for kind, text_, line in tokens(text):
        at_scope = all(s in ('ns', 'anon') for s in stack)
        if text_ == '{':
            if at_scope:
                words = [t for _, t, _ in stmt]
                if words == ['namespace']:
                    stack.append('anon')
                elif words and words[0] == 'namespace':
                    stack.append('ns')
                elif words == ['extern', '"C"'] or words == ['asmlinkage']:
                    stack.append('ns')
                else:
                    stack.append('other')
            else:
                stack.append('other')
            stmt = []
            continue
        if text_ == '}':
            if stack:
                stack.pop()
            stmt = []
            continue
        if not at_scope:
            continue
        if text_ == ';':
            if 'anon' not in stack:
                name = prototype_name(stmt)
                if name:
                    found.append((stmt[0][2], name, line))
            stmt = []
            continue
        stmt.append((kind, text_, line))
    return found


def main():
    args = sys.argv[1:]
    stamp = None
    if args[:1] == ['--stamp']:
        stamp = args[1]
        args = args[2:]
    root, dirs = args[0], args[1:]
    problems = []
    for d in dirs:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, d)):
            dirnames[:] = sorted(x for x in dirnames if x != 'host')
            for fn in sorted(filenames):
                if fn.endswith('.cpp'):
                    path = os.path.join(dirpath, fn)
                    rel = os.path.relpath(path, root)
                    for line, name, _ in check_file(path, rel):
                        problems.append(f'{rel}:{line}: function prototype `{name}` in a .cpp file')
    if problems:
        print('\n'.join(problems), file=sys.stderr)
        print(f'check-prototypes: {len(problems)} function prototype(s) declared in .cpp files.\n'
              '  Declare each function once, in the header of the subsystem that defines it, and\n'
              '  include that header from both the definition and the callers.', file=sys.stderr)
        return 1
    if stamp:
        with open(stamp, 'w') as f:
            f.write('ok\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
