"""The modules under test are the installed ones: each compiled module is a file of the installed
distribution, in the running venv's site-packages, and the source tree is not on the path. Under
make test-wheels (VELNOR_EXPECT_TAG set) they are those of the wheel with that tag, in a venv
without build tools."""

import importlib
import importlib.metadata
import importlib.util
import os
import platform
import re
import site
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ACTIONS = ["stavel", "pellum", "quorra", "vintor", "brakke", "tolmet"]
MODULES = ["velnor.services.corlap", "velnor.mixins.mirrow"] + [
    f"velnor.cloud.services.actions.{action}" for action in ACTIONS
]
DISTRIBUTION = "velnor-native-services"
EXPECTED_TAG = os.environ.get("VELNOR_EXPECT_TAG")


@pytest.fixture(scope="module")
def installed() -> set[Path]:
    files = importlib.metadata.distribution(DISTRIBUTION).files or []
    return {Path(file.locate()).resolve() for file in files}


@pytest.mark.parametrize("name", MODULES)
def test_each_module_is_a_file_of_the_installed_distribution(name: str, installed: set[Path]):
    path = Path(importlib.import_module(name).__file__ or "").resolve()
    packages = [Path(folder).resolve() for folder in site.getsitepackages()]
    assert any(path.is_relative_to(folder) for folder in packages), path
    assert path.is_relative_to(Path(sys.prefix).resolve()), (path, sys.prefix)
    assert path in installed, f"{path} is not in the RECORD of {DISTRIBUTION}"


def test_no_other_entry_of_the_path_holds_compiled_modules():
    # The stand-ins' velnor is on the path too, in Python; a build tree's or the source tree's
    # would shadow or mix with the installed one.
    packages = {Path(folder).resolve() for folder in site.getsitepackages()}
    on_path = [Path(entry or os.getcwd()).resolve() for entry in sys.path]
    assert ROOT / "src" not in on_path
    if EXPECTED_TAG is not None:  # run by the venv's pytest, not from the checkout
        assert ROOT not in on_path
    for entry in on_path:
        if entry not in packages and (entry / "velnor").is_dir():
            assert not list((entry / "velnor").rglob("*.so")), entry


@pytest.mark.skipif(EXPECTED_TAG is None, reason="make test-wheels sets VELNOR_EXPECT_TAG")
def test_the_wheel_under_test_is_installed_alone():
    wheel = importlib.metadata.distribution(DISTRIBUTION).read_text("WHEEL") or ""
    assert f"Tag: {EXPECTED_TAG}" in wheel.splitlines(), wheel
    for tool in ("scikit_build_core", "cmake", "ninja"):
        assert importlib.util.find_spec(tool) is None, f"{tool} is installed beside the wheel"


@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads x86-64 code")
def test_the_walk_asks_for_memory_ahead():
    # The compiler takes a function made only of reads and prefetches for one without effect
    # and drops its calls: the walk's prefetches can vanish from a build without a trace.
    corlap = importlib.import_module("velnor.services.corlap")
    code = subprocess.run(
        ["objdump", "-d", corlap.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert re.search(r"\bprefetcht0\b", code), "no prefetch in the built walk"
