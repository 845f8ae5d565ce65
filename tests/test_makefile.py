"""The Makefile's checks before any set-up: finding the interpreter and checking its version,
clean and test-debug needing none of PYTHON, and the stamps that check what they stand for (a
venv's interpreter and tools, a build tree's compiler).

Each make runs as a dry run (-n): what is checked happens while the Makefile is read."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


def make(*arguments: str, **variables: str) -> subprocess.CompletedProcess[str]:
    # The sanitizer run's preloads have no business in make and the shell, nor the variables of
    # a make that runs the suite (make test-wheels gives its inner makes PYTHON=3.11 and so on).
    ignored = ("LD_PRELOAD", "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON")
    environment = {k: v for k, v in os.environ.items() if k not in ignored}
    environment.update(variables)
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


def interpreter(folder: Path, version: str, name: str = "python") -> Path:
    """An "interpreter" that answers the questions of find-python and the Makefile: its own path,
    its version, and what a venv it made would have in its pyvenv.cfg."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(
        "#!/bin/sh\n"
        'case "$2" in\n'
        f'  *home=*) echo "home={folder} version={version}" ;;\n'
        '  *"print(sys.executable)"*) echo "$0" ;;\n'
        f"  *) echo {version} ;;\n"
        "esac\n"
    )
    path.chmod(0o755)
    return path


# A PATH with the system's tools and no pyenv, so only what a test puts on it is found.
SYSTEM_PATH = "/usr/bin:/bin"


def find_python(want: str, path: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(ROOT / "tools" / "find-python"), want],
        capture_output=True,
        text=True,
        timeout=60,
        env={"PATH": path, "HOME": os.environ.get("HOME", "/")},
    )


@pytest.mark.parametrize("want", ["3.10", "3.10.13", "python3.10"])
def test_a_python3_10_on_path_is_found_without_pyenv(tmp_path, want):
    python = interpreter(tmp_path / "bin", "3.10.13", "python3.10")
    result = find_python(want, f"{python.parent}:{SYSTEM_PATH}")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(python)


def test_make_demo_takes_python3_10_from_path_without_pyenv(tmp_path):
    python = interpreter(tmp_path / "bin", "3.10.13", "python3.10")
    result = make("demo", PATH=f"{python.parent}:{SYSTEM_PATH}")
    assert result.returncode == 0, result.stderr
    assert f"with Python 3.10.13 ({python})" in result.stdout


def test_a_release_is_found_through_pyenv_when_path_has_another(tmp_path):
    # python3.10 on PATH is 3.10.2; pyenv has 3.10.13 (and its shims run neither).
    interpreter(tmp_path / "bin", "3.10.2", "python3.10")
    wanted = interpreter(tmp_path / "versions" / "3.10.13" / "bin", "3.10.13", "python3.10")
    pyenv = tmp_path / "bin" / "pyenv"
    pyenv.write_text(
        f'#!/bin/sh\n[ "$1 $2" = "prefix 3.10.13" ] && echo {wanted.parent.parent} || exit 1\n'
    )
    pyenv.chmod(0o755)
    path = f"{pyenv.parent}:{SYSTEM_PATH}"
    found = find_python("3.10.13", path)
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == str(wanted)
    missing = find_python("3.10.9", path)
    assert missing.returncode == 1
    assert "no Python 3.10.9, neither python3.10 on PATH nor through pyenv" in missing.stderr


@pytest.mark.parametrize("want", ["3.13", "python3.13"])
def test_a_shim_that_does_not_run_leaves_it_to_pyenv(tmp_path, want):
    # pyenv's shim of a version not selected globally fails; `pyenv prefix` still knows it.
    shim = tmp_path / "shims" / "python3.13"
    shim.parent.mkdir()
    shim.write_text("#!/bin/sh\necho 'pyenv: python3.13: command not found' >&2\nexit 127\n")
    shim.chmod(0o755)
    wanted = interpreter(tmp_path / "versions" / "3.13.0" / "bin", "3.13.0", "python3.13")
    pyenv = tmp_path / "shims" / "pyenv"
    pyenv.write_text(
        f'#!/bin/sh\n[ "$1 $2" = "prefix 3.13" ] && echo {wanted.parent.parent} || exit 1\n'
    )
    pyenv.chmod(0o755)
    found = find_python(want, f"{shim.parent}:{SYSTEM_PATH}")
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == str(wanted)


