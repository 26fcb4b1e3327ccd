#!/usr/bin/python3
"""Checks that the project's documents name what exists:

  check-docs.py [--root DIR]      (DIR: the checkout; by default the one this script lies in)

Prints one line per finding, DOCUMENT:LINE: what is wrong, and exits 1; exits 0 when it finds
nothing. The documents are every README.md of the tree and every .md file under docs/. A table is
found by its header row, in whichever document holds it; each table so found is checked whole.

The tree is what git knows of DIR (tracked files, and untracked ones it does not ignore) that is
on disk; where DIR is no git checkout, every file under DIR outside .git and the build folders. A
folder of the tree is one that holds a file of it.

1. Paths. A code span (`...`) that names a path of the tree must name a file or folder of the
   tree, and so must a local link or image target ([text](target), ![alt](target), [x]: target).
   - A link target is taken from the document's own folder, as a Markdown viewer takes it; web
     addresses (scheme:...), anchors (#...) and absolute targets are not checked.
   - A span with a "/" is a path from the checkout, or from the document's own folder
     (`../pki/make-pki.sh` in testing/keyservice/README.md), or, in a table row, from a folder
     that the row names before it (`tests/` in the row of `app/`). A trailing "/" names a folder.
   - A span without "/" is a bare file name when its extension is one that a file of the tree
     has (.sh, .py, .cpp, .hpp, .cmake, .toml, .md, .pem, .json, .conf, .txt, ...): some file
     of the tree must have that name. A data file's name (any extension but those of
     SOURCE_EXTENSIONS) may instead be spelled out in a file of the tree outside the documents
     and the tests/ folders: one that a script or the station makes or reads at run time (the
     test PKI's files, made by testing/pki/make-pki.sh). A span without such an extension
     (`pcscd`, `PN_LOG`, `pn-station.exe`, `fob.sock`) is no file of the tree.
   - A command line, a span with white space (`bash scripts/demo.sh --screenshot x`), is no
     path; the words of it that name a script (.sh, .py) are checked as paths, and so are those
     of each line of a fenced code block.
   These spans are no path of the tree, and are not checked:
   - an option: a span that starts with "-";
   - a span with a character other than letters, digits and . _ - + @ /: web addresses and
     host:port (":"), Windows paths (backslashes, drive letters, %VAR%), placeholders and
     patterns ($VAR, ${VAR}, <name>, *, ?, [...], {...}, "…"), assignments (=), quoted strings
     and code (::, parentheses);
   - an absolute path (/etc/reader.conf.d), or one from a home folder (~);
   - a path with a placeholder segment: one in capitals (WORKDIR, NAME, PATH, FILE, DIR;
     `WORKDIR/pcscd.pid`), a name in capitals with an extension that no file of the tree has
     (`NAME.pid`; `README.md` is checked), or "...";
   - a path in a build folder: first segment build or build-* (`build-windows/wine`), made by
     the builds and the runs;
   - the spans of NOT_PATHS below.
2. The scripts' variable table (header row "| variable | read by | ..."). Each variable it names
   must be read by a script, and each PN_ variable a script reads must be in it. The scripts are
   the shell files (.sh, or a first line #! naming sh or bash) and the Python files (.py, or #!
   naming python) under scripts/ and testing/, less those in a tests/ folder: the scripts' own
   tests set variables for the script under test, and their stand-ins read what the real
   programs read. A shell script reads NAME as $NAME or ${NAME...} outside a comment; a Python
   script as os.environ["NAME"], os.environ.get("NAME"), os.getenv("NAME") or "NAME" in
   os.environ. A variable that one script sets for another (PN_FOB_SOCKET: testing/bench/bench.sh
   for testing/fob/fobd.py) is in the table too, as the caller's own environment can set it.
   CMake options (-DPN_BUILD_TESTS=ON) are no environment and no reads.
3. The log-target table (header row "| target | source files |"). The targets of its first
   column must be exactly those that the code logs to, and each file its second column names must
   exist. The code is the C++ under pn-*/src, pn-*/include and app/, less tests/ folders, without
   its comments and preprocessor lines; a target is what a log call takes as its target, as a
   string literal or as a constant initialised with one (kTarget): the first argument of
   PN_TRACE, PN_DEBUG, PN_INFO, PN_WARN and PN_ERROR, the second of PN_LOG_AT, log::enabled and a
   log::Span, when it is a module path (names joined by ::). A constant that no log call takes
   is no target. In the second column a file name
   without "/" (`vopa_identity.cpp`) lies in the folder of the full path before it in the same
   cell; a span that is neither (`run_with_channel`, a span's name) is prose.
4. The ctest examples. Each command that runs ctest, in a code span or in a fenced code block
   (lines ending in "\\" joined to the next), must select at least one test: ctest -N with the
   example's selection options (-R, -E, -L, -LE, -U, -C, -I and their long forms), run in the
   test build folder, must list one. An example whose command first changes into a folder whose
   first segment is build-windows is run in the Windows build folder (--windows-build); every
   other one in the Linux test build (--build). A Windows build folder without a
   CTestTestfile.cmake (not configured on this machine) leaves its examples unchecked, as a line
   on standard error; a Linux test build that cannot be found is a finding. An example whose
   selection holds a placeholder (a word in capitals: `ctest -R NAME`) is not run.
   --build defaults to the nearest folder above the working folder whose CMakeCache.txt names
   DIR as its source (CTest runs the check in a folder of the test build), else DIR/build;
   --windows-build defaults to DIR/build-windows.
"""
import argparse
import ast
import os
import re
import shlex
import subprocess
import sys

