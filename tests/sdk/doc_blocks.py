#!/usr/bin/env python3
"""Runs every shell block of an SDK download's README.md and docs/*.md.

    doc_blocks.py --archive FILE --work DIR

As a reader would: in one bash session started in an empty DIR that holds
only the archive (the README's first block unpacks it), the README first,
then each doc. The docs are read from the archive itself.

- An sh block runs line by line (a line ending in \\, &&, || or | goes on);
  each command must exit 0, or N where it ends in `# exit N`.
- A transcript block (`$ ` lines, each followed by its output) compares
  each command's output, stdout and stderr together, byte for byte; a line
  `...` stands for any lines. `# exit N` as above.
- Every ctest command carries --no-tests=error: a ctest that finds no tests
  passes.
- `<!-- not-run: why -->` on the line before a block leaves it out, listed
  with why. An indented code block that holds a command is refused: it
  would go unrun.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

EXIT = re.compile(r"\s+#\s*exit\s+(\d+)\s*$")
NOT_RUN = re.compile(r"^\s*<!-- not-run: (.+?) -->\s*$")
COMMAND_WORDS = re.compile(r"^(\$ |module-host |wine |cmake |ctest |\$SDK/|bin/|tools/)")


class DocError(Exception):
    pass


class Command:
    def __init__(self, where, text, expected=None):
        self.where = where
        m = EXIT.search(text)
        self.exit = int(m.group(1)) if m else 0
        self.text = text
        self.expected = expected  # list of lines, for a transcript


class Block:
    def __init__(self, where, kind, commands, not_run):
        self.where, self.kind, self.commands, self.not_run = where, kind, commands, not_run


def logical_lines(lines, first_number):
    """(number, text) of each command of an sh block."""
    out = []
    current, number = None, None
    for k, line in enumerate(lines):
        if current is None:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            current, number = line, first_number + k
        else:
            current += "\n" + line
        if re.search(r"(\\|&&|\|\||\|)\s*$", line):
            continue
        out.append((number, current))
        current = None
    if current is not None:
        raise DocError("line %d: a command goes on past the block's end" % number)
    return out


def transcript_commands(name, lines, first_number):
    commands = []
    k = 0
    if lines and not lines[0].startswith("$ "):
        raise DocError("%s:%d: a transcript starts with output" % (name, first_number))
    while k < len(lines):
        number = first_number + k
        text = lines[k][2:]
        while text.endswith("\\") and k + 1 < len(lines):
            k += 1
            text += "\n" + lines[k]
        k += 1
        expected = []
        while k < len(lines) and not lines[k].startswith("$ "):
            expected.append(lines[k])
            k += 1
        while expected and not expected[-1].strip():
            expected.pop()
        commands.append(Command("%s:%d" % (name, number), text, expected))
    return commands


def blocks_of(name, text):
    lines = text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        m = re.match(r"^( *)```(\S*)\s*$", lines[i])
        if not m:
            if (re.match(r"^ {4,}\S", lines[i]) and i > 0 and not lines[i - 1].strip()
                    and COMMAND_WORDS.match(lines[i].strip())):
                raise DocError("%s:%d: an indented code block holds a command; fence it as "
                               "```sh (or a transcript) so that it runs" % (name, i + 1))
            i += 1
            continue
        indent, info = m.group(1), m.group(2)
        j = i + 1
        while j < len(lines) and not re.match(r"^%s```\s*$" % indent, lines[j]):
            j += 1
        if j == len(lines):
            raise DocError("%s:%d: a code block is never closed" % (name, i + 1))
        content = [l[len(indent):] if l.startswith(indent) else l.lstrip() for l in lines[i + 1:j]]
        before = next((lines[k] for k in range(i - 1, -1, -1) if lines[k].strip()), "")
        not_run = NOT_RUN.match(before)
        not_run = not_run.group(1) if not_run else None
        where = "%s:%d" % (name, i + 1)
        first = next((l for l in content if l.strip()), "")
        if info in ("sh", "bash", "shell") and not first.startswith("$ "):
            commands = [Command("%s:%d" % (name, n), t) for n, t in logical_lines(content, i + 2)]
            blocks.append(Block(where, "sh", commands, not_run))
        elif info in ("sh", "bash", "shell", "console", "") and first.startswith("$ "):
            while content and not content[0].strip():
                content.pop(0)
            blocks.append(Block(where, "transcript", transcript_commands(name, content, i + 2), not_run))
        i = j + 1
    for block in blocks:
        for command in block.commands:
            if re.search(r"\bctest\b", command.text) and "--no-tests=error" not in command.text:
                raise DocError("%s: ctest without --no-tests=error: %s" % (command.where, command.text))
    return blocks


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def script_for(blocks, out):
    parts = ["set -u\n"]
    for b, block in enumerate(blocks):
        if block.not_run:
            continue
        for c, command in enumerate(block.commands):
            file = os.path.join(out, "%d.%d" % (b, c))
            parts.append(
                "printf '== %%s\\n' %s\n{\n%s\n} >%s 2>&1 </dev/null\ndoc_rc=$?\n" % (
                    quote(command.where), command.text, quote(file)))
            if command.expected is None:
                parts.append("cat %s\n" % quote(file))
            parts.append(
                "if [ $doc_rc -ne %d ]; then cat %s; printf '%%s: exit %%s where the doc says %d: %%s\\n' "
                "%s $doc_rc %s; exit 1; fi\n" % (
                    command.exit, quote(file), command.exit, quote(command.where), quote(command.text)))
    return "".join(parts)


def matches(expected, got):
    """Whether the lines got are expected's, `...` standing for any lines."""
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[k:]) for k in range(len(got) + 1))
    return bool(got) and got[0] == expected[0] and matches(expected[1:], got[1:])