@pytest.mark.parametrize(
    "want, told",
    [
        ("/nonexistent/python", "no interpreter at /nonexistent/python: there is no such file"),
        ("3.10", "no Python 3.10: no python3.10 on PATH and no pyenv"),
        ("python3.10-dbg", "no interpreter named python3.10-dbg on PATH"),
        ("ten", "PYTHON=ten is neither a path, a name such as python3.10, nor a version"),
    ],
)
def test_what_is_not_found_is_told_as_it_was_passed(want, told):
    result = make("test", f"PYTHON={want}", PATH=SYSTEM_PATH)
    assert result.returncode != 0
    assert told in result.stderr
    assert f"Python 3.10 to 3.13 needed, none found for PYTHON={want}" in result.stderr
    if want.startswith("/"):
        assert "pass PYTHON=" not in result.stderr  # it was passed


def venv(folder: Path, home: Path, version: str, *stamps: str) -> Path:
    """A venv as the Makefile leaves one: its pyvenv.cfg and its stamps (no interpreter)."""
    (folder / "bin").mkdir(parents=True)
    (folder / "pyvenv.cfg").write_text(
        f"home = {home}\ninclude-system-site-packages = false\nversion = {version}\n"
    )
    for stamp in stamps:
        (folder / stamp).touch()
    return folder


@pytest.mark.parametrize("made_by", ["3.11.7", "3.11.2"])
def test_a_venv_made_by_another_interpreter_is_made_anew(tmp_path, made_by):
    python = interpreter(tmp_path / "pyenv", "3.11.7")
    # The venv of 3.11.2 was made by another interpreter, in another folder.
    home = python.parent if made_by == "3.11.7" else tmp_path / "usr"
    folder = venv(tmp_path / ".venv-3.11", home, made_by, ".created")
    result = make("install", f"PYTHON={python}", f"VENV={folder}")
    assert result.returncode == 0, result.stderr
    remade = f"removing {folder} and "
    if made_by == "3.11.7":
        assert remade not in result.stdout
        assert "making the virtual environment" not in result.stdout
    else:
        assert remade in result.stdout
        assert f"made by another interpreter (home={home} version=3.11.2)" in result.stdout
        assert f"making the virtual environment {folder} with Python 3.11.7" in result.stdout


def test_build_tools_removed_from_a_venv_are_installed_again(tmp_path):
    python = interpreter(tmp_path / "python", "3.11.7")
    folder = venv(tmp_path / ".venv-3.11", python.parent, "3.11.7", ".created", ".build-tools")
    (folder / "bin" / "ninja").touch()
    (folder / "lib" / "python3.11" / "site-packages" / "scikit_build_core").mkdir(parents=True)
    result = make("install", f"PYTHON={python}", f"VENV={folder}")
    assert result.returncode == 0, result.stderr
    assert "making the virtual environment" not in result.stdout
    assert "pinned in requirements-build.txt), again: cmake went missing from it" in result.stdout
    (folder / "bin" / "cmake").touch()
    result = make("install", f"PYTHON={python}", f"VENV={folder}")
    assert "installing the build tools" not in result.stdout


def compiler(folder: Path, name: str) -> Path:
    folder.mkdir(exist_ok=True)
    path = folder / name
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return path


@pytest.mark.parametrize(
    "cxx, configured_anew",
    [("clang++", True), ("g++", False), (None, False), ("ccache g++", False)],
)
def test_a_build_tree_of_another_compiler_is_configured_anew(tmp_path, cxx, configured_anew):
    bin = tmp_path / "bin"
    gxx = compiler(bin, "g++")
    compiler(bin, "clang++")
    (bin / "c++").symlink_to(gxx)  # as Debian's alternatives have it
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "CMakeCache.txt").write_text(f"CMAKE_CXX_COMPILER:FILEPATH={bin / 'c++'}\n")
    environment = {"PATH": f"{bin}:{SYSTEM_PATH}", **({"CXX": cxx} if cxx else {})}
    result = subprocess.run(
        [str(ROOT / "tools" / "tree-compiler"), str(tree)],
        capture_output=True,
        text=True,
        timeout=60,
        env=environment,
    )
    assert result.returncode == 0, result.stderr
    if configured_anew:
        assert result.stdout == (
            f"it was configured with {bin / 'c++'} ({gxx}), and the compiler is now "
            f"CXX=clang++ ({bin / 'clang++'})\n"
        )
    else:
        assert result.stdout == ""


