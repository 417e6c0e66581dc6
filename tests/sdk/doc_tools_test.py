#!/usr/bin/env python3
"""The download's docs generator (tools/sdk_docs.py) and the runner of
their blocks (doc_blocks.py), each on small documents that show a fault."""
import os
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tools"))
import doc_blocks  # noqa: E402
import sdk_docs  # noqa: E402


def generate(text, windows=False):
    return sdk_docs.rewrite(sdk_docs.select(text, windows), windows)


class Generator(unittest.TestCase):
    def test_rule(self):
        cases = [
            # (docs/ text, native download, Windows download)
            ("a<!-- repo-only --> b<!-- /repo-only --> c", "a c", "a c"),
            ("a<!-- native-only --> n<!-- /native-only --><!-- windows-only --> w<!-- /windows-only -->",
             "a n", "a w"),
            ("a<!-- download: d -->.", "ad.", "ad."),
            ("p\n\n<!-- native-only -->\nn\n<!-- /native-only -->\n<!-- windows-only -->\nw\n<!-- /windows-only -->\n\nr",
             "p\n\nn\n\nr", "p\n\nw\n\nr"),
            ("a <!--\nnative-download: n --><!-- windows-download: w -->", "a n", "a w"),
            ("p\n\n<!-- repo-only -->\nq\n<!-- /repo-only -->\n\nr", "p\n\nr", "p\n\nr"),
            ("```c\na\n\n\nb\n```\n<!-- repo-only -->q<!-- /repo-only -->\n\n\nr",
             "```c\na\n\n\nb\n```\n\n\nr", "```c\na\n\n\nb\n```\n\n\nr"),
            ("```sh\nbuild/native/bin/module-host render build/g/G.so\n```",
             "```sh\n$SDK/bin/module-host render build/g/G.so\n```",
             "```sh\nwine $SDK/bin/module-host.exe render build/g/G.dll\n```"),
            ("```sh\nmodule-host info $m && module-host validate $m\n```",
             "```sh\n$SDK/bin/module-host info $m && $SDK/bin/module-host validate $m\n```",
             "```sh\nwine $SDK/bin/module-host.exe info $m && wine $SDK/bin/module-host.exe validate $m\n```"),
            ("  ```sh\n  module-host info x.so\n  ```", "  ```sh\n  $SDK/bin/module-host info x.so\n  ```",
             "  ```sh\n  wine $SDK/bin/module-host.exe info x.dll\n  ```"),
            # A transcript's output is what the program printed: left alone.
            ("```\n$ module-host info x.so\nmodule-host: x.so: no such file\n```",
             "```\n$ $SDK/bin/module-host info x.so\nmodule-host: x.so: no such file\n```",
             "```\n$ wine $SDK/bin/module-host.exe info x.dll\nmodule-host: x.so: no such file\n```"),
            # A synopsis is no command.
            ("```\nmodule-host info LIBRARY\n```", "```\nmodule-host info LIBRARY\n```",
             "```\nmodule-host info LIBRARY\n```"),
            ("`framework/pin_table.h`, `cmake/ModuleLibrary.cmake`, `tools/validate-sweep.sh`",
             "`include/module_framework/pin_table.h`, `lib/cmake/ModuleFramework/ModuleLibrary.cmake`, "
             "`bin/validate-sweep.sh`",
             "`include/module_framework/pin_table.h`, `lib/cmake/ModuleFramework/ModuleLibrary.cmake`, "
             "`bin/validate-sweep.sh`"),
            ("`wine build/win32/bin/module-host.exe` and $SDK_WIN32/x", "`$SDK/bin/module-host` and $SDK_WIN32/x",
             "`wine $SDK/bin/module-host.exe` and $SDK/x"),
        ]
        for text, native, windows in cases:
            with self.subTest(text=text):
                self.assertEqual(generate(text), native)
                self.assertEqual(generate(text, True), windows)

    def test_unpaired_marker(self):
        with self.assertRaises(sdk_docs.DocError):
            sdk_docs.select("a <!-- repo-only --> b", False)

    def test_check(self):
        with tempfile.TemporaryDirectory() as root:
            for name in ("bin/module-host", "docs/a.md", "include/module_framework/pin_table.h"):
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                open(os.path.join(root, name), "w").close()
            cases = [
                # (text, what the problem says, or None)
                ("`$SDK/bin/module-host` and `include/module_framework/pin_table.h`, [a](a.md#x)", None),
                ("the fixture `tests/validate/fixtures/x.cpp`", "names tests/validate/fixtures/x.cpp"),
                ("`module/` is a complete example", "names module/"),
                ("built as `build/native/bin/Gain.so`", "names build/native/bin/Gain.so"),
                ("cmake -S $SDK/examples/gain -B build/gain", "names examples/gain"),
                ("run `$SDK/bin/Gain.so`", "names bin/Gain.so"),
                ("see [development](development.md)", "links to development.md"),
                ("cmake --preset native", "uses a CMake preset"),
                ("a <!-- repo-onyl --> typo", "keeps a marker"),
                ("`wine $SDK_WIN32/bin/module-host.exe`", "names the Windows download"),
            ]
            for text, problem in cases:
                with self.subTest(text=text):
                    problems = sdk_docs.check("docs/a.md", text, root, False)
                    if problem is None:
                        self.assertEqual(problems, [])
                    else:
                        self.assertEqual(len(problems), 1, problems)
                        self.assertIn(problem, problems[0])


