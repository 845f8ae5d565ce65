"""The rules of src/runtime/ref.hpp that a reading of the sources can check."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp"})

# An indented `static` variable of a Python object type with an initialiser: a lazy static.
LAZY_STATIC = re.compile(
    r"^\s+static\s+(?:const\s+)?(?:PyObject\s*\*|(?:rt::)?Ref)\s*(?:const\s+)?\w+\s*[={]", re.M
)
# Lookups of the C API that hand out a borrowed reference.
BORROWING = re.compile(
    r"\b(PyDict_GetItem(?:WithError|String)?|PyWeakref_GetObject|PyList_GetItem)\s*\("
)
PRIVATE = re.compile(r"\b_Py[A-Za-z]\w*\s*\(")


def where(pattern: re.Pattern, allowed: set[str]) -> list[str]:
    found = []
    for path in SOURCES:
        name = str(path.relative_to(SRC))
        if name in allowed:
            continue
        text = path.read_text()
        for match in pattern.finditer(text):
            found.append(
                f"{name}:{text.count(chr(10), 0, match.start()) + 1}: {match.group(0).strip()}"
            )
    return found


@pytest.mark.parametrize(
    ("pattern", "allowed"),
    [
        (LAZY_STATIC, set()),
        (BORROWING, {"runtime/objects.hpp"}),
        (PRIVATE, {"runtime/host.cpp"}),
    ],
    ids=[
        "no lazy statics of Python objects",
        "borrowing lookups wrapped once",
        "internals in host.cpp",
    ],
)
def test_rule_holds_across_the_tree(pattern, allowed):
    assert where(pattern, allowed) == []


def test_the_checks_see_what_they_forbid(tmp_path):
    sample = "void f() {\n    static PyObject* cached = make();\n    PyDict_GetItem(d, k);\n    _PyType_Lookup(t, n);\n}\n"
    assert LAZY_STATIC.search(sample) and BORROWING.search(sample) and PRIVATE.search(sample)
