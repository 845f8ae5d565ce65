"""The module loader: one initialisation per process, one interpreter, one exported symbol."""

import importlib
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

STANDIN = Path(__file__).resolve().parent.parent / "standin"
ACTIONS = "velnor.cloud.services.actions"
MODULES = {
    "corlap": "velnor.services.corlap",
    "mirrow": "velnor.mixins.mirrow",
    **{
        name: f"{ACTIONS}.{name}"
        for name in ["stavel", "pellum", "quorra", "vintor", "brakke", "tolmet"]
    },
}
# A framework module each one imports at load, to make that import fail.
NEEDS = {
    "corlap": "velnor.errors",
    "mirrow": "velnor.migration.utils",
    "stavel": "velnor.errors",
    **{name: f"{ACTIONS}.base" for name in ["pellum", "quorra", "vintor", "brakke", "tolmet"]},
}


def run(script: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [
            sys.executable,
            "-c",
            f"import sys; sys.path.insert(0, {str(STANDIN)!r})\n" + textwrap.dedent(script),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize("name, path", MODULES.items())
def test_reimport_after_removal_gives_the_same_module(name, path):
    result = run(
        f"""
        import importlib, sys
        first = importlib.import_module({path!r})
        del sys.modules[{path!r}]
        second = importlib.import_module({path!r})
        print(first is second)
        """
    )
    assert result.stdout.strip() == "True", result.stderr


@pytest.mark.parametrize("name, path", MODULES.items())
def test_exec_of_another_module_object_is_refused_and_exec_again_does_nothing(name, path):
    result = run(
        f"""
        import ctypes, importlib, types
        module = importlib.import_module({path!r})
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(module)
        before = dict(vars(module))
        print(api.PyModule_ExecDef(module, definition))
        print(all(vars(module)[k] is v for k, v in before.items()))
        try:
            api.PyModule_ExecDef(types.ModuleType("other"), definition)
        except RuntimeError as error:
            print(error)
        """
    )
    assert result.stdout.splitlines() == [
        "0",
        "True",
        f"Module '{name}' has already been imported. Re-initialisation is not supported.",
    ], result.stderr


# The subinterpreter module is `_xxsubinterpreters` up to 3.12, which raises a failure of the
# script, and `_interpreters` from 3.13, which hands it back.
if sys.version_info >= (3, 13):
    SECOND_INTERPRETER = """
        import _interpreters as interpreters
        failure = interpreters.run_string(interpreters.create(), SCRIPT)
        print(failure.formatted)
        """
else:
    SECOND_INTERPRETER = """
        import _xxsubinterpreters as interpreters
        try:
            interpreters.run_string(interpreters.create(), SCRIPT)
        except interpreters.RunFailedError as error:
            print(error)
        """


@pytest.mark.parametrize("name, path", MODULES.items())
def test_second_interpreter_is_refused(name, path):
    script = f"import sys; sys.path.insert(0, {str(STANDIN)!r}); import {path}"
    result = run(f"import {path}\nSCRIPT = {script!r}\n" + textwrap.dedent(SECOND_INTERPRETER))
    output = result.stdout.strip()
    assert "ImportError" in output, result.stderr
    assert output.endswith(
        ": Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("name, path", MODULES.items())
def test_only_the_init_function_is_exported(name, path):
    module = importlib.import_module(path)
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in symbols.splitlines()] == [f"PyInit_{name}"]


@pytest.mark.parametrize("name, path", MODULES.items())
def test_failed_import_leaves_nothing_behind(name, path):
    result = run(
        f"""
        import importlib, sys
        needed = importlib.import_module({NEEDS[name]!r})
        sys.modules[{NEEDS[name]!r}] = None
        try:
            importlib.import_module({path!r})
        except ImportError as error:
            print("refused")
        sys.modules[{NEEDS[name]!r}] = needed
        print(importlib.import_module({path!r}).__name__)
        """
    )
    assert result.stdout.splitlines() == ["refused", path], result.stderr
