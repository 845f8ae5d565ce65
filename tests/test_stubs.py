"""The typed stub beside each installed module: the runtime's signatures, and usable by mypy."""

import ast
import importlib
import inspect
import os
import subprocess
import sys
from pathlib import Path
from types import FunctionType, ModuleType
from typing import Any

import pytest

TESTS = Path(__file__).resolve().parent
STANDIN = TESTS.parent / "standin"
MODULES = [
    "velnor.services.corlap",
    "velnor.mixins.mirrow",
    "velnor.cloud.services.actions.stavel",
    "velnor.cloud.services.actions.pellum",
    "velnor.cloud.services.actions.quorra",
    "velnor.cloud.services.actions.vintor",
    "velnor.cloud.services.actions.brakke",
    "velnor.cloud.services.actions.tolmet",
]

REQUIRED = "<required>"
# A parameter as (name, kind, default, annotation text); the return annotation as a text.
Parameter = tuple[str, str, str, str | None]


def stub_of(module: ModuleType) -> ast.Module:
    path = Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    return ast.parse(path.read_text(), str(path))


def text(annotation: ast.expr | None) -> str | None:
    return None if annotation is None else ast.unparse(annotation)


def stub_signature(function: ast.FunctionDef) -> tuple[list[Parameter], str | None]:
    arguments = function.args
    positional = [(a, "POSITIONAL_ONLY") for a in arguments.posonlyargs]
    positional += [(a, "POSITIONAL_OR_KEYWORD") for a in arguments.args]
    defaults = [REQUIRED] * (len(positional) - len(arguments.defaults))
    defaults += [repr(ast.literal_eval(d)) for d in arguments.defaults]
    parameters = [
        (a.arg, kind, d, text(a.annotation))
        for (a, kind), d in zip(positional, defaults, strict=True)
    ]
    if arguments.vararg:
        parameters.append(
            (arguments.vararg.arg, "VAR_POSITIONAL", REQUIRED, text(arguments.vararg.annotation))
        )
    for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults, strict=True):
        default = REQUIRED if d is None else repr(ast.literal_eval(d))
        parameters.append((a.arg, "KEYWORD_ONLY", default, text(a.annotation)))
    if arguments.kwarg:
        parameters.append(
            (arguments.kwarg.arg, "VAR_KEYWORD", REQUIRED, text(arguments.kwarg.annotation))
        )
    return parameters, text(function.returns)


def runtime_signature(function: Any) -> tuple[list[Parameter], str | None]:
    signature = inspect.signature(function)
    empty = inspect.Parameter.empty
    parameters = [
        (
            p.name,
            p.kind.name,
            REQUIRED if p.default is empty else repr(p.default),
            None if p.annotation is empty else p.annotation,
        )
        for p in signature.parameters.values()
    ]
    returns = signature.return_annotation
    return parameters, None if returns is inspect.Signature.empty else returns


def stub_kind(function: ast.FunctionDef) -> str:
    names = [text(d) for d in function.decorator_list]
    return next((n for n in names if n in ("classmethod", "staticmethod")), "method")


def runtime_kind(member: Any) -> str:
    return type(member).__name__ if isinstance(member, (classmethod, staticmethod)) else "method"


def defined_functions(body: list[ast.stmt]) -> list[ast.FunctionDef]:
    return [node for node in body if isinstance(node, ast.FunctionDef)]


def is_operation(value: Any) -> bool:
    """A function object of the modules (each module has its own copy of the type)."""
    function = getattr(value, "__func__", value)
    return type(function).__name__ == "function" and type(function) is not FunctionType


@pytest.mark.parametrize("name", MODULES)
def test_stub_declares_what_the_module_defines(name: str) -> None:
    module = importlib.import_module(name)
    stub = stub_of(module)

    def own(value: Any) -> bool:
        return (isinstance(value, type) or is_operation(value)) and value.__module__ == name

    runtime_top = [
        (k, "class" if isinstance(v, type) else "def") for k, v in vars(module).items() if own(v)
    ]
    stub_top = [
        (node.name, "class" if isinstance(node, ast.ClassDef) else "def")
        for node in stub.body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef))
    ]
    assert stub_top == runtime_top

    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            assert stub_signature(node) == runtime_signature(getattr(module, node.name)), node.name
        elif isinstance(node, ast.AnnAssign):
            assert hasattr(module, text(node.target))
    for node in (n for n in stub.body if isinstance(n, ast.ClassDef)):
        cls = getattr(module, node.name)
        assert [text(b) for b in node.bases] == [
            b.__name__ for b in cls.__bases__ if b is not object
        ]
        metaclass = [text(k.value) for k in node.keywords if k.arg == "metaclass"]
        assert metaclass == ([] if type(cls) is type else [type(cls).__name__])
        members = {key: value for key, value in vars(cls).items() if is_operation(value)}
        methods = defined_functions(node.body)
        assert [(m.name, stub_kind(m)) for m in methods] == [
            (key, runtime_kind(value)) for key, value in members.items()
        ]
        for method in methods:
            function = getattr(members[method.name], "__func__", members[method.name])
            assert stub_signature(method) == runtime_signature(function), (
                f"{node.name}.{method.name}"
            )


def test_usage_type_checks_against_the_installed_stubs(tmp_path: Path) -> None:
    # Stubs are read from the installed modules' folder (which holds no py.typed marker: the
    # folders are namespace packages shared with the framework), and errors in them are shown.
    stubbed = ",".join(MODULES)
    config = tmp_path / "mypy.ini"
    config.write_text(
        f"[mypy]\n"
        f"python_version = 3.10\n"
        f"mypy_path = {STANDIN}\n"
        f"cache_dir = {tmp_path / 'cache'}\n"
        f"follow_imports = silent\n"
        f"follow_untyped_imports = True\n"
        f"no_silence_site_packages = True\n"
        f"warn_unused_ignores = True\n"
        f"\n[mypy-{stubbed}]\n"
        f"follow_imports = normal\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), str(TESTS / "stub_usage.py")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubtest_finds_the_stubs_complete(tmp_path: Path) -> None:
    # mypy's own comparison of each stub with its runtime module: every public name, kind and
    # signature. The framework's packages are untyped, hence follow_untyped_imports.
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\nfollow_untyped_imports = True\ncache_dir = {tmp_path / 'cache'}\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config), *MODULES],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONPATH": str(STANDIN)},
    )
    assert result.returncode == 0, result.stdout + result.stderr
