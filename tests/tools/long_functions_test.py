#!/usr/bin/env python3
"""long_functions.py over a small tree of its own: a long function is found
wherever C++ puts it (a namespace, a class in a header, a template, an
extern "C" block, a lambda inside it), a short one and one under a skipped
folder are not, and a file that does not compile is an error rather than a
silent pass. Usage: long_functions_test.py LONG_FUNCTIONS_PY"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "../../scripts/long_functions.py")


def body(n):
    """n lines of statements."""
    return "".join("    x += %d;\n" % i for i in range(n))


# The tree: each file's path and text. The long functions are 13 lines or
# more, against a limit of 10.
FILES = {
    "src/Shape.h": "#pragma once\nstruct Shape {\n    int Area(int x) {\n" + body(10) + "        return x;\n    }\n};\n",
    "src/a.cpp": textwrap.dedent("""\
        #include "Shape.h"
        namespace n {
        int Long(int x) {
        %s    return x;
        }
        int Short(int x) { return x + 1; }
        template <typename T> T Twice(T x) {
        %s    return x;
        }
        int Lambda(int x) {
            auto f = [&] {
        %s    };
            f();
            return x;
        }
        }  // namespace n
        extern "C" int CLong(int x) {
        %s    return x;
        }
        """) % (body(10), body(10), body(10), body(10)),
    "tests/t.cpp": "int InATest(int x) {\n" + body(20) + "    return x;\n}\n",
}


def tree(test, files, broken=False):
    """A tree of these files and its build's compile_commands.json, removed after the test."""
    root = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, root)
    sources = []
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text + ("int Broken( {\n" if broken and name == "src/a.cpp" else ""))
        if name.endswith(".cpp"):
            sources.append(path)
    os.makedirs(os.path.join(root, "build"))
    with open(os.path.join(root, "build", "compile_commands.json"), "w") as f:
        json.dump([{"directory": root, "file": s, "arguments": ["c++", "-std=c++17", "-c", s, "-o", s + ".o"]}
                   for s in sources], f)
    return root


def run(root):
    return subprocess.run([SCRIPT, "--root", root, "--lines", "10", "--jobs", "2"], capture_output=True, text=True)


class LongFunctions(unittest.TestCase):
    def test_finds_each_long_function_once_wherever_it_is(self):
        r = run(tree(self, FILES))
        self.assertEqual(r.returncode, 1, r.stderr)
        # Longest first; the lambda's lines are its function's.
        self.assertEqual(r.stdout.splitlines(), [
            "src/a.cpp:30: Lambda is 16 lines",
            "src/Shape.h:3: Shape::Area is 13 lines",
            "src/a.cpp:3: Long is 13 lines",
            "src/a.cpp:17: Twice is 13 lines",
            "src/a.cpp:47: CLong is 13 lines",
        ])

    def test_passes_when_none_is_long(self):
        r = run(tree(self, {"src/a.cpp": "int Short(int x) { return x; }\n"}))
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_a_file_that_does_not_compile_is_an_error(self):
        r = run(tree(self, FILES, broken=True))
        self.assertEqual(r.returncode, 2)
        self.assertIn("src/a.cpp", r.stderr)


if __name__ == "__main__":
    unittest.main()
