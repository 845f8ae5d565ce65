"""The README's recipes, run as the README writes them: the usage example and the type checking
of code that uses the installed modules (with the stand-ins as the framework); the traceback
entry it shows, which must be the one a failure gets; the benchmark names it gives, which must be
those `bench/run.py --only` takes; and the Makefile's targets."""

import ast
import os
import re
import shlex
import shutil
import subprocess
import sys
import traceback
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STANDIN = ROOT / "standin"
README = (ROOT / "README.md").read_text()


def blocks(language: str) -> list[str]:
    return re.findall(rf"^```{language}\n(.*?)^```$", README, re.DOTALL | re.MULTILINE)


def block_containing(language: str, text: str) -> str:
    found = [block for block in blocks(language) if text in block]
    assert len(found) == 1, f"README: expected one {language} block with {text!r}"
    return found[0]


def test_usage_example_prints_what_it_says() -> None:
    example = block_containing("python", "# prints: ")
    expected = example.split("# prints: ", 1)[1].strip()
    result = subprocess.run(
        [sys.executable, "-c", example],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_the_traceback_entry_shown_is_the_one_a_failure_gets(service) -> None:
    service._transactions["broken"] = None  # not callable: the operation itself fails
    with pytest.raises(TypeError) as raised:
        service.execute_transaction("broken", {})
    entry = traceback.extract_tb(raised.value.__traceback__)[-1]
    assert f'`File "{entry.filename}", line {entry.lineno}, in {entry.name}`' in README


# Code a framework developer writes against the modules, with one misuse on a known line: a text
# where `is_transaction` takes a node. Type-checked, it must give that one error and nothing else.
APP = """\
import ast

from velnor.cloud.services.actions.quorra import QuorraAction
from velnor.services.corlap import is_transaction


def marked(tree: ast.Module) -> list[ast.AST]:
    return [node for node in ast.walk(tree) if is_transaction(node)]


def add_secret(action: QuorraAction) -> bool:
    return action.action("API_KEY", "s3cret", application_uuid="u-1")


is_transaction("def f(): pass")
"""
MISUSE_LINE = APP.splitlines().index('is_transaction("def f(): pass")') + 1


@pytest.fixture
def project(tmp_path: Path) -> Path:
    (tmp_path / "app.py").write_text(APP)
    return tmp_path


def run_mypy(project: Path, config: str) -> str:
    # The config is named, as mypy would find it in the project, so that none met on the way up
    # from the project (a stray /tmp/mypy.ini, say) takes its place; "" names none. The framework
    # is importable as an installed one would be: the stand-ins on mypy's path.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", f"--config-file={config}", "app.py"],
        cwd=project,
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "MYPYPATH": str(STANDIN)},
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return result.stdout


def test_plain_mypy_sees_the_modules_as_untyped(project: Path) -> None:
    output = run_mypy(project, "")
    assert "[import-untyped]" in output
    assert "[arg-type]" not in output


@pytest.mark.parametrize(
    "config, language, marker",
    [("mypy.ini", "ini", "[mypy-velnor.*]"), ("pyproject.toml", "toml", "[[tool.mypy.overrides]]")],
)
def test_mypy_recipe_reads_the_stubs(
    project: Path, config: str, language: str, marker: str
) -> None:
    (project / config).write_text(block_containing(language, marker))
    output = run_mypy(project, config)
    errors = [line for line in output.splitlines() if ": error: " in line]
    assert len(errors) == 1, output
    assert errors[0].startswith(f"app.py:{MISUSE_LINE}: error: ")
    assert '"is_transaction"' in errors[0] and errors[0].endswith("[arg-type]")


@pytest.mark.skipif(shutil.which("node") is None, reason="pyright runs on Node.js, not on PATH")
def test_pyright_command_reads_the_stubs(project: Path) -> None:
    command = shlex.split(block_containing("sh", "pyright ").strip())
    assert command[0] == "pyright" and "/path/to/venv/bin/python" in command
    command = [sys.executable, "-m", "pyright"] + [
        sys.executable if word == "/path/to/venv/bin/python" else word for word in command[1:]
    ]
    # An empty config of the project's own, so that none found above the project applies.
    (project / "pyrightconfig.json").write_text("{}\n")
    # pyright takes the import paths from the interpreter, so the stand-ins go on PYTHONPATH.
    result = subprocess.run(
        command,
        cwd=project,
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONPATH": str(STANDIN)},
    )
    # An error is a line "path:line:column - error: ..." and may go on over the lines after it.
    errors = [line.strip() for line in result.stdout.splitlines() if " - error: " in line]
    assert len(errors) == 1, result.stdout + result.stderr
    assert f"app.py:{MISUSE_LINE}:" in errors[0] and '"is_transaction"' in errors[0]
    assert "(reportArgumentType)" in result.stdout


def benchmark_names() -> list[str]:
    """The keys of bench/run.py's BENCHMARKS, which --only chooses from (read, not imported)."""
    tree = ast.parse((ROOT / "bench" / "run.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.target) == "BENCHMARKS":
            assert isinstance(node.value, ast.Dict)
            return [ast.literal_eval(key) for key in node.value.keys if key is not None]
    raise AssertionError("bench/run.py defines no BENCHMARKS")


def test_readme_gives_the_benchmark_names_that_only_takes() -> None:
    names = benchmark_names()
    section = README.split("## Benchmarks", 1)[1].split("\n## ", 1)[0]
    # The figure table's --only column, and the list beside the --only example.
    column = re.findall(r"^\| `\w+` \| `(\w+)` \|", section, re.MULTILINE)
    listed = re.search(r"--only \w+\" *# one: ([\w, ]+)$", section, re.MULTILINE)
    assert column and listed
    assert sorted(set(column)) == sorted(names)
    assert listed.group(1).split(", ") == names


def test_readme_shows_every_target_of_the_makefile() -> None:
    # The targets a user runs are those of the Makefile's first .PHONY line; `all` is `test`.
    makefile = (ROOT / "Makefile").read_text()
    phony = re.search(r"^\.PHONY: (.*)$", makefile, re.MULTILINE)
    assert phony
    targets = [target for target in phony.group(1).split() if target != "all"]
    shown = re.findall(r"^make ([\w-]+)", "".join(blocks("sh")), re.MULTILINE)
    assert sorted(set(shown)) == sorted(targets)
