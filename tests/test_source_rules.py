"""The rules of src/runtime/ref.hpp and src/runtime/error.hpp that a reading of the sources can
check."""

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

# A `catch (...)` handler, or a generator body's (its promise's unhandled_exception), and one that
# first lets an ending thread's forced unwind go on.
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{|\bunhandled_exception\(\)\s*\{")
PASSED_ON = re.compile(
    r"(?:" + CATCH_ALL.pattern + r")\s*if\s*\(\s*caught_thread_exit\(\)\s*\)\s*throw;"
)
# The definition of a noexcept function or lambda, up to its body's opening brace.
NOEXCEPT_DEFINITION = re.compile(r"\)\s*(?:const\s*)?noexcept\s*(?::[^;{]*)?\{")
DESTRUCTOR_DEFINITION = re.compile(r"~\w+\(\)[^;{]*\{")
C_API_CALL = re.compile(r"\b_?Py[A-Za-z_]\w*(?=\s*\()")
# Calls that run no Python code and never release the GIL: checks, field reads, increfs.
RUNS_NO_CODE = re.compile(
    r"Py_(?:TYPE|IS_TYPE|X?INCREF|X?NewRef)|Py\w+_Check(?:Exact)?|Py(?:Tuple|List)_GET_(?:ITEM|SIZE)"
    r"|PyType_IsSubtype|PyUnicode_(?:Compare|AsUTF8)|PyGC_(?:Enable|Disable)|PyMem_Free"
    r"|PyErr_Occurred|PyThreadState_Get(?:Unchecked)?|_PyThreadState_UncheckedGet"
    r"|PyGILState_GetThisThreadState"
)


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


STRING_OR_COMMENT = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*')


def code_of(path: Path) -> str:
    """The source without its line comments (lines kept, so line numbers hold)."""
    text = path.read_text()
    return STRING_OR_COMMENT.sub(lambda m: m.group(0) if m.group(0)[0] == '"' else "", text)


def body_at(text: str, brace: int) -> str:
    depth = 0
    for at in range(brace, len(text)):
        depth += {"{": 1, "}": -1}.get(text[at], 0)
        if depth == 0:
            return text[brace : at + 1]
    return text[brace:]


def line_of(text: str, at: int) -> int:
    return text.count("\n", 0, at) + 1


def catch_alls_that_keep_a_thread_exit(text: str) -> list[int]:
    return [
        line_of(text, m.start())
        for m in CATCH_ALL.finditer(text)
        if not PASSED_ON.match(text, m.start())
    ]


def noexcept_frames_that_stop_a_thread_exit(text: str) -> list[int]:
    """noexcept functions that call into the interpreter (Python code may run there and release
    the GIL) or pass a thread's exit on: an unwind through them ends the process."""
    found = []
    for match in NOEXCEPT_DEFINITION.finditer(text):
        body = body_at(text, match.end() - 1)
        runs_code = any(not RUNS_NO_CODE.fullmatch(call) for call in C_API_CALL.findall(body))
        if runs_code or "caught_thread_exit" in body or "set_error_from_current_exception" in body:
            found.append(line_of(text, match.start()))
    return found


def destructors_that_need_no_thread_state(text: str) -> list[int]:
    """Destructors that call the C API without asking first whether the thread may."""
    found = []
    for match in DESTRUCTOR_DEFINITION.finditer(text):
        body = body_at(text, match.end() - 1)
        if C_API_CALL.search(body) and "holds_thread_state()" not in body:
            found.append(line_of(text, match.start()))
    return found


@pytest.mark.parametrize(
    "finder",
    [
        catch_alls_that_keep_a_thread_exit,
        noexcept_frames_that_stop_a_thread_exit,
        destructors_that_need_no_thread_state,
    ],
)
def test_an_ending_thread_is_unwound_through_every_frame(finder):
    found = [f"{p.relative_to(SRC)}:{line}" for p in SOURCES for line in finder(code_of(p))]
    assert found == []


def test_the_checks_see_what_they_forbid(tmp_path):
    sample = "void f() {\n    static PyObject* cached = make();\n    PyDict_GetItem(d, k);\n    _PyType_Lookup(t, n);\n}\n"
    assert LAZY_STATIC.search(sample) and BORROWING.search(sample) and PRIVATE.search(sample)
    unwinding = (
        "int f() noexcept {\n    return PyObject_IsTrue(x);\n}\n"
        "int g() noexcept { return Py_TYPE(x) == t; }\n"
        "Guard::~Guard() { Py_DECREF(x); }\n"
        "void h() {\n    try { f(); } catch (...) {\n        if (caught_thread_exit()) throw;\n    }\n"
        "    try { f(); } catch (...) {}\n}\n"
        "void Promise::unhandled_exception() { set_error_from_current_exception(); }\n"
    )
    assert noexcept_frames_that_stop_a_thread_exit(unwinding) == [1]
    assert destructors_that_need_no_thread_state(unwinding) == [5]
    assert catch_alls_that_keep_a_thread_exit(unwinding) == [10, 12]
