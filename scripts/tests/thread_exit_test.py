#!/usr/bin/python3
"""Tests of the thread-local guard (cmake/ThreadLocals.cmake, cmake/check_thread_exit.cmake) on a
small project of its own that takes the guard as the build does:

  thread_exit_test.py --cmake CMAKE --cxx COMPILER

A thread_local with a destructor stops the link of its library, or of a program that takes the
objects of an OBJECT library that has one; a program made only of an OBJECT library's objects has
none of its own to check and is linked; and the check of a target that compiles sources fails
when its list of object files comes out empty, as the check's own command of a real target does
with the list taken off.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

SOURCES = {
    "clean.cpp": "int clean() { return 1; }\n",
    "other.cpp": "int other() { return 2; }\n",
    "dtor.cpp": "#include <string>\nstd::string& name() { thread_local std::string s; return s; }\n",
    "main.cpp": "int main() { return 0; }\n",
}
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(thread_exit_test CXX)
include({root}/cmake/ThreadLocals.cmake)
pn_forbid_thread_exit_destructors_in_this_folder()
add_library(plain STATIC clean.cpp other.cpp)
add_library(dtor STATIC dtor.cpp)
add_library(parts OBJECT main.cpp clean.cpp)
add_executable(from_parts $<TARGET_OBJECTS:parts>)
add_library(dtor_parts OBJECT dtor.cpp)
add_executable(from_dtor_parts main.cpp $<TARGET_OBJECTS:dtor_parts>)
pn_require_thread_exit_checks_everywhere()
"""

# name, the target built (or "lost:TARGET": the check's command of TARGET, its object files taken
# off), whether it must pass, and a pattern its output must hold when it fails (its lines joined,
# CMake's messages are wrapped)
CASES = [
    ("a library without thread_local destructors is linked", "plain", True, None),
    ("a thread_local with a destructor stops its library", "dtor", False,
     r"dtor: a thread_local with a destructor .*dtor\.cpp\.o: U __cxa_thread_atexit"),
    ("a program of an OBJECT library's objects only has none of its own", "from_parts", True,
     None),
    ("an OBJECT library's thread_local destructor stops the program that takes it",
     "from_dtor_parts", False, r"dtor_parts: a thread_local with a destructor"),
    ("a target that compiles sources, its object list empty", "lost:plain", False,
     r"check_thread_exit: plain: no object files given, though it compiles 2 sources \(clean\.cpp, other\.cpp\)"),
]


def check_command(build, target):
    """The guard's command of TARGET, as the generated Makefile runs it before the link."""
    make = open(os.path.join(build, "CMakeFiles", f"{target}.dir", "build.make")).read()
    found = re.search(r"^\t(.*check_thread_exit\.cmake -- .*)$", make, re.M)
    return found.group(1) if found else None


def run_case(build, cmake, target):
    if target.startswith("lost:"):
        command = check_command(build, target[len("lost:"):])
        if command is None:
            return None, "the check's command was not found in the generated Makefile"
        command = command[:command.index(" -- ") + len(" --")]
        run = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=120)
    else:
        run = subprocess.run([cmake, "--build", build, "--target", target], capture_output=True,
                             text=True, timeout=300)
    return run.returncode, run.stdout + run.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--cxx", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="thread-exit-")
    try:
        source = os.path.join(work, "source")
        build = os.path.join(work, "build")
        os.makedirs(source)
        for name, text in SOURCES.items():
            open(os.path.join(source, name), "w").write(text)
        open(os.path.join(source, "CMakeLists.txt"), "w").write(
            PROJECT.format(root=os.path.abspath(ROOT)))
        configure = subprocess.run([args.cmake, "-S", source, "-B", build, "-G", "Unix Makefiles",
                                    f"-DCMAKE_CXX_COMPILER={args.cxx}"],
                                   capture_output=True, text=True, timeout=300)
        if configure.returncode != 0:
            print("FAIL the test project did not configure:\n" + configure.stdout + configure.stderr)
            return 1
        failed = 0
        for name, target, passes, pattern in CASES:
            status, output = run_case(build, args.cmake, target)
            if status is None:
                ok, why = False, output
            elif passes:
                ok, why = status == 0, f"status {status}, expected 0"
            else:
                held = bool(re.search(pattern, " ".join(output.split())))
                ok = status != 0 and held
                why = f"status {status}, expected a failure; output holds {pattern!r}: {held}"
            print(("ok   " if ok else "FAIL ") + f"{name} ({target}): {why}", flush=True)
            if not ok:
                print("     " + "\n     ".join(output.strip().splitlines()[-20:]))
                failed += 1
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
