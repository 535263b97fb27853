#!/usr/bin/python3
"""Lists every function of ours longer than N lines (80 unless told), from
the compiler's own reading of the code: each source file of a build's
compile_commands.json is parsed with libclang (Debian's python3-clang-14,
for /usr/bin/python3), so a function inside a class, a template, an
extern "C" block or a header is found as surely as one at the top of a file.
A function's lines run from its first line to its closing brace, lambdas and
local classes inside it included. Files under tests/, bench/ and fuzz/ (or
what --skip names) are left out, and so is everything outside the tree.

Usage: scripts/long_functions.py [--build DIR] [--lines N] [--skip DIR,...] [--jobs N] [--root DIR]
(--jobs: OLMAR_JOBS, or every core, unless told.)
Prints "FILE:LINE: NAME is K lines", longest first; exit status 1 when
there is any, 2 when a file could not be read."""
import argparse
import multiprocessing
import os
import sys

try:
    import clang.cindex as ci
except ImportError:
    sys.exit("long_functions.py: no libclang bindings (apt-get install python3-clang-14; run with /usr/bin/python3)")

TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))

FUNCTIONS = {
    ci.CursorKind.FUNCTION_DECL,
    ci.CursorKind.CXX_METHOD,
    ci.CursorKind.CONSTRUCTOR,
    ci.CursorKind.DESTRUCTOR,
    ci.CursorKind.CONVERSION_FUNCTION,
    ci.CursorKind.FUNCTION_TEMPLATE,
}
CLASSES = {
    ci.CursorKind.CLASS_DECL,
    ci.CursorKind.STRUCT_DECL,
    ci.CursorKind.UNION_DECL,
    ci.CursorKind.CLASS_TEMPLATE,
    ci.CursorKind.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION,
}
# What may hold functions: walked into, never counted.
SCOPES = CLASSES | {
    ci.CursorKind.NAMESPACE,
    ci.CursorKind.LINKAGE_SPEC,
    ci.CursorKind.UNEXPOSED_DECL,  # extern "C" blocks in libclang 14
}


def ours(path, where):
    """The path relative to the tree, or None when it is not ours to check."""
    root, build, skip = where
    if not path:
        return None
    real = os.path.realpath(path)
    if not real.startswith(root + os.sep) or real.startswith(build + os.sep):
        return None
    rel = os.path.relpath(real, root)
    return None if any(rel == s or rel.startswith(s + "/") for s in skip) else rel


def walk(cursor, where, found):
    for child in cursor.get_children():
        rel = ours(child.location.file.name if child.location.file else None, where)
        if rel is None:
            continue
        if child.kind in FUNCTIONS and child.is_definition():
            start, end = child.extent.start.line, child.extent.end.line
            parent = child.semantic_parent
            name = parent.spelling + "::" + child.spelling if parent and parent.kind in CLASSES else child.spelling
            found[(rel, start)] = (end - start + 1, name)
        elif child.kind in SCOPES:
            walk(child, where, found)


def arguments(command):
    """The compiler's arguments without the compiler, the output and the source."""
    args, out = [], list(command.arguments)[1:]
    i = 0
    while i < len(out):
        a = out[i]
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a not in ("-c", command.filename) and not a.startswith("-fsanitize") and not a.startswith("-W"):
            args.append(a)
        i += 1
    return args + ["-w"]


def parse(job):
    where, source = job
    db = ci.CompilationDatabase.fromDirectory(where[1])
    command = next(iter(db.getCompileCommands(source)))
    os.chdir(command.directory)
    try:
        tu = ci.Index.create().parse(source, args=arguments(command))
    except ci.TranslationUnitLoadError as e:
        return source, None, str(e)
    errors = [str(d) for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    found = {}
    walk(tu.cursor, where, found)
    return source, found, "; ".join(errors[:3])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--root", default=TREE, help="the tree (this script's own unless told)")
    p.add_argument("--build", help="a configured build folder (ROOT/build unless told)")
    p.add_argument("--lines", type=int, default=80, help="the most lines a function may have")
    p.add_argument("--skip", default="tests,bench,fuzz", help="folders of the tree left out")
    p.add_argument("--jobs", type=int, default=int(os.environ.get("OLMAR_JOBS") or os.cpu_count()))
    a = p.parse_args()
    root = os.path.realpath(a.root)
    build = os.path.realpath(a.build or os.path.join(root, "build"))
    where = (root, build, [s.strip("/") for s in a.skip.split(",") if s])
    try:
        db = ci.CompilationDatabase.fromDirectory(build)
    except ci.CompilationDatabaseError:
        sys.exit("long_functions.py: no compile_commands.json in %s (configure it with CMake first)" % build)
    sources = sorted({c.filename for c in db.getAllCompileCommands() if ours(c.filename, where)})
    functions, failed = {}, False
    with multiprocessing.Pool(max(1, a.jobs)) as pool:
        for source, found, errors in pool.imap_unordered(parse, [(where, s) for s in sources]):
            if found is None or errors:
                print("long_functions.py: %s: %s" % (os.path.relpath(source, root), errors), file=sys.stderr)
                failed = True
            functions.update(found or {})
    long = sorted(((n, rel, line, name) for (rel, line), (n, name) in functions.items() if n > a.lines),
                  key=lambda f: (-f[0], f[1], f[2]))
    for n, rel, line, name in long:
        print("%s:%d: %s is %d lines" % (rel, line, name, n))
    print("%d functions over %d lines in %d files read" % (len(long), a.lines, len(sources)), file=sys.stderr)
    return 2 if failed else 1 if long else 0


if __name__ == "__main__":
    sys.exit(main())