# Code spans that look like paths of the tree and are not: span, what it is.
NOT_PATHS = {
    "findings/": "the fuzz build folder's findings, made by scripts/fuzz.sh",
    "wall/waiting": "a ratio that scripts/bench.sh prints",
}

# Scripts and sources: a bare name of one of these kinds is a file of the tree or nothing, even
# where the code spells it out (a script that calls a renamed one is as wrong as the document).
SOURCE_EXTENSIONS = {".sh", ".py", ".cpp", ".hpp", ".h", ".cmake", ".md"}
# In a command line only the words that name a script are checked.
SCRIPT_EXTENSIONS = {".sh", ".py"}

VARIABLE_HEADER = ("variable", "read by")
LOG_TARGET_HEADER = ("target", "source files")

PATH_CHARACTERS = re.compile(r"^[A-Za-z0-9._+@/-]+$")
CAPITALS = re.compile(r"^[A-Z][A-Z0-9_]*$")
TARGET_SHAPE = re.compile(r"^[a-z][a-z0-9_]*(::[a-z][a-z0-9_]*)*$")


def is_build_folder(segment):
    return segment == "build" or segment.startswith("build-")


class Tree:
    """The files of the checkout, as paths with "/" relative to it."""

    def __init__(self, root):
        self.root = root
        self._words = None
        self.files = sorted(self._list(root))
        self.file_set = set(self.files)
        self.folders = {""}
        self.names = set()
        self.extensions = set()
        for path in self.files:
            parts = path.split("/")
            for depth in range(1, len(parts)):
                self.folders.add("/".join(parts[:depth]))
            self.names.add(parts[-1])
            extension = extension_of(parts[-1])
            if extension:
                self.extensions.add(extension)

    @staticmethod
    def _list(root):
        try:
            top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"],
                                 capture_output=True, text=True, check=True).stdout.strip()
            if os.path.realpath(top) == os.path.realpath(root):
                listed = subprocess.run(
                    ["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                     "--exclude-standard"], capture_output=True, check=True).stdout
                paths = {p.decode("utf-8", "surrogateescape") for p in listed.split(b"\0") if p}
                return {p for p in paths if os.path.isfile(os.path.join(root, p))}
        except (OSError, subprocess.CalledProcessError):
            pass
        found = set()
        for folder, subfolders, files in os.walk(root):
            subfolders[:] = [d for d in subfolders
                             if d != ".git" and not (folder == root and is_build_folder(d))]
            rel = os.path.relpath(folder, root)
            for name in files:
                found.add(name if rel == "." else f"{rel}/{name}".replace(os.sep, "/"))
        return found

    def exists(self, path, folder_only=False):
        path = path.strip("/")
        if folder_only:
            return path in self.folders
        return path in self.file_set or path in self.folders

    def spelled_out(self):
        """Every word (letters, digits and . _ - + @) of the files of the tree outside the
        documents and the tests/ folders: the names that the scripts and sources make or read."""
        if self._words is None:
            self._words = set()
            for path in self.files:
                if path.endswith(".md") or "tests" in path.split("/")[:-1]:
                    continue
                try:
                    with open(os.path.join(self.root, path), "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if b"\0" not in data:
                    for word in re.findall(rb"[A-Za-z0-9._+@-]+", data):
                        self._words.add(word.rstrip(b".").decode("ascii"))
        return self._words

    def read(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
            return f.read()


def extension_of(name):
    stem, extension = os.path.splitext(name)
    return extension if stem and extension else ""


def normalise(path):
    """The path with "." and ".." taken out, or None when it leaves the checkout."""
    parts = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if not parts:
                return None
            parts.pop()
        else:
            parts.append(part)
    return "/".join(parts)


# ---- Markdown -------------------------------------------------------------------------------

class Document:
    def __init__(self, path, text):
        self.path = path
        self.folder = os.path.dirname(path)
        self.lines = text.split("\n")
        # Lines inside fenced code blocks are taken out of the prose and kept apart.
        self.prose = []
        self.code = {}
        fence = None
        for line in self.lines:
            stripped = line.lstrip()
            marker = re.match(r"(`{3,}|~{3,})", stripped)
            if fence is None and marker:
                fence = marker.group(1)[0] * len(marker.group(1))
                self.prose.append("")
            elif fence is not None:
                if stripped.startswith(fence) and not stripped[len(fence):].strip("`~ "):
                    fence = None
                else:
                    self.code[len(self.prose) + 1] = line
                self.prose.append("")
            else:
                self.prose.append(line)

    def code_lines(self):
        """(line, text) of the lines inside fenced code blocks."""
        return sorted(self.code.items())

    def blocks(self):
        """Paragraphs (a code span may run over their lines) and table rows, each as the line
        number of its start and its text."""
        start, lines = None, []
        for number, line in enumerate(self.prose, 1):
            if line.lstrip().startswith("|"):
                if lines:
                    yield start, "\n".join(lines)
                    start, lines = None, []
                yield number, line
            elif line.strip():
                if not lines:
                    start = number
                lines.append(line)
            elif lines:
                yield start, "\n".join(lines)
                start, lines = None, []
        if lines:
            yield start, "\n".join(lines)


CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", re.S)
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+[\"'(][^)]*)?\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?", re.M)


def code_spans(start, text):
    """(line, content) of each inline code span of a block."""
    for match in CODE_SPAN.finditer(text):
        content = match.group(2)
        if content.startswith(" ") and content.endswith(" ") and content.strip():
            content = content[1:-1]
        yield start + text.count("\n", 0, match.start()), content


def link_targets(start, text):
    bare = CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    for pattern in (LINK, REFERENCE):
        for match in pattern.finditer(bare):
            yield start + bare.count("\n", 0, match.start()), match.group(1)


def split_row(line):
    """The cells of a table row; a "|" inside a code span or escaped does not split."""
    cells, cell, ticks, i = [], "", 0, 0
    text = line.strip()
    if text.startswith("|"):
        text = text[1:]
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] == "|":
            cell += "|"
            i += 2
            continue
        if c == "`":
            run = len(text[i:]) - len(text[i:].lstrip("`"))
            if ticks == 0:
                ticks = run
            elif run == ticks:
                ticks = 0
            cell += text[i:i + run]
            i += run
            continue
        if c == "|" and ticks == 0:
            cells.append(cell.strip())
            cell = ""
        else:
            cell += c
        i += 1
    if cell.strip():
        cells.append(cell.strip())
    return cells


def tables(document, header):
    """Tables whose header row starts with the given cells: (header line, [(line, cells)])."""
    found = []
    lines = document.prose
    number = 0
    while number < len(lines) - 1:
        line = lines[number]
        if line.lstrip().startswith("|") and re.match(r"^\s*\|?\s*:?-{3,}", lines[number + 1]):
            cells = [c.lower() for c in split_row(line)]
            rows = []
            end = number + 2
            while end < len(lines) and lines[end].lstrip().startswith("|"):
                rows.append((end + 1, split_row(lines[end])))
                end += 1
            if tuple(cells[:len(header)]) == header:
                found.append((number + 1, rows))
            number = end
        else:
            number += 1
    return found


def spans_of(cell):
    return [content for _, content in code_spans(0, cell)]


# ---- 1. paths -------------------------------------------------------------------------------

def path_problem(tree, document, span, bases=()):
    """What is wrong with a code span taken as a path, or None (fine, or no path of the tree).
    A path with "/" is taken from the checkout, the document's folder, or one of the bases."""
    if span in NOT_PATHS or not span or span.startswith("-"):
        return None
    if not PATH_CHARACTERS.match(span) or span.startswith("/"):
        return None
    segments = [s for s in span.split("/") if s]
    if not segments or is_build_folder(segments[0]):
        return None
    for segment in segments:
        stem = segment.split(".")[0]
        if CAPITALS.match(segment) or "..." in segment or (
                CAPITALS.match(stem) and extension_of(segment) not in tree.extensions):
            return None
    folder_only = span.endswith("/")
    if "/" not in span:
        extension = extension_of(span)
        if extension not in tree.extensions or span in tree.names:
            return None
        if extension not in SOURCE_EXTENSIONS and span in tree.spelled_out():
            return None
        return f"`{span}`: no file of the tree has this name"
    for base in ("", document.folder) + tuple(bases):
        candidate = normalise(f"{base}/{span}" if base else span)
        if candidate is not None and tree.exists(candidate, folder_only):
            return None
    what = "folder" if folder_only else "file or folder"
    where = "the checkout" + (f" nor in {document.folder}/" if document.folder else "")
    return f"`{span}`: no {what} of that path in {where}"


def command_words(text):
    """The words of a command line that name a script."""
    for word in text.split():
        if extension_of(word.split("/")[-1]) in SCRIPT_EXTENSIONS:
            yield word


def link_problem(tree, document, target):
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) or target.startswith(("#", "/")):
        return None
    path = re.split(r"[#?]", target, maxsplit=1)[0]
    path = re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), path)
    if not path:
        return None
    resolved = normalise(f"{document.folder}/{path}" if document.folder else path)
    if resolved is not None and tree.exists(resolved, path.endswith("/")):
        return None
    where = f"{document.folder}/" if document.folder else "the checkout"
    return f"link target {target}: no file or folder of that path from {where}"


