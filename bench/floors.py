"""The host work that an operation cannot avoid, done by hand: the floor of its speed."""

import ast
import base64
import shutil
import tempfile
from pathlib import Path


def read_and_parse(directory: Path) -> None:
    """Lists the tree under `directory`, reads every ".py" file in it and parses it."""
    for entry in directory.iterdir():
        if entry.is_dir():
            read_and_parse(entry)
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
