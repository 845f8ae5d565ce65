"""The host work that an operation cannot avoid, done by hand: the floor of its speed."""

import ast
import base64
import gc
import shutil
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path


@contextmanager
def collector_held_back() -> Iterator[None]:
    """Holds the cyclic collector back, as the modules do while they build and read a syntax tree
    (a tree holds no cycles, so a collection meanwhile frees nothing), and gives it back as it
    was."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def read_and_parse(directory: Path) -> None:
    """Lists the tree under `directory`, reads every ".py" file in it and parses it, the
    collector held back throughout: the least work any discovery of the tree could do."""
    with collector_held_back():
        _read_and_parse(directory)


def _read_and_parse(directory: Path) -> None:
    for entry in directory.iterdir():
        if entry.is_dir():
            _read_and_parse(entry)
        elif entry.suffix == ".py":
            ast.parse(entry.read_text())


def pack_and_encode() -> str:
    """Stages "src" and "requirements.txt" of the working directory in a temporary directory,
    archives them as ZIP and gives the archive's Base64 text."""
    with tempfile.TemporaryDirectory() as temporary_directory:
        folder = Path(temporary_directory)
        staging_root = folder / "root"
        shutil.copytree("src", staging_root / "app" / "src")
        shutil.copy("requirements.txt", staging_root / "app" / "requirements.txt")
        archive = shutil.make_archive(str(folder / "app"), "zip", staging_root)
        with open(archive, "rb") as file:
            return base64.b64encode(file.read()).decode("utf-8")
