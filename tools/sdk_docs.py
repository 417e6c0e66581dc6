#!/usr/bin/env python3
"""The SDK download's docs, made from docs/ (standard library only).

    sdk_docs.py --root STAGE/NAME [--windows] --source docs/ DOC.md...

Writes each DOC of --source into ROOT/docs/ as a download user reads it,
then checks those and ROOT/README.md: no repository path is left, and every
path into the download and every relative link names a file it holds.

In docs/, HTML comments (invisible on GitHub) mark what differs:
  <!-- repo-only --> ... <!-- /repo-only -->        left out of the downloads
  <!-- native-only --> ... <!-- /native-only -->    only in the native one
  <!-- windows-only --> ... <!-- /windows-only -->  only in the Windows one
  <!-- download: TEXT -->                           TEXT only in the downloads
  <!-- native-download: TEXT -->, <!-- windows-download: TEXT -->  only in that one
The rest goes through one rule: a file of the repository or its build tree
becomes where the download holds it, and every command runs the download's
own module-host on this platform's libraries.
"""
import argparse
import os
import re
import sys

SPANS = ("repo-only", "native-only", "windows-only")

# Repository and build-tree places, and where the download has them.
PLACES = [
    (r"build/(?:native|win32)/bin/", "$SDK/bin/"),
    (r"framework/", "include/module_framework/"),
    (r"cmake/", "lib/cmake/ModuleFramework/"),
    (r"tools/", "bin/"),
]
# Where a path starts: not inside a longer path or word.
START = r"(?<![\w./$-])"
# Top folders of the repository that the download does not have.
REPO_ONLY = (r"(?:app|bench|cmake|framework|fuzz|host|module|release|tests|tools)/[\w./-]*"
             r"|build/(?:native|win32|bench|asan|tsan|fuzz)\b[\w./-]*")
# Top folders of the download: a path into one must name a file it holds.
DOWNLOAD_TOP = ("bin", "docs", "examples", "include", "lib")
HOST_SPELLINGS = (r"wine \$SDK(?:_WIN32)?/bin/module-host\.exe|wine build/win32/bin/module-host\.exe"
                  r"|build/native/bin/module-host|\$SDK/bin/module-host(?!\.exe)")
COMMAND_START = r"(^\s*|&& |\|\| |\| |; |\$\( |\$ )"


class DocError(Exception):
    pass


def select(text, windows):
    """Drops the spans that are not this download's and shows its hidden text."""
    gone = "\0"
    drop = {"repo-only", "windows-only" if not windows else "native-only"}
    for name in SPANS:
        pattern = re.compile(r"<!-- %s -->(.*?)<!-- /%s -->" % (name, name), re.S)
        text = pattern.sub(gone if name in drop else gone + r"\1" + gone, text)
        if re.search(r"<!-- /?%s -->" % name, text):
            raise DocError("a <!-- %s --> marker without its partner" % name)
    mine = "windows-download" if windows else "native-download"
    other = "native-download" if windows else "windows-download"
    text = re.sub(r"<!--\s*%s:.*?-->" % other, gone, text, flags=re.S)
    for name in ("download", mine):
        text = re.sub(r"<!--\s*%s:\s*(.*?)\s*-->" % name, r"\1", text, flags=re.S)
    # A line of nothing but what was dropped goes, and with it a blank line
    # that would stand beside another.
    kept = []
    after_gone = False
    for line in text.split("\n"):
        if gone in line and not line.replace(gone, "").strip():
            after_gone = True
            continue
        if after_gone and not line.strip() and kept and not kept[-1].strip():
            continue
        after_gone = False
        kept.append(line.replace(gone, ""))
    return "\n".join(kept)


def code_blocks(lines):
    """(first, last, info) of each fenced block, line indices of its content."""
    blocks = []
    i = 0
    while i < len(lines):
        m = re.match(r"^( *)```(\S*)\s*$", lines[i])
        if m:
            indent, info = m.group(1), m.group(2)
            j = i + 1
            while j < len(lines) and not re.match(r"^%s```\s*$" % indent, lines[j]):
                j += 1
            if j == len(lines):
                raise DocError("line %d: a code block is never closed" % (i + 1))
            blocks.append((i + 1, j, info))
            i = j
        i += 1
    return blocks