def check_paths(tree, documents):
    order = {document.path: number for number, document in enumerate(documents)}
    findings = []
    for document in documents:
        named = []
        for start, text in document.blocks():
            # In a table row, a path may also be taken from a folder the row names before it.
            row = text.lstrip().startswith("|")
            bases = []
            for line, span in code_spans(start, text):
                words = list(command_words(span)) if re.search(r"\s", span) else [span]
                named += [(line, word, tuple(bases)) for word in words]
                if row and "/" in span and not re.search(r"\s", span):
                    folder = normalise(span if span.endswith("/") else os.path.dirname(span))
                    if folder:
                        bases.append(folder)
            for line, target in link_targets(start, text):
                problem = link_problem(tree, document, target)
                if problem:
                    findings.append((document.path, line, problem))
        for number, line in document.code_lines():
            named += [(number, word, ()) for word in command_words(line)]
        for line, span, bases in named:
            problem = path_problem(tree, document, span, bases)
            if problem:
                findings.append((document.path, line, problem))
    return sorted(findings, key=lambda f: (order[f[0]], f[1]))


# ---- 2. the scripts' variables --------------------------------------------------------------

def script_kind(tree, path):
    parts = path.split("/")
    if parts[0] not in ("scripts", "testing") or "tests" in parts[:-1]:
        return None
    extension = extension_of(parts[-1])
    if extension == ".sh":
        return "shell"
    if extension == ".py":
        return "python"
    if extension:
        return None
    try:
        with open(os.path.join(tree.root, path), "rb") as f:
            first = f.readline(200)
    except OSError:
        return None
    if first.startswith(b"#!"):
        if b"python" in first:
            return "python"
        if re.search(rb"\b(ba)?sh\b", first):
            return "shell"
    return None