class Runner(unittest.TestCase):
    def run_docs(self, *texts):
        with tempfile.TemporaryDirectory() as top:
            return doc_blocks.run([("d%d.md" % k, t) for k, t in enumerate(texts)],
                                  os.path.join(top, "work"))

    def test_outcomes(self):
        cases = [
            # (document, passes)
            ("```sh\ntrue\n```", True),
            ("```sh\nfalse\n```", False),
            ("```sh\nfalse   # exit 1\n```", True),
            ("```sh\ntrue # exit 1\n```", False),
            ("```sh\necho $undefined\n```", False),
            ("```sh\nx=1\n```\n\ntext\n\n```sh\n[ \"$x\" = 1 ]\n```", True),
            ("```sh\nprintf 'a' \\\n  | grep -q a &&\n  true\n```", True),
            ("```sh\n# a comment\n\ntrue\n```", True),
            ("```\n$ printf 'a\\nb\\n'\na\nb\n```", True),
            ("```\n$ printf 'a\\nb\\n'\na\nc\n```", False),
            ("```\n$ printf 'a\\nb\\n'\na\n```", False),
            ("```\n$ printf 'a\\nb'\na\nb\n```", False),
            ("```\n$ printf 'a\\r\\n'\na\n```", False),
            ("```\n$ printf 'a\\nb\\nc\\nd\\n'\na\n...\nd\n```", True),
            ("```\n$ printf 'a\\nb\\n'\n...\nc\n```", False),
            ("```\n$ sh -c 'echo out; echo err >&2; exit 3'   # exit 3\nout\nerr\n```", True),
            ("```\n$ sh -c 'exit 3'\n```", False),
            ("```\n$ true\n$ echo two\ntwo\n```", True),
            ("  ```sh\n  true\n  ```", True),
            ("<!-- not-run: the real host -->\n```sh\nfalse\n```", True),
            ("```c\nnot a command\n```\n```\nnot a transcript\n```", True),
        ]
        for text, passes in cases:
            with self.subTest(text=text):
                failures, _ = self.run_docs(text)
                self.assertEqual(failures == [], passes, failures)

    def test_refused(self):
        cases = [
            "```sh\nctest --test-dir build\n```",
            "```\n$ ctest --test-dir build -R x\n```",
            "text\n\n    module-host validate x.so\n",
            "```sh\ntrue\n",
            "```sh\ntrue &&\n```",
        ]
        for text in cases:
            with self.subTest(text=text):
                with self.assertRaises(doc_blocks.DocError):
                    self.run_docs(text)

    def test_not_run_is_listed(self):
        failures, blocks = self.run_docs("<!-- not-run: needs the real host -->\n```sh\nfalse\n```\n```sh\ntrue\n```")
        self.assertEqual(failures, [])
        self.assertEqual([b.not_run for b in blocks], ["needs the real host", None])


if __name__ == "__main__":
    unittest.main()
