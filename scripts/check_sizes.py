#!/usr/bin/env python3
"""Holds program source files to a size a reader can hold.

Every C++ source or header of the program (test code, benchmarks and fuzz targets aside: files
below a folder named tests/, testing/, bench/ or fuzz/) stays under MAX_FILE_LINES lines, and every
function defined in it under MAX_FUNCTION_LINES lines (from the line of its name to its closing
brace). ALLOWED names the few files and functions that may be longer, each with why.

Functions are found by reading braces outside comments, strings and character literals: a block
opened at namespace or class scope whose head holds a parameter list is a function body;
lambdas and blocks inside a function count as part of it. Exits 1 and lists each file or function
over its bound; "--list N" prints the N longest functions instead."""
import os
import re
import sys

MAX_FILE_LINES = 1000
MAX_FUNCTION_LINES = 150

# path, or "path:function": why it may be longer.
ALLOWED = {
    'download/core/tasks/p2sp_task_poll.cpp:CP2spTask::ApplyPoll':
        "one pass over an engine poll applying each of its answers in the engine's order",
    'download/core/tasks/task_engine_run.cpp:TaskEngineCommand::Run':
        'one case per engine operation until each operation has a method of its own',
    'outside/strathmere/engine.cpp:Engine::Begin':
        "the stand-in engine's first answer of a transfer, each header rule in turn",
    'outside/strathmere/transfer.cpp:Engine::Decide':
        "the stand-in engine's choice between continue, start over and fail, one answer kind a case",
    'platform/posix/format.cpp:Format':
        'one pass over a format text with a case per conversion, read as a table',
    'storage/import/unzip_file.cpp:UnzipFile':
        "one pass over an archive's entries, each limit checked where the entry is read",
}

SKIP_DIRS = {'.git', 'tests', 'testing', 'bench', 'fuzz'}
SOURCE = ('.cpp', '.h', '.cc', '.hpp')
KEYWORD_HEAD = re.compile(r'\b(namespace|class|struct|union|enum)\b')
CONTROL_HEAD = re.compile(r'^\s*(if|for|while|switch|catch|do|else|try)\b')


def strip_code(text):
    """The text with comments, string and character literals blanked (line breaks kept)."""
    out = []
    k, n = 0, len(text)
    while k < n:
        c = text[k]
        if text.startswith('//', k):
            end = text.find('\n', k)
            end = n if end < 0 else end
            k = end
        elif text.startswith('/*', k):
            end = text.find('*/', k + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r'[^\n]', ' ', text[k:end]))
            k = end
        elif c == 'R' and text.startswith('R"', k) and (k == 0 or not (text[k - 1].isalnum() or text[k - 1] == '_')):
            open_paren = text.find('(', k)
            delim = text[k + 2:open_paren]
            end = text.find(')' + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[k + 2:end]))
            k = end
        elif c in '"\'':
            if c == "'" and k > 0 and text[k - 1].isalnum() and k + 1 < n and text[k + 1].isalnum():
                out.append(c)  # a digit separator: 1'000'000
                k += 1
                continue
            j = k + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * (min(j, n) - k - 1) + c)
            k = j + 1
        else:
            out.append(c)
            k += 1
    code = ''.join(out).split('\n')
    continued = False
    for k, text_line in enumerate(code):
        directive = continued or text_line.lstrip().startswith('#')
        continued = directive and text_line.rstrip().endswith('\\')
        if directive:
            code[k] = ''  # preprocessor lines are no part of any declaration
    return '\n'.join(code)


NOT_NAMES = {'__attribute__', '__declspec', 'alignas', 'decltype', 'noexcept', 'requires'}


def functions(text):
    """(name, first line, last line) of every function body at namespace or class scope."""
    code = strip_code(text)
    found = []
    scopes = []  # 'outer' (namespace, class, linkage), 'function', 'inner', 'init'
    head = ''
    head_line = 1
    line = 1
    for c in code:
        if c == '\n':
            line += 1
        in_function = any(s in ('function', 'inner') for s in scopes)
        if c == '{':
            if in_function:
                scopes.append('inner')
            elif re.search(r'\)\s*:', head) and re.search(r'[\w>]\s*$', head) and not KEYWORD_HEAD.search(head.split('(')[0]):
                scopes.append('init')  # a braced member initialiser in a constructor's list
                head += '{'
                continue
            elif '(' in head and not KEYWORD_HEAD.search(head.split('(')[0]) and not CONTROL_HEAD.search(head) \
                    and not re.search(r'=\s*$', head) and not re.search(r'\)\s*[;,]', head.rstrip()[-2:] or ''):
                names = [m for m in re.findall(r'([~\w:]+(?:operator\s*\S+)?)\s*\(', head)
                         if m not in NOT_NAMES]
                scopes.append(('function', names[0] if names else '?', head_line))
            else:
                scopes.append('outer')
            head = ''
            continue
        if c == '}':
            if scopes:
                top = scopes.pop()
                if top == 'init':
                    head += '}'
                    continue
                if isinstance(top, tuple):
                    found.append((top[1], top[2], line))
            head = ''
            continue
        if in_function or any(isinstance(s, tuple) for s in scopes):
            continue
        if c == ';':
            head = ''
            continue
        if not head.strip() and not c.isspace():
            head_line = line
        if head.strip() or not c.isspace():
            head += c
    return found


def main():
    args = sys.argv[1:]
    listing = None
    if '--list' in args:
        at = args.index('--list')
        listing = int(args[at + 1])
        del args[at:at + 2]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), '..'))
    errors = []
    lengths = []
    used = set()
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith(('build', '.')))
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            text = open(path, encoding='utf-8', errors='replace').read()
            count = text.count('\n') + (0 if text.endswith('\n') or not text else 1)
            if count >= MAX_FILE_LINES:
                if rel in ALLOWED:
                    used.add(rel)
                else:
                    errors.append(f'{rel}: {count} lines (a program file stays under {MAX_FILE_LINES})')
            for function, first, last in functions(text):
                size = last - first + 1
                lengths.append((size, f'{rel}:{first} {function}'))
                if size >= MAX_FUNCTION_LINES:
                    key = f'{rel}:{function}'
                    if key in ALLOWED:
                        used.add(key)
                    else:
                        errors.append(f'{rel}:{first}: {function} is {size} lines '
                                      f'(a function stays under {MAX_FUNCTION_LINES})')
    if listing is not None:
        for size, where in sorted(lengths, reverse=True)[:listing]:
            print(f'{size:6} {where}')
        return 0
    for key in sorted(set(ALLOWED) - used):
        errors.append(f'{key}: allowed to be longer but no longer is: take it off the allow list')
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
