#!/usr/bin/env python3
"""Checks that every folder includes only what its README's "Includes:" line allows.

A folder with a README.md is a unit; its files are those below it that belong to no deeper unit.
The first sentence of the README's line "Includes: `a/`, `b/c/`, ..." names, as backticked
folder names ending in a slash, the units it may include besides itself ("Includes: nothing."
names none). Test code (below a unit's tests/) may also include the test
support (testing/, tests/support/) of the units it may include, and the units of an optional
"Tests include:" line. Includes are written from the
project root or from the including file's own folder; a stand-in's or the platform layer's
include/ folder counts as that unit. Exits 1 and lists each forbidden include.

With "--graph FOLDER" it also prints the include graph between the units inside FOLDER (for
example `scripts/check_includes.py --graph download/core`): one line per arrow, with how
many includes make it, test code counted apart."""
import os
import re
import sys

args = sys.argv[1:]
graph_folder = None
if '--graph' in args:
    at = args.index('--graph')
    if at + 1 >= len(args):
        sys.exit('usage: check_includes.py [root] [--graph FOLDER]')
    graph_folder = args[at + 1].strip('/')
    del args[at:at + 2]
root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), '..'))
SKIP = {'.git', 'build', 'build-test'}
units = {}
for folder, dirs, files in os.walk(root):
    dirs[:] = [d for d in dirs if d not in SKIP and not d.startswith(('build', '.'))]
    rel = os.path.relpath(folder, root)
    if rel != '.' and 'README.md' in files:
        units[rel] = None

errors = []
line_rx = re.compile(r'^\s*(?:[-*]\s*)?Includes:\s*(.*)$')
test_rx = re.compile(r'^\s*(?:[-*]\s*)?Tests include:\s*(.*)$')
test_rules = {}


def first_sentence(text):
    """The text up to the first full stop outside backticks."""
    quoted = False
    for k, c in enumerate(text):
        if c == '`':
            quoted = not quoted
        elif c == '.' and not quoted and (k + 1 == len(text) or text[k + 1].isspace()):
            return text[:k]
    return text


def folders(text):
    """The folders a rule names: backticked names ending in a slash."""
    return {t.strip('/') for t in re.findall(r'`([^`]+/)`', text)}
for unit in units:
    text = open(os.path.join(root, unit, 'README.md'), encoding='utf-8').read()
    rules = None
    lines = text.split('\n')
    test_rules[unit] = set()
    for line in lines:
        m = test_rx.match(line)
        if m:
            test_rules[unit] = folders(first_sentence(m.group(1)))
    for i, line in enumerate(lines):
        m = line_rx.match(line)
        if m:
            body = m.group(1)
            j = i + 1
            while (j < len(lines) and lines[j].strip() and not line_rx.match(lines[j])
                   and not test_rx.match(lines[j]) and not lines[j].lstrip().startswith(('-', '#'))):
                body += ' ' + lines[j]
                j += 1
            rules = folders(first_sentence(body))
            break
    if rules is None:
        errors.append(f'{unit}/README.md: no "Includes:" line')
        rules = set()
    unknown = sorted(r for r in rules | test_rules[unit] if r not in units)
    for r in unknown:
        errors.append(f'{unit}/README.md: "Includes:" names {r}, which is not a folder with a README')
    units[unit] = rules

# The folders' rules must not run in a circle.
state = {}


def visit(unit, trail):
    if state.get(unit) == 'done':
        return
    if state.get(unit) == 'open':
        cycle = trail[trail.index(unit):] + [unit]
        errors.append('folder cycle: ' + ' -> '.join(cycle))
        return
    state[unit] = 'open'
    for other in sorted(units[unit]):
        if other in units:
            visit(other, trail + [unit])
    state[unit] = 'done'


for unit in sorted(units):
    visit(unit, [])

include_dirs = []
for unit in units:
    if os.path.isdir(os.path.join(root, unit, 'include')):
        include_dirs.append(os.path.join(unit, 'include'))


def owner(rel):
    parts = rel.split('/')
    for n in range(len(parts) - 1, 0, -1):
        candidate = '/'.join(parts[:n])
        if candidate in units:
            return candidate
    return None


def is_test_code(rel, unit):
    inner = rel[len(unit) + 1:]
    return inner.startswith('tests/') or unit == 'tests'


def is_test_support(rel):
    return '/testing/' in '/' + rel or '/tests/support/' in '/' + rel


inc_rx = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
arrows = {}


def inside_graph(unit):
    return graph_folder is not None and (unit == graph_folder or unit.startswith(graph_folder + '/'))

for folder, dirs, files in os.walk(root):
    dirs[:] = [d for d in dirs if d not in SKIP and not d.startswith(('build', '.'))]
    for name in files:
        if not name.endswith(('.c', '.cpp', '.h', '.hpp', '.inc')):
            continue
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, root)
        unit = owner(rel)
        if unit is None:
            continue
        allowed = units[unit]
        test_code = is_test_code(rel, unit)
        with open(path, encoding='utf-8', errors='replace') as source:
            for number, line in enumerate(source, 1):
                m = inc_rx.match(line)
                if not m:
                    continue
                inc = m.group(1)
                candidates = [os.path.normpath(os.path.join(os.path.dirname(rel), inc)), os.path.normpath(inc)]
                candidates += [os.path.join(d, inc) for d in include_dirs]
                target = next((c for c in candidates if os.path.isfile(os.path.join(root, c))), None)
                if target is None:
                    continue  # a generated header or a library's own
                target_unit = owner(target)
                if (target_unit is not None and target_unit != unit and inside_graph(unit)
                        and inside_graph(target_unit)):
                    key = (unit, target_unit, test_code)
                    arrows[key] = arrows.get(key, 0) + 1
                if target_unit is None or target_unit == unit or target_unit in allowed:
                    continue
                if test_code and (target_unit in test_rules[unit] or (
                        is_test_support(target) and (target_unit in allowed or target_unit == 'tests'))):
                    continue
                errors.append(f'{rel}:{number}: includes "{inc}" of {target_unit}/, '
                              f'which {unit}/README.md does not allow')

if graph_folder is not None:
    print(f'include graph inside {graph_folder}/ (arrow: includes):')
    for (unit, target_unit, test_code), count in sorted(arrows.items()):
        what = 'test includes' if test_code else 'includes'
        print(f'  {unit} -> {target_unit}: {count} {what}')
for error in errors:
    print(error)
if errors:
    print(f'{len(errors)} include rule violation(s)', file=sys.stderr)
    sys.exit(1)
