"""What a package index shows of the installed distribution (its metadata, built from
pyproject.toml) against what is built and tested, and the build's refusal of an interpreter
outside those."""

import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

ROOT = Path(__file__).resolve().parent.parent
DISTRIBUTION = "velnor-native-services"
# The interpreters the Makefile builds and tests, wheels included.
SUPPORTED = re.search(r"^SUPPORTED := (.*)$", (ROOT / "Makefile").read_text(), re.MULTILINE)


@pytest.fixture(scope="module")
def metadata():
    return importlib.metadata.metadata(DISTRIBUTION)


def supported() -> list[str]:
    assert SUPPORTED
    return SUPPORTED.group(1).split()


def test_requires_python_admits_exactly_the_interpreters_built_and_tested(metadata):
    specifier = SpecifierSet(metadata["Requires-Python"])
    for minor in range(6, 16):
        version = f"3.{minor}"
        assert (f"{version}.0" in specifier) == (version in supported()), version
        assert (f"{version}.99" in specifier) == (version in supported()), version


def test_classifiers_name_the_interpreters_and_the_system(metadata):
    classifiers = metadata.get_all("Classifier") or []
    versions = [c.rsplit(" :: ", 1)[1] for c in classifiers if re.fullmatch(r".* :: 3\.\d+", c)]
    assert versions == supported()
    for classifier in [
        "Operating System :: POSIX :: Linux",
        "Programming Language :: Python :: Implementation :: CPython",
        "Programming Language :: C++",
    ]:
        assert classifier in classifiers


def test_the_readme_is_the_long_description(metadata):
    assert 0 < len(metadata.get("Summary", "")) < 120
    assert metadata.get("Description-Content-Type") == "text/markdown"
    assert metadata.get_payload().strip() == (ROOT / "README.md").read_text().strip()


def test_the_version_is_the_one_of_pyproject(metadata):
    declared = re.search(r'^version = "(.*)"$', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared and metadata["Version"] == declared.group(1)


def test_a_build_for_an_unsupported_interpreter_stops_at_once(tmp_path):
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("needs cmake (the build tools)")
    found = subprocess.run(
        [str(ROOT / "tools" / "find-python"), "3.9"], capture_output=True, text=True
    )
    if found.returncode != 0:
        pytest.skip("needs a Python 3.9 to build for")
    python = found.stdout.strip()
    # The sanitizer run's preloads have no business in CMake and the compiler it tries.
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path), f"-DPython_EXECUTABLE={python}"],
        capture_output=True,
        text=True,
        timeout=300,
        env=environment,
    )
    assert result.returncode != 0
    version = subprocess.run(
        [python, "-c", "import platform; print(platform.python_version())"],
        capture_output=True,
        text=True,
    ).stdout.strip()
    message = " ".join(result.stderr.split())  # as CMake wraps it
    assert f"builds for CPython 3.10 to 3.13, not for {version} ({python})" in message
    assert "Development" not in result.stderr  # stopped before looking for the headers