def strip_shell_comment(line):
    """The line without its comment: a # that starts a word outside quotes."""
    quote, i = None, 0
    while i < len(line):
        c = line[i]
        if c == "\\" and quote != "'":
            i += 2
            continue
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;|&("):
            return line[:i]
        i += 1
    return line


SHELL_READ = re.compile(r"\$\{?[#!]?([A-Za-z_][A-Za-z0-9_]*)|\[\[?\s+-v\s+([A-Za-z_]\w*)")


def shell_reads(text):
    for number, line in enumerate(text.split("\n"), 1):
        for match in SHELL_READ.finditer(strip_shell_comment(line)):
            yield match.group(1) or match.group(2), number


def is_environ(node):
    return ((isinstance(node, ast.Attribute) and node.attr == "environ") or
            (isinstance(node, ast.Name) and node.id == "environ"))


def constant_text(node):
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def python_reads(text):
    try:
        tree = ast.parse(text)
    except SyntaxError:
        for match in re.finditer(r"(?:environ(?:\.get)?\s*[\[(]|getenv\s*\()\s*[\"'](\w+)", text):
            yield match.group(1), text.count("\n", 0, match.start()) + 1
        return
    for node in ast.walk(tree):
        name = None
        if isinstance(node, ast.Subscript) and is_environ(node.value) and \
                isinstance(node.ctx, ast.Load):
            name = constant_text(node.slice)
        elif isinstance(node, ast.Call) and node.args:
            func = node.func
            if (isinstance(func, ast.Attribute) and func.attr == "get" and
                    is_environ(func.value)) or \
                    (isinstance(func, ast.Attribute) and func.attr == "getenv") or \
                    (isinstance(func, ast.Name) and func.id == "getenv"):
                name = constant_text(node.args[0])
        elif isinstance(node, ast.Compare) and len(node.ops) == 1 and \
                isinstance(node.ops[0], (ast.In, ast.NotIn)) and is_environ(node.comparators[0]):
            name = constant_text(node.left)
        if name:
            yield name, node.lineno


def script_variables(tree):
    """Each variable the scripts read: [(script, line)]."""
    reads = {}
    for path in tree.files:
        kind = script_kind(tree, path)
        if kind is None:
            continue
        text = tree.read(path)
        for name, line in (shell_reads(text) if kind == "shell" else python_reads(text)):
            reads.setdefault(name, []).append((path, line))
    return reads


def compare_table(documents, header_row, table, known, unknown, missing, wanted=lambda n: True,
                  valid=lambda n: True, row_problems=lambda document, line, cells: []):
    """A table's first column against the names the tree has (known: name -> [(path, line)]).
    Every copy of the table must be whole (while one moves, the old place may still hold one).
    unknown and missing are texts with {name}, missing also with {where}."""
    found = [(document, header, rows) for document in documents
             for header, rows in tables(document, header_row)]
    if not found:
        return [(documents[0].path if documents else "README.md", 1,
                 f"no document has the {table} (header row "
                 f"\"| {' | '.join(header_row)} |\")")]
    findings = []
    for document, header, rows in found:
        listed = set()
        for line, cells in rows:
            if not cells:
                continue
            for name in spans_of(cells[0]) or [cells[0]]:
                name = name.strip()
                if not valid(name):
                    findings.append((document.path, line, f"{table}: {name!r} is no name"))
                    continue
                listed.add(name)
                if name not in known:
                    findings.append((document.path, line, f"{table}: " + unknown.format(name=name)))
            findings += row_problems(document, line, cells)
        for name in sorted(n for n in known if wanted(n) and n not in listed):
            where = ", ".join(f"{p}:{n}" for p, n in known[name][:3])
            findings.append((document.path, header,
                             f"{table}: " + missing.format(name=name, where=where)))
    return findings


def check_variables(tree, documents):
    return compare_table(documents, VARIABLE_HEADER, "variable table", script_variables(tree),
                         unknown="no script reads {name}",
                         missing="{name} is missing (read by {where})",
                         wanted=lambda n: n.startswith("PN_"),
                         valid=lambda n: re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", n) is not None)


# ---- 3. log targets -------------------------------------------------------------------------

def strip_comments(text):
    """C++ text with its comments and preprocessor lines blanked (line breaks kept), string and
    character literals kept."""
    out, i, n = [], 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            j = text.find(f"){delimiter}\"", open_paren)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append(text[i:j])
            i = j
        elif c == '"' or (c == "'" and not (i and text[i - 1].isalnum())):
            # A ' after a letter or digit is a digit separator (30'000).
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


LITERAL = r'"((?:[^"\\\n]|\\.)*)"'
ARGUMENT = rf'(?:{LITERAL}|([A-Za-z_][\w:]*))\s*[,)]'
FIRST = r"[^,(){};]+"
LOG_CALLS = [
    re.compile(rf"\bPN_(?:TRACE|DEBUG|INFO|WARN|ERROR)\s*\(\s*{ARGUMENT}"),
    re.compile(rf"\b(?:PN_LOG_AT|enabled)\s*\(\s*{FIRST},\s*{ARGUMENT}"),
    re.compile(rf"\bSpan(?:\s+\w+)?\s*[({{]\s*{FIRST},\s*{ARGUMENT}"),
]
CONSTANT = re.compile(rf"\b([A-Za-z_]\w*)\s*(?:=\s*(?:[\w:<>]+\s*[({{]\s*)?|[({{]\s*){LITERAL}")


def is_code(path):
    parts = path.split("/")
    if "tests" in parts[:-1] or extension_of(parts[-1]) not in (".cpp", ".hpp", ".h", ".cc"):
        return False
    return parts[0] == "app" or (parts[0].startswith("pn-") and len(parts) > 2 and
                                 parts[1] in ("src", "include"))


def code_targets(tree):
    """Each target the code logs to: [(file, line)]."""
    sources = {path: strip_comments(tree.read(path)) for path in tree.files if is_code(path)}
    constants = {}
    for path, text in sources.items():
        for match in CONSTANT.finditer(text):
            constants.setdefault(path, {})[match.group(1)] = match.group(2)
    anywhere = {}
    for table in constants.values():
        for name, value in table.items():
            anywhere.setdefault(name, set()).add(value)
    targets = {}
    for path, text in sorted(sources.items()):
        for pattern in LOG_CALLS:
            for match in pattern.finditer(text):
                literal, name = match.group(1), match.group(2)
                if name is not None:
                    short = name.split("::")[-1]
                    literal = constants.get(path, {}).get(short)
                    if literal is None and len(anywhere.get(short, ())) == 1:
                        literal = next(iter(anywhere[short]))
                if literal is not None and TARGET_SHAPE.match(literal):
                    line = text.count("\n", 0, match.start()) + 1
                    targets.setdefault(literal, []).append((path, line))
    return targets


def check_log_targets(tree, documents):
    return compare_table(documents, LOG_TARGET_HEADER, "log-target table", code_targets(tree),
                         unknown="the code logs to no target {name}",
                         missing="{name} is missing (the code logs to it in {where})",
                         row_problems=lambda document, line, cells:
                         source_file_problems(tree, document, line, cells[1:2]))


def source_file_problems(tree, document, line, cells):
    """The files of a source-files cell that do not exist: a bare file name lies in the folder
    of the full path before it."""
    findings = []
    folder = None
    for span in spans_of(cells[0]) if cells else []:
        if "/" in span:
            path = normalise(span)
            folder = os.path.dirname(path) if path else None
        elif extension_of(span):
            if folder is None:
                findings.append((document.path, line, f"log-target table: `{span}` has no "
                                 "full path before it in its cell"))
                continue
            path = f"{folder}/{span}" if folder else span
        else:
            continue
        if path is None or path not in tree.file_set:
            findings.append((document.path, line, f"log-target table: `{span}`: no file "
                             f"{path}"))
    return findings


# ---- 4. ctest examples ----------------------------------------------------------------------

# Options that choose which tests a ctest run takes, with the number of values each takes.
SELECTION_OPTIONS = {
    "-R": 1, "--tests-regex": 1, "-E": 1, "--exclude-regex": 1,
    "-L": 1, "--label-regex": 1, "-LE": 1, "--label-exclude": 1,
    "-U": 0, "--union": 0, "-C": 1, "--build-config": 1,
    "-I": 1, "--tests-information": 1,
}
SHELL_SEPARATORS = {"&&", "||", ";", "|", "(", ")", "&", ";;"}


def ctest_commands(text):
    """Each ctest command of a command line: (folder it runs in or None, [selection args])."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars=";&|()")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    try:
        words = list(lexer)
    except ValueError:
        return
    folder = None
    command_start = True
    i = 0
    while i < len(words):
        word = words[i]
        if word in SHELL_SEPARATORS:
            command_start = True
            i += 1
            continue
        if command_start and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", word):
            i += 1  # an assignment before the command
            continue
        if command_start and word == "cd" and i + 1 < len(words):
            folder = words[i + 1]
        if command_start and word == "ctest":
            selection = []
            j = i + 1
            while j < len(words) and words[j] not in SHELL_SEPARATORS:
                option = words[j]
                name, _, attached = option.partition("=")
                if option.startswith("--") and attached and name in SELECTION_OPTIONS:
                    selection += [name, attached]
                elif option in SELECTION_OPTIONS:
                    count = SELECTION_OPTIONS[option]
                    selection += words[j:j + 1 + count]
                    j += count
                j += 1
            yield folder, selection
            i = j
            continue
        command_start = False
        i += 1


def ctest_examples(document):
    """(line, example text, folder, selection) of each ctest command of a document."""
    for start, text in document.blocks():
        for line, span in code_spans(start, text):
            for folder, selection in ctest_commands(span):
                yield line, span, folder, selection
    # A fenced line that ends in a backslash goes on in the next line of the block.
    joined, first, previous = "", None, None
    for number, line in document.code_lines():
        if first is not None and number != previous + 1:
            joined, first = "", None  # a block ended inside a continued line
        if first is None:
            first = number
        previous = number
        if line.rstrip().endswith("\\"):
            joined += line.rstrip()[:-1] + " "
            continue
        joined += line
        for folder, selection in ctest_commands(joined):
            yield first, joined, folder, selection
        joined, first = "", None


def find_test_build(root):
    """The test build of the checkout: the nearest folder above the working folder whose
    CMakeCache.txt names the checkout as its source, else ROOT/build; None without one."""
    here = os.path.abspath(os.getcwd())
    while True:
        cache = os.path.join(here, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith("CMAKE_HOME_DIRECTORY:"):
                        source = line.split("=", 1)[1].strip()
                        if os.path.realpath(source) == os.path.realpath(root):
                            return here
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent
    fallback = os.path.join(root, "build")
    return fallback if os.path.isfile(os.path.join(fallback, "CTestTestfile.cmake")) else None


def listed_tests(build, selection, cache):
    """The number of tests ctest -N lists in the build folder with the selection, or a text
    saying why it could not be run."""
    key = (build, tuple(selection))
    if key not in cache:
        try:
            run = subprocess.run(["ctest", "-N"] + selection, cwd=build, capture_output=True,
                                 text=True, timeout=60)
            total = re.search(r"^Total Tests: (\d+)\s*$", run.stdout, re.M)
            if total:
                cache[key] = int(total.group(1))
            else:
                why = (run.stderr or run.stdout).strip().split("\n")[-1:]
                cache[key] = f"ctest -N ended with status {run.returncode}: {' '.join(why)}"
        except (OSError, subprocess.SubprocessError) as error:
            cache[key] = f"ctest -N could not run: {error}"
    return cache[key]


def check_ctest_examples(documents, build, windows_build):
    findings, skipped, cache = [], [], {}
    for document in documents:
        for line, text, folder, selection in ctest_examples(document):
            if any(CAPITALS.match(word) and not word.startswith("-") for word in selection):
                continue  # a placeholder: ctest -R NAME
            windows = folder is not None and folder.strip("/").split("/")[0] == "build-windows"
            where = windows_build if windows else build
            example = " ".join(text.split())
            if windows and not os.path.isfile(os.path.join(where, "CTestTestfile.cmake")):
                skipped.append(f"{document.path}:{line}: not checked, no Windows test build in "
                               f"{where}: {example}")
                continue
            if where is None:
                findings.append((document.path, line, f"ctest example `{example}`: no test build "
                                 "to list its tests in (give --build)"))
                continue
            listed = listed_tests(where, selection, cache)
            if isinstance(listed, str):
                findings.append((document.path, line, f"ctest example `{example}`: {listed}"))
            elif listed == 0:
                shown = " ".join(shlex.quote(word) for word in ["ctest", "-N"] + selection)
                findings.append((document.path, line, f"ctest example `{example}`: selects no "
                                 f"test (`{shown}` in {where} lists none)"))
    for line in skipped:
        print(f"check-docs: {line}", file=sys.stderr)
    return findings


# ---- the run --------------------------------------------------------------------------------

def documents_of(tree):
    paths = [p for p in tree.files
             if p.split("/")[-1] == "README.md" or (p.startswith("docs/") and p.endswith(".md"))]
    paths.sort(key=lambda p: (p != "README.md", p))
    return [Document(p, tree.read(p)) for p in paths]


def main():
    parser = argparse.ArgumentParser(description="Checks that the documents name what exists.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), help="the checkout (default: the one holding this script)")
    parser.add_argument("--build", help="the Linux test build folder, where the ctest "
                        "examples are listed (default: found from the working folder)")
    parser.add_argument("--windows-build", help="the Windows build folder (default: "
                        "DIR/build-windows)")
    args = parser.parse_args()
    if not os.path.isdir(args.root):
        print(f"check-docs: no folder {args.root}", file=sys.stderr)
        return 2
    tree = Tree(os.path.abspath(args.root))
    documents = documents_of(tree)
    build = os.path.abspath(args.build) if args.build else find_test_build(tree.root)
    windows_build = os.path.abspath(args.windows_build or os.path.join(tree.root,
                                                                       "build-windows"))
    findings = []
    seen = set()
    for path, line, what in (check_paths(tree, documents) + check_variables(tree, documents) +
                             check_log_targets(tree, documents) +
                             check_ctest_examples(documents, build, windows_build)):
        if (path, line, what) not in seen:
            seen.add((path, line, what))
            findings.append((path, line, what))
    for path, line, what in findings:
        print(f"{path}:{line}: {what}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
