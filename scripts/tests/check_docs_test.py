#!/usr/bin/python3
"""Tests of scripts/check-docs.py, the check that the documents name what exists. Each case
copies the checkout's files (those git knows, as the check takes them) into a temporary folder,
makes one fault there and runs the check on the copy: it must fail and print the lines the case
expects, and none of those the case forbids. A case's findings are the lines the check prints on
its copy and not on the untouched one, so the checkout's own findings do not count here.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHECK = os.path.join(ROOT, "scripts", "check-docs.py")


class TreeChanged(Exception):
    """The checkout no longer has what a case edits: the case must be brought up to date."""


def checkout_files():
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, check=True).stdout
        return [p.decode() for p in listed.split(b"\0")
                if p and os.path.isfile(os.path.join(ROOT, p.decode()))]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, subfolders, names in os.walk(ROOT):
            subfolders[:] = [d for d in subfolders if d != ".git" and
                             not (folder == ROOT and (d == "build" or d.startswith("build-")))]
            files += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names]
        return files


def test_build():
    """The Linux test build the check lists the ctest examples in: the nearest folder above the
    working folder whose CMakeCache.txt names this checkout (CTest runs this test in one of its
    folders), else the checkout's build/."""
    here = os.getcwd()
    while True:
        cache = os.path.join(here, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith("CMAKE_HOME_DIRECTORY:") and os.path.realpath(
                            line.split("=", 1)[1].strip()) == os.path.realpath(ROOT):
                        return here
        if os.path.dirname(here) == here:
            return os.path.join(ROOT, "build")
        here = os.path.dirname(here)


BUILD = test_build()
# The copies have no build folders: each run is given the checkout's.
BUILD_ARGS = ["--build", BUILD, "--windows-build", os.path.join(ROOT, "build-windows")]


def run_check(root):
    run = subprocess.run([sys.executable, CHECK, "--root", root] + BUILD_ARGS,
                         capture_output=True, text=True, timeout=120)
    return run.returncode, run.stdout.splitlines(), run.stderr


# ---- edits of a copy ------------------------------------------------------------------------

def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
        f.write(text)


def replace(root, path, old, new):
    text = read(root, path)
    if text.count(old) != 1:
        raise TreeChanged(f"{path} holds {text.count(old)} times {old!r}, not once")
    write(root, path, text.replace(old, new))


def append(root, path, lines):
    """Appends the lines; returns the line number of each."""
    text = read(root, path)
    if not text.endswith("\n"):
        text += "\n"
    first = text.count("\n") + 1
    write(root, path, text + "".join(line + "\n" for line in lines))
    return list(range(first, first + len(lines)))


def move(root, old, new):
    if not os.path.isfile(os.path.join(root, old)):
        raise TreeChanged(f"no file {old}")
    os.makedirs(os.path.dirname(os.path.join(root, new)), exist_ok=True)
    os.rename(os.path.join(root, old), os.path.join(root, new))


def document_with(root, header):
    """The document (path) and line index of the table whose header row starts so."""
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith(".md"):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            for index, line in enumerate(read(root, path).split("\n")):
                if re.match(header, line):
                    return path, index
    raise TreeChanged(f"no document has a table whose header matches {header!r}")


def table_lines(root, header):
    path, start = document_with(root, header)
    lines = read(root, path).split("\n")
    end = start
    while end < len(lines) and lines[end].lstrip().startswith("|"):
        end += 1
    return path, lines, start, end


# ---- the cases: each makes its fault and returns (expected, forbidden) patterns --------------

def renamed_script(root):
    # Scripts still call it by its old name: that must not make the documents' name good.
    move(root, "scripts/wine-session.sh", "scripts/wine-sessions.sh")
    return [r": `wine-session\.sh`: no file of the tree has this name$"], []


def variable_read_no_more(root):
    # Its comments still name it; a comment is no read.
    replace(root, "scripts/fuzz.sh", '${PN_FUZZ_TARGETS:-$(all_targets)}', '$(all_targets)')
    return [r": variable table: no script reads PN_FUZZ_TARGETS$"], []


def variables_read_not_in_table(root):
    shell = append(root, "scripts/build.sh", [
        'generator=${PN_CMAKE_GENERATOR:-Ninja}',
        '# $PN_IN_A_COMMENT is not read',
        'echo cmake -DPN_AN_OPTION=ON',
    ])
    python = append(root, "testing/fob/fobd.py", ['TRACE = os.environ.get("PN_FOB_TRACE")'])
    append(root, "scripts/tests/stop_test.sh", ['stand_in=$PN_STAND_IN'])
    return ([rf": variable table: PN_CMAKE_GENERATOR is missing \(read by scripts/build\.sh:"
             rf"{shell[0]}\)",
             rf": variable table: PN_FOB_TRACE is missing \(read by testing/fob/fobd\.py:"
             rf"{python[0]}\)"],
            [r"PN_IN_A_COMMENT", r"PN_AN_OPTION", r"PN_STAND_IN"])


def variable_table_copied_short(root):
    # The whole table stays where it was: the copy must be whole on its own.
    path, lines, start, end = table_lines(root, r"\|\s*variable\s*\|\s*read by\s*\|")
    table = [line for line in lines[start:end] if "`PN_JOBS`" not in line]
    if len(table) != end - start - 1:
        raise TreeChanged(f"the variable table in {path} has no row of PN_JOBS")
    write(root, "docs/variables.md", "\n".join(["# Variables", ""] + table) + "\n")
    return [r"^docs/variables\.md:3: variable table: PN_JOBS is missing \(read by "], []


def target_in_code_only(root):
    added = append(root, "pn-provision/src/audit.cpp", [
        'namespace pn::provision {',
        'constexpr std::string_view kAuditTarget = "pn_provision::audit";',
        'void audit_note() { PN_INFO(kAuditTarget, "noted"); }',
        '// PN_WARN("pn_provision::commented", "in a comment");',
        '}  // namespace pn::provision',
    ])
    append(root, "app/tests/fonts_test.cpp",
           ['void noted() { PN_INFO("pn_dev_station::test_only", "a test\'s own"); }'])
    return ([rf": log-target table: pn_provision::audit is missing \(the code logs to it in "
             rf"pn-provision/src/audit\.cpp:{added[2]}\)"],
            [r"pn_provision::commented", r"pn_dev_station::test_only"])


def target_no_longer_used(root):
    # Its constant stays defined: only a log call makes it a target.
    replace(root, "pn-dev-station/src/factory_transition.cpp", "PN_INFO(kWorkerTarget,",
            'PN_INFO("pn_dev_station::nfc_reader",')
    return [r": log-target table: the code logs to no target pn_dev_station::worker$"], []


def target_table_gone(root):
    path, lines, start, end = table_lines(root, r"\|\s*target\s*\|\s*source files\s*\|")
    write(root, path, "\n".join(lines[:start] + lines[end:]))
    return [r": no document has the log-target table"], []


def source_file_moved(root):
    # A file of that name is still in the tree: the table's cell names it in another folder.
    move(root, "pn-dev-station/src/dispatch.cpp", "pn-dev-station/src/jobs/dispatch.cpp")
    return [r": log-target table: `dispatch\.cpp`: no file pn-dev-station/src/dispatch\.cpp$"], []


def missing_among_skipped(root):
    document = "testing/bench/README.md"
    lines = append(root, document, [
        # Not paths of the tree, or paths that exist from here: no finding on this line.
        "Skipped: `build-windows/wine/x.sh`, `WORKDIR/fobd.pid`, `NAME.pid`, `<dir>/x.sh`, "
        "`C:\\bench\\x.sh`, `%APPDATA%\\x.pem`, `~/x.sh`, `/etc/x.conf`, `$PN_BUILD_DIR/x`, "
        "`--root`, `https://example.invalid/x.sh`, `pcscd`, `x.exe`, `scripts/…/x.sh`, "
        "`../fob/fobd.py`, `fobd.py`, `fobs.json`, `ca.pem`, `bash ../fob/fobd.py --work x`, "
        "![fob](../../docs/provisioned-fob.png).",
        "The traces are gathered by `scripts/collect-traces.sh` after each run.",
        "The generators live in `tools/`.",
        "Its keys are in `station-keys.pem`.",
        "Start it with `bash ../fob/fobd2.py --work x` first.",
        "The bench as it looks: ![bench](docs/provisioned-fob.png).",
        "The fob has a guide of its own, `../fob/README.md`.",
    ])
    at = [f"^{re.escape(document)}:{n}: " for n in lines]
    return ([at[1] + r"`scripts/collect-traces\.sh`: no file or folder",
             at[2] + r"`tools/`: no folder",
             at[3] + r"`station-keys\.pem`: no file of the tree has this name",
             at[4] + r"`\.\./fob/fobd2\.py`: no file or folder",
             at[5] + r"link target docs/provisioned-fob\.png: no file",
             at[6] + r"`\.\./fob/README\.md`: no file or folder"],
            [at[0]])


def ctest_examples_select_nothing(root):
    # Each pattern of these matches tests; together they select none. Examples with a
    # placeholder, with a label pattern of which one alternative matches, and a command that
    # only names ctest, select something or are not run.
    document = "docs/testing.md"
    lines = append(root, document, [
        "Tests of the window that touch the channel: `cd build && ctest -L ui",
        "-R Scp03Channel`, and the placeholder `ctest -R NAME`.",
        "",
        "```sh",
        "cd build && PN_LOG=debug \\",
        "  ctest --output-on-failure -R 'script_stop_' \\",
        "  -E 'stop_(group|pidfile)$'   # the stop tests but the stop tests",
        "cd build && ctest -L 'unit|no-such-label' -j 4",
        "```",
        "The summary reads `plain tests: FAILED (ctest exit 8)`; `ctest --tests-regex=^Hex[.]`.",
        "And `ctest --tests-regex=^NoSuchSuite[.]` names none.",
    ])
    at = [f"^{re.escape(document)}:{n}: ctest example " for n in lines]
    return ([at[0] + r"`cd build && ctest -L ui -R Scp03Channel`: selects no test",
             at[4] + r"`cd build && PN_LOG=debug ctest .*: selects no test \(`ctest -N -R "
             r"script_stop_ -E 'stop_\(group\|pidfile\)\$'` in ",
             at[10] + r"`ctest --tests-regex=\^NoSuchSuite\[\.\]`: selects no test"],
            [at[1], at[7], at[9]])


CASES = [
    ("a renamed script, still called by its old name from other scripts", renamed_script),
    ("a variable of the table that no script reads any more", variable_read_no_more),
    ("variables that scripts read and the table lacks", variables_read_not_in_table),
    ("a copy of the variable table in a document of its own, a row lost there",
     variable_table_copied_short),
    ("a log target in the code only", target_in_code_only),
    ("a target of the table that the code no longer logs to", target_no_longer_used),
    ("no log-target table left", target_table_gone),
    ("a source file of the log-target table moved to another folder", source_file_moved),
    ("missing paths among spans that the rules skip", missing_among_skipped),
    ("ctest examples whose options together select no test of the test build",
     ctest_examples_select_nothing),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory(prefix="check-docs-") as work:
        pristine = os.path.join(work, "tree")
        for path in checkout_files():
            os.makedirs(os.path.dirname(os.path.join(pristine, path)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, path), os.path.join(pristine, path))
        base_status, base, base_err = run_check(pristine)
        real_status, real, _ = run_check(ROOT)
        # The copy, listed without git, must give what the checkout gives.
        ok = (base_status, base) == (real_status, real) and base_status in (0, 1)
        print(("ok   " if ok else "FAIL ") + f"the copy gives the checkout's findings: status "
              f"{base_status} and {len(base)} lines, the checkout {real_status} and {len(real)}")
        if not ok:
            print("\n".join(["copy:"] + base + [base_err, "checkout:"] + real))
            failed += 1
        for number, (name, make_fault) in enumerate(CASES):
            root = os.path.join(work, f"case{number}")
            shutil.copytree(pristine, root)
            try:
                expected, forbidden = make_fault(root)
            except TreeChanged as error:
                print(f"FAIL {name}: the case could not make its fault: {error}")
                failed += 1
                continue
            status, lines, stderr = run_check(root)
            new = [line for line in lines if line not in base]
            missing = [p for p in expected if not any(re.search(p, line) for line in new)]
            shown = [line for line in new if any(re.search(p, line) for p in forbidden)]
            ok = status == 1 and not missing and not shown
            print(("ok   " if ok else "FAIL ") + f"{name}: status {status} (expected 1)")
            if not ok:
                for pattern in missing:
                    print(f"  no finding matches {pattern!r}")
                for line in shown:
                    print(f"  a finding it must not give: {line}")
                print("  the check's new findings:" + "".join(f"\n    {line}" for line in new))
                if stderr:
                    print("  its standard error:\n" + stderr)
                failed += 1
            shutil.rmtree(root)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