def is_command_block(info, content):
    if info in ("sh", "bash", "shell", "console"):
        return True
    first = next((l.strip() for l in content if l.strip()), "")
    return info == "" and first.startswith("$ ")


def rewrite_command(line, host, windows):
    line = re.sub(HOST_SPELLINGS, host.replace("\\", "\\\\"), line)
    line = re.sub(COMMAND_START + r"module-host\b", lambda m: m.group(1) + host, line)
    if windows:
        line = re.sub(r"\b([\w$/.-]+)\.so\b(?!\.)", r"\1.dll", line)
    return line


def rewrite(text, windows):
    host = "wine $SDK/bin/module-host.exe" if windows else "$SDK/bin/module-host"
    lines = text.split("\n")
    for first, last, info in code_blocks(lines):
        content = lines[first:last]
        if not is_command_block(info, content):
            continue
        transcript = any(l.lstrip().startswith("$ ") for l in content)
        continued = False
        for k in range(first, last):
            stripped = lines[k].lstrip()
            if not transcript or stripped.startswith("$ ") or continued:
                lines[k] = rewrite_command(lines[k], host, windows)
                continued = lines[k].endswith("\\")
    text = re.sub(HOST_SPELLINGS, host.replace("\\", "\\\\"), "\n".join(lines))
    if windows:
        text = text.replace("$SDK_WIN32", "$SDK")
    for place, there in PLACES:
        text = re.sub(START + place, there, text)
    return text


def check(name, text, root, windows):
    """Every problem of a finished document, with its line."""
    problems = []
    here = os.path.dirname(os.path.join(root, name))
    for number, line in enumerate(text.split("\n"), 1):
        def problem(what):
            problems.append("%s:%d: %s: %s" % (name, number, what, line.strip()))
        for m in re.finditer(START + "(?:%s)" % REPO_ONLY, line):
            problem("names %s, which the download does not hold" % m.group(0))
        if "--preset" in line:
            problem("uses a CMake preset of the repository")
        if "<!--" in line and not re.search(r"<!-- (not-run|example): [^>]+ -->", line):
            problem("keeps a marker")
        if not windows and "$SDK_WIN32" in line:
            problem("names the Windows download")
        paths = [m.group(1) for m in re.finditer(r"\$SDK/([\w./-]+)", line)]
        paths += [m.group(0) for m in re.finditer(START + r"(?:%s)/[\w./-]*" % "|".join(DOWNLOAD_TOP), line)]
        for path in paths:
            path = path.rstrip(".,")
            if not os.path.exists(os.path.join(root, path)):
                problem("names %s, which the download does not hold" % path)
        for m in re.finditer(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", line):
            target = m.group(1)
            if re.match(r"\w+:", target):
                continue
            if not os.path.exists(os.path.join(here, target)):
                problem("links to %s, which the download does not hold" % target)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("docs", nargs="+")
    args = parser.parse_args()
    os.makedirs(os.path.join(args.root, "docs"), exist_ok=True)
    made = {}
    try:
        for doc in args.docs:
            with open(os.path.join(args.source, doc), encoding="utf-8") as f:
                made["docs/" + doc] = rewrite(select(f.read(), args.windows), args.windows)
    except DocError as e:
        sys.exit("sdk_docs.py: %s: %s" % (doc, e))
    for name, text in made.items():
        with open(os.path.join(args.root, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    with open(os.path.join(args.root, "README.md"), encoding="utf-8") as f:
        made["README.md"] = f.read()
    problems = []
    for name, text in made.items():
        problems += check(name, text, args.root, args.windows)
    if problems:
        sys.exit("sdk_docs.py: the download's docs name what it does not hold "
                 "(mark it <!-- repo-only --> in docs/):\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
