"""The Makefile's checks before any set-up: the interpreter's version, and clean and test-debug
needing none of PYTHON.

Each make runs as a dry run (-n): what is checked happens while the Makefile is read."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


def make(*arguments: str) -> subprocess.CompletedProcess[str]:
    # The sanitizer run's preloads have no business in make and the shell.
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MAKEFLAGS")}
    return subprocess.run(
        ["make", "-n", "--no-print-directory", "-C", str(ROOT), *arguments],
        capture_output=True,
        text=True,
        timeout=60,
        env=environment,
    )


def fake_python(folder: Path, version: str) -> Path:
    """An "interpreter" that answers the Makefile's version question, and nothing else."""
    path = folder / "python"
    path.write_text(f"#!/bin/sh\necho {version}\n")
    path.chmod(0o755)
    return path


@pytest.mark.parametrize("version", ["3.9.18", "3.14.0", "2.7.18"])
@pytest.mark.parametrize("goal", ["install", "test", "demo", "lint", "test-clang"])
def test_an_unsupported_interpreter_stops_make_before_anything_is_made(tmp_path, goal, version):
    python = fake_python(tmp_path, version)
    result = make(goal, f"PYTHON={python}")
    assert result.returncode != 0
    assert f"Python 3.10 to 3.13 needed, found {version} at {python}" in result.stderr
    assert result.stdout == ""  # not one command, not even in a dry run


def test_a_missing_interpreter_is_named_in_the_message():
    result = make("test", "PYTHON=3.99")
    assert result.returncode != 0
    assert "Python 3.10 to 3.13 needed, none found for PYTHON=3.99" in result.stderr


def test_clean_needs_no_interpreter_and_removes_what_the_targets_make():
    result = make("clean", "PYTHON=/no/such/python")
    assert result.returncode == 0, result.stderr
    removed = result.stdout.split()
    for generated in ["build", ".venv", ".venv-*", ".hypothesis", "examples/.state", "__pycache__"]:
        assert generated in removed


def test_test_debug_runs_on_its_own_interpreter_whatever_python_is(tmp_path):
    # A debug "interpreter" that lacks nothing and answers the version question. The recipe
    # line that runs the inner make is run even in a dry run: the check of the interpreter for
    # real, the inner make as a dry run.
    debug = tmp_path / "python3.11d"
    debug.write_text(
        "#!/bin/sh\n"
        'case "$1 $2" in -I*) cat >/dev/null ;; *abiflags*) echo 3.11.2 d ;; *) echo 3.11.2 ;; esac\n'
    )
    debug.chmod(0o755)
    result = make(
        "test-debug", f"PYTHON={fake_python(tmp_path, '2.7.18')}", f"DEBUG_PYTHON={debug}"
    )
    assert result.returncode == 0, result.stderr
    assert f'testing on the debug interpreter 3.11.2 (ABI flags "d") ({debug})' in result.stdout
    assert f"{debug} -c 'import sys; sys.gettotalrefcount'" in result.stdout
    assert ".venv-debug/bin/python -m pytest" in result.stdout