def test_make_install_rebuilds_a_tree_of_another_compiler():
    # The Makefile's own tree for .venv, up to date after make install: only its cache is read,
    # and a dry run removes nothing.
    if not (ROOT / "build" / "venv" / "CMakeCache.txt").exists():
        pytest.skip("needs the build tree of make install")
    if "building the modules" in make("install").stdout:
        pytest.skip("the build tree of make install is not up to date")
    result = make("install", CXX="/bin/true")
    assert result.returncode == 0, result.stderr
    assert "tools/tree-compiler build/venv" in result.stdout
    assert "building the modules in build/venv" in result.stdout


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


GLIBC_ONLY = """\
velnor_native_services-0.1.0-cp310-cp310-linux_x86_64.whl is
consistent with the following platform tag: "manylinux_2_17_x86_64".

The wheel references external versioned symbols in these
system-provided shared libraries: libc.so.6 with versions
{'GLIBC_2.14', 'GLIBC_2.2.5'}, libpthread.so.0 with
versions {'GLIBC_2.2.5'}, libm.so.6 with versions {'GLIBC_2.2.5'}
"""
TOO_NEW = GLIBC_ONLY.replace('"manylinux_2_17_x86_64"', '"manylinux_2_34_x86_64"')
GRAFTED = (
    GLIBC_ONLY
    + """
The following external shared libraries are required by the wheel:
{
    "libstdc++.so.6": "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"
}
"""
)
FOREIGN = GLIBC_ONLY.replace("libm.so.6", "libz.so.1")
UNWINDER = GLIBC_ONLY.replace(
    "libm.so.6 with versions {'GLIBC_2.2.5'}",
    "libm.so.6 with versions {'GLIBC_2.2.5'}, libgcc_s.so.1 with versions {'GCC_3.0', 'GCC_3.3'}",
)


@pytest.mark.parametrize(
    "report, told",
    [
        (GLIBC_ONLY, "needs only libc.so.6 libm.so.6 libpthread.so.0"),
        (UNWINDER, "needs only libc.so.6 libgcc_s.so.1 libm.so.6 libpthread.so.0"),
        (TOO_NEW, "not consistent with manylinux_2_17_x86_64"),
        (GRAFTED, "it needs shared libraries beside glibc's and libgcc_s"),
        (FOREIGN, "it needs libz.so.1, which is neither glibc's nor libgcc_s"),
    ],
)
def test_audit_wheel_passes_only_a_manylinux_2_17_wheel_of_glibc_and_libgcc_s(
    tmp_path, report, told
):
    # auditwheel answers with the report given; wheel retags as `wheel tags` does.
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "report").write_text(report)
    (tools / "auditwheel").write_text(f"#!/bin/sh\ncat {tools / 'report'}\n")
    (tools / "wheel").write_text(
        "#!/bin/sh\nfor built; do :; done\n"
        'new=$(basename "$built" | sed s/linux_x86_64/manylinux_2_17_x86_64/)\n'
        'mv "$built" "$(dirname "$built")/$new" && echo "$new"\n'
    )
    for tool in ("auditwheel", "wheel"):
        (tools / tool).chmod(0o755)
    built = tmp_path / "velnor_native_services-0.1.0-cp310-cp310-linux_x86_64.whl"
    built.write_bytes(b"wheel")
    dist = tmp_path / "dist"
    dist.mkdir()
    result = subprocess.run(
        [str(ROOT / "tools" / "audit-wheel"), str(tools), str(built), str(dist)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    shipped = [path.name for path in dist.iterdir()]
    if told.startswith("needs only"):
        assert result.returncode == 0, result.stderr
        assert shipped == ["velnor_native_services-0.1.0-cp310-cp310-manylinux_2_17_x86_64.whl"]
        assert f"manylinux_2_17_x86_64, {told}\n" in result.stdout
    else:
        assert result.returncode == 1
        assert shipped == []
        assert report.strip() in result.stderr  # auditwheel's own words
        assert f"{built.name}: {told}" in result.stderr