def run(docs, work, setup=None):
    """Runs the blocks of docs [(name, text)] in work; returns (failures, blocks)."""
    blocks = []
    for name, text in docs:
        blocks += blocks_of(name, text)
    out = work.rstrip("/") + ".out"
    for folder in (work, out):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    if setup:
        setup(work)
    script = os.path.join(out, "blocks.sh")
    with open(script, "w") as f:
        f.write(script_for(blocks, out))
    result = subprocess.run(["bash", script], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log = result.stdout.decode("utf-8", "replace")
    failures = []
    if result.returncode != 0:
        failures.append("the blocks stopped:\n" + log[-6000:])
    for b, block in enumerate(blocks):
        for c, command in enumerate(block.commands):
            path = os.path.join(out, "%d.%d" % (b, c))
            if command.expected is None or not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            got = data.decode("utf-8", "replace").split("\n")
            if got and got[-1] == "":
                got.pop()
            elif data:
                got.append("(no newline at the end)")
            if not matches(command.expected, got):
                failures.append("%s: %s printed, where the doc shows otherwise:\n%s\n-- the doc:\n%s" % (
                    command.where, command.text, data.decode("utf-8", "replace"),
                    "\n".join(command.expected)))
    return failures, blocks


def docs_in(archive):
    """README.md and then docs/*.md of the download, as (name, text)."""
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            files = {n: z.read(n) for n in z.namelist()}
    else:
        with tarfile.open(archive) as t:
            files = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
    docs = {}
    for name, data in files.items():
        m = re.match(r"^[^/]+/(README\.md|docs/[^/]+\.md)$", name)
        if m:
            docs[m.group(1)] = data.decode("utf-8")
    if "README.md" not in docs:
        raise DocError("%s has no README.md at its top" % archive)
    return [(n, docs[n]) for n in ["README.md"] + sorted(n for n in docs if n != "README.md")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--archive", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    archive = os.path.abspath(args.archive)
    try:
        docs = docs_in(archive)
        failures, blocks = run(docs, os.path.abspath(args.work),
                               lambda work: shutil.copy(archive, work))
    except DocError as e:
        sys.exit("doc_blocks.py: %s" % e)
    for failure in failures:
        print("FAILED: " + failure)
    ran = [b for b in blocks if not b.not_run]
    commands = sum(len(b.commands) for b in ran)
    transcripts = sum(1 for b in ran if b.kind == "transcript")
    for name, _ in docs:
        count = sum(1 for b in ran if b.where.startswith(name + ":"))
        print("%s: %d blocks run" % (name, count))
    for block in blocks:
        if block.not_run:
            print("not run: %s: %s" % (block.where, block.not_run))
    print("%d blocks run (%d transcripts), %d commands; %d not run" % (
        len(ran), transcripts, commands, len(blocks) - len(ran)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
