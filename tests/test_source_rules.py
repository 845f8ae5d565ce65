"""The rules of src/runtime/ref.hpp and src/runtime/error.hpp that a reading of the sources, or
the compiler, can check."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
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
# The interpreter's private fields and headers: a frame's own storage and fields, the thread's
# exception slot and trace functions, a function's builtins, the version tags, the unstable API,
# and the core headers with the switch that opens them.
PRIVATE_FIELD = re.compile(
    r"(?:->|\.)\s*(?:f_frame|f_lasti|f_back|f_lineno|f_code|f_localsplus|f_valuestack|f_stackdepth"
    r"|localsplus|stacktop|co_nlocalsplus|exc_info|exc_value|exc_type|exc_traceback|func_builtins"
    r"|tp_version_tag|ma_version_tag|c_tracefunc|c_profilefunc|generations)\b"
    r"|\b(?:PyUnstable_\w+|_PyRuntime|_PyInterpreterFrame|_PyErr_StackItem|FRAME_OWNED_BY_\w+)\b"
)
PRIVATE_HEADER = re.compile(
    r"^[ \t]*#[ \t]*(?:include[ \t]*[<\"]internal/|define[ \t]+Py_BUILD_CORE)", re.M
)

# A `catch (...)` handler, or a generator body's (its promise's unhandled_exception), and one that
# first lets an ending thread's forced unwind go on.
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{|\bunhandled_exception\(\)\s*\{")
PASSED_ON = re.compile(r"(?:" + CATCH_ALL.pattern + r")\s*pass_thread_exit\(\);")
# The definition of a noexcept function or lambda, up to its body's opening brace.
NOEXCEPT_DEFINITION = re.compile(r"\)\s*(?:const\s*)?noexcept\s*(?::[^;{]*)?\{")
DESTRUCTOR_DEFINITION = re.compile(r"~\w+\(\)[^;{]*\{")
C_API_CALL = re.compile(r"\b_?Py[A-Za-z_]\w*(?=\s*\()")
# Calls that run no Python code and never release the GIL: checks, field reads, increfs, the
# collector's visits, the bool singletons.
RUNS_NO_CODE = re.compile(
    r"Py_(?:TYPE|IS_TYPE|X?INCREF|X?NewRef|VISIT)|Py\w+_Check(?:Exact)?|Py(?:Tuple|List)_GET_(?:ITEM|SIZE)"
    r"|PyType_IsSubtype|PyUnicode_(?:Compare|AsUTF8|CHECK_INTERNED)|PyMem_Free|PyBool_FromLong"
    r"|PyErr_Occurred|PyThreadState_Get(?:Unchecked)?|_PyThreadState_UncheckedGet"
    r"|PyGILState_GetThisThreadState|PyInterpreterState_Main|PyModule_GetDict|PyDict_(?:Next|GET_SIZE)"
    r"|PyType_IS_GC|PyObject_GC_(?:IsTracked|Track)|PyFunction_GET_\w+"
    r"|_PyObject_(?:ManagedDictPointer|InlineValues)|_Py_LeaveRecursiveCall(?:Tstate)?"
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


# ---------------------------------------------------------------------------------------------
# The runtime's layers: a file and its header are one unit, and no two units include each other,
# however far round

RUNTIME_INCLUDE = re.compile(r'^#include "runtime/(\w+)\.hpp"', re.M)


def runtime_units(root: Path = SRC / "runtime") -> dict[str, set[str]]:
    """Each unit of src/runtime/ (a header and its source) and the units it includes."""
    units: dict[str, set[str]] = {}
    for path in sorted(root.glob("*.[ch]pp")):
        uses = units.setdefault(path.stem, set())
        uses.update(set(RUNTIME_INCLUDE.findall(path.read_text())) - {path.stem})
    return units


def include_cycles(units: dict[str, set[str]]) -> list[list[str]]:
    """The include paths that lead from a unit back to itself."""
    cycles, done = [], set()

    def visit(unit: str, path: list[str]) -> None:
        if unit in path:
            cycles.append(path[path.index(unit) :] + [unit])
            return
        if unit in done:
            return
        for used in sorted(units.get(unit, ())):
            visit(used, path + [unit])
        done.add(unit)

    for unit in units:
        visit(unit, [])
    return cycles


def test_the_runtime_layers_include_one_way():
    assert include_cycles(runtime_units()) == []


def test_the_layer_check_sees_a_cycle(tmp_path):
    (tmp_path / "low.hpp").write_text('#include "runtime/ref.hpp"\n')
    (tmp_path / "low.cpp").write_text('#include "runtime/low.hpp"\n#include "runtime/high.hpp"\n')
    (tmp_path / "high.hpp").write_text('#include "runtime/low.hpp"\n')
    assert include_cycles(runtime_units(tmp_path)) == [["high", "low", "high"]]


def private_internals(text: str, fields: bool = True) -> list[int]:
    """Lines that read a private field of the interpreter's (when `fields`) or open its private
    headers (in code: a comment or a keyword's name may say `exc_info`)."""
    found = (
        [line_of(text, m.start()) for m in PRIVATE_FIELD.finditer(code_of(text))] if fields else []
    )
    return sorted(found + [line_of(text, m.start()) for m in PRIVATE_HEADER.finditer(text)])


def test_private_fields_only_in_host_and_private_headers_only_in_host_cpp():
    # host.hpp inlines the reads that hot loops make; the private headers stay in host.cpp.
    found = [
        f"{p.relative_to(SRC)}:{line}"
        for p in SOURCES
        if str(p.relative_to(SRC)) != "runtime/host.cpp"
        for line in private_internals(
            p.read_text(), fields=str(p.relative_to(SRC)) != "runtime/host.hpp"
        )
    ]
    assert found == []


def test_the_internals_check_sees_what_it_forbids():
    sample = (
        "#define Py_BUILD_CORE 1\n#include <internal/pycore_frame.h>\n"
        "int a = frame->f_lasti;\nauto* s = PyThreadState_Get()->exc_info;\n"
        "PyUnstable_Type_AssignVersionTag(t);\nreturn type->tp_version_tag;\n"
        '// the exc_info slot\ncall(f, kwargs<"exc_info">(x));\n'
    )
    assert private_internals(sample) == [1, 2, 3, 4, 5, 6]


STRING_OR_COMMENT = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*')


def uncommented(path: Path) -> str:
    """The source without its line comments (lines kept, so line numbers hold)."""
    return uncommented_text(path.read_text())


def uncommented_text(text: str) -> str:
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
        if runs_code or "pass_thread_exit" in body or "set_error_from_current_exception" in body:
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


# The functions the interpreter calls through a table: a type's slots, getters and setters,
# methods and a module's slots.
TABLE_ENTRY = re.compile(
    r"reinterpret_cast<void\s*\*>\((\w+)\)"  # PyType_Slot, PyModuleDef_Slot, a cast method
    r'|\{\s*"\w+",\s*(\w+),\s*(\w+),'  # PyGetSetDef (getter, setter), PyMethodDef (function, flags)
)
DEFINITION = r"\b{}\s*\([^;{{)]*\)\s*(noexcept\s*)?\{{"


def table_functions(text: str) -> set[str]:
    names = {name for match in TABLE_ENTRY.finditer(text) for name in match.groups() if name}
    return {name for name in names if not re.match(r"Py|METH_|nullptr$", name)}


def runs_python_code(body: str, quiet: set[str]) -> bool:
    """Whether a body calls into the interpreter beyond what runs no code, or calls a function
    of ours that is not noexcept."""
    for match in CALL.finditer(code_of(body)):
        name = match.group(1)
        if name is None or name in NOT_CALLS | quiet or RUNS_NO_CODE.fullmatch(name):
            continue
        return True
    return False


def table_functions_that_could_be_noexcept(text: str) -> list[str]:
    """A function the interpreter calls through a table is noexcept (no C++ exception can reach
    the interpreter through it) unless it can run Python code, which a forced unwind may cross."""
    text = uncommented_text(text)
    quiet = set(re.findall(r"\b(\w+)\s*\([^;{)]*\)\s*(?:const\s*)?noexcept\b", text))
    quiet |= {"static_cast", "reinterpret_cast", "const_cast", "Py_VISIT", "visit"}
    found = []
    for name in sorted(table_functions(text)):
        definition = re.search(DEFINITION.format(name), text)
        if definition is None or definition.group(1):
            continue
        if not runs_python_code(body_at(text, definition.end() - 1)[1:], quiet):
            found.append(name)
    return found


def test_table_functions_are_noexcept_where_no_python_code_runs():
    found = {}
    for path in SOURCES:
        if names := table_functions_that_could_be_noexcept(path.read_text()):
            found[str(path.relative_to(SRC))] = names
    assert found == {}


def test_the_table_check_sees_what_it_forbids():
    sample = (
        "PyObject* get_a(PyObject* s, void*) { return Py_NewRef(as_x(s)->a); }\n"
        "PyObject* as_x(PyObject* s) noexcept { return s; }\n"
        "PyObject* get_b(PyObject* s, void*) noexcept { return Py_NewRef(s); }\n"
        "PyObject* get_c(PyObject* s, void*) { return PyObject_Repr(s); }\n"
        "int traverse(PyObject* s, visitproc visit, void* arg) { Py_VISIT(s); return 0; }\n"
        'PyGetSetDef getset[] = {{"a", get_a, nullptr, nullptr}, {"b", get_b, nullptr, nullptr},\n'
        '    {"c", get_c, nullptr, nullptr}};\n'
        "PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)}};\n"
    )
    assert table_functions_that_could_be_noexcept(sample) == ["get_a", "traverse"]


@pytest.mark.parametrize(
    "finder",
    [
        catch_alls_that_keep_a_thread_exit,
        noexcept_frames_that_stop_a_thread_exit,
        destructors_that_need_no_thread_state,
    ],
)
def test_an_ending_thread_is_unwound_through_every_frame(finder):
    found = [f"{p.relative_to(SRC)}:{line}" for p in SOURCES for line in finder(uncommented(p))]
    assert found == []


def test_the_checks_see_what_they_forbid(tmp_path):
    sample = "void f() {\n    static PyObject* cached = make();\n    PyDict_GetItem(d, k);\n    _PyType_Lookup(t, n);\n}\n"
    assert LAZY_STATIC.search(sample) and BORROWING.search(sample) and PRIVATE.search(sample)
    unwinding = (
        "int f() noexcept {\n    return PyObject_IsTrue(x);\n}\n"
        "int g() noexcept { return Py_TYPE(x) == t; }\n"
        "Guard::~Guard() { Py_DECREF(x); }\n"
        "void h() {\n    try { f(); } catch (...) {\n        pass_thread_exit();\n    }\n"
        "    try { f(); } catch (...) {}\n}\n"
        "void Promise::unhandled_exception() { set_error_from_current_exception(); }\n"
    )
    assert noexcept_frames_that_stop_a_thread_exit(unwinding) == [1]
    assert destructors_that_need_no_thread_state(unwinding) == [5]
    assert catch_alls_that_keep_a_thread_exit(unwinding) == [10, 12]


# ---------------------------------------------------------------------------------------------
# Python's order of evaluation: at most one argument of a call runs Python code

# Comments, string and character literals, and preprocessor lines (with their continuations).
LEXEMES = re.compile(
    r"//[^\n]*|/\*.*?\*/"  # comments
    r"|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])'"  # string and character literals
    r"|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*",  # directives
    re.S | re.M,
)
# Template arguments (`kwargs<"a", "b">`, `static_cast<PyObject*>`), innermost first.
TEMPLATE_ARGUMENTS = re.compile(r"(?<=\w)<[^<>(){};]*>")
# A parenthesised declarator, `const Param (&params)[N]`, which is no call.
DECLARATOR = re.compile(r"\(\s*[&*]\s*\w+\s*\)(?=\s*\[)")
# A call: a name, or a call's or lambda's result, before an opening parenthesis.
CALL = re.compile(r"([A-Za-z_]\w*)\s*\(|([)\]])\s*\(")
NOT_CALLS = {
    "if", "while", "for", "switch", "return", "sizeof", "alignof", "alignas", "decltype",
    "noexcept", "static_assert", "catch", "throw", "co_return", "co_yield", "operator",
}  # fmt: skip
# Calls that run no Python code: accessors, casts, the C API's macros and the making of an
# object (an allocation may collect, but which of two fails first shows Python code no
# difference); `own` and `check` only pass on what their argument gave.
QUIET = {
    "get", "release", "copy", "borrow", "steal", "move", "forward", "static_cast",
    "reinterpret_cast", "const_cast", "boolean", "type_name", "param", "interned",
    "current_scope", "snapshot", "kept_snapshot", "kwargs", "as_function", "data", "size", "begin", "end",
    "own", "check", "text", "intern", "new_dict", "Py_NewRef", "Py_XNewRef",
    "Py_TYPE", "Py_IS_TYPE", "PyTuple_GET_ITEM", "PyTuple_GET_SIZE", "PyList_GET_ITEM",
    "PyList_GET_SIZE", "PyBytes_GET_SIZE", "PyBytes_AS_STRING", "PyModule_GetDict",
    "PyVectorcall_NARGS",
}  # fmt: skip
# Accessors named like a call elsewhere that runs Python code (classes.cpp's `function_of`
# makes a function).
QUIET_IN = {"runtime/generator.cpp": {"function_of", "scope_globals"}}
# Helpers that look their callee up after their arguments, with how many leading arguments
# may run Python code before that lookup (`call_method`'s object).
LOOK_UP_AFTER = {"call_method": 1, "base64_text": 0}
OPENING, CLOSING = "([{", ")]}"


def code_of(text: str) -> str:
    """The code alone: literals emptied, comments, directives and template arguments blanked,
    every line where it was."""

    def blank(match: re.Match) -> str:
        lexeme = match.group(0)
        if lexeme[0] in "\"'":
            return lexeme[0] * 2 + " " * (len(lexeme) - 2)
        return re.sub(r"[^\n]", " ", lexeme)

    code = DECLARATOR.sub(blank, LEXEMES.sub(blank, text))
    while (bare := TEMPLATE_ARGUMENTS.sub(blank, code)) != code:
        code = bare
    return code


def arguments(code: str, opening: int) -> tuple[list[str], int]:
    """The arguments of the call whose parenthesis opens at `opening` (a braced list's items
    count as arguments too), and where the call ends."""
    found, depth, start, at = [], 0, opening + 1, opening
    for at in range(opening, len(code)):
        if code[at] in OPENING:
            depth += 1
        elif code[at] in CLOSING:
            depth -= 1
        if depth == 0 or (depth == 1 and code[at] == ","):
            found.append(code[start:at].strip())
            start = at + 1
        if depth == 0:
            break
    items = []
    for argument in filter(None, found):
        if argument.startswith("{") and argument.endswith("}"):
            items += arguments("(" + argument[1:-1] + ")", 0)[0]
        else:
            items.append(argument)
    return items, at + 1


def runs_python(argument: str, quiet: set[str]) -> bool:
    if argument.startswith("["):  # a lambda: its body runs when it is called
        return False
    return any(
        match.group(1) is None or match.group(1) not in quiet | NOT_CALLS
        for match in CALL.finditer(argument)
    )


def out_of_order(text: str, quiet: set[str] = QUIET) -> list[str]:
    """Calls with more than one argument that runs Python code, and calls of the helpers that
    look their callee up afterwards with one where it would run after that lookup."""
    code = code_of(text)
    found = []
    for match in CALL.finditer(code):
        if match.group(1) in NOT_CALLS:
            continue
        given, end = arguments(code, match.end() - 1)
        running = [runs_python(argument, quiet) for argument in given]
        before_lookup = LOOK_UP_AFTER.get(match.group(1), len(running))
        if sum(running) > 1 or any(running[before_lookup:]):
            line = code.count("\n", 0, match.start()) + 1
            found.append(f"{line}: {' '.join(text[match.start() : end].split())}")
    return found


def test_at_most_one_argument_of_a_call_runs_python_code():
    found = []
    for path in SOURCES:
        name = str(path.relative_to(SRC))
        quiet = QUIET | QUIET_IN.get(name, set())
        found += [f"{name}:{call}" for call in out_of_order(path.read_text(), quiet)]
    assert found == []


@pytest.mark.parametrize(
    ("code", "faults"),
    [
        ('rt::is_subclass(rt::item(annotations, name), global("Model"_id));', 1),
        ('call_with_keywords(global("Reference"_id), rt::keywords_from(value));', 1),
        ('call(global("Loader"_id), rt::attr(path, "stem"_id), path_text);', 1),
        ('call_method(global("types"_id), "ModuleType"_id, rt::attr(loader, "name"_id));', 1),
        ('call_method(self, "_print"_id, rt::format(domain));', 1),
        ('actions::base64_text(call_method(file, "read"_id));', 1),
        ("rt::tuple_of({rt::attr(a, x).get(), rt::attr(b, y).get()});", 1),
        ('f(g(x), [&] { return h(y); });\ncall(f, kwargs<"a", "b">(x, y));', 0),
        ('Ref loader = global("Loader"_id);\nRef stem = rt::attr(path, "stem"_id);', 0),
        ("call(loader, stem, path_text); // call(a(), b())\n/* call(a(), b()) */", 0),
        ('rt::raise(PyExc_TypeError, "%s(%s)", type_name(x), type_name(y));', 0),
        ('call_method(global("logger"_id), "exception"_id, text, name, kwargs<"e">(x));', 0),
    ],
)
def test_the_order_check_sees_what_it_forbids(code, faults):
    assert len(out_of_order(code)) == faults


# ---------------------------------------------------------------------------------------------
# The keywords of a call are its last argument: anything else does not compile

KEYWORDS_PLACED = """
#include "runtime/calls.hpp"

using velnor::rt::Ref, velnor::rt::call, velnor::rt::call_method, velnor::rt::kwargs;

Ref placed(PyObject* f, PyObject* x) {
#if defined(FIRST)
    return call(f, kwargs<"a">(x), x);
#elif defined(METHOD_FIRST)
    return call_method(f, x, kwargs<"a">(x), x);
#elif defined(TWICE)
    return call(f, kwargs<"a">(x), kwargs<"b">(x));
#else
    Ref result = call(f, x, kwargs<"a", "b">(x, x));
    Ref by_name = call_method(f, x, kwargs<"a">(x));
    return call(f, kwargs<"a">(x));
#endif
}
"""


def build_compiler() -> str | None:
    """The C++ compiler that built the modules this interpreter runs (its venv's build tree),
    else the one the environment names."""
    cache = SRC.parent / "build" / Path(sys.prefix).name.lstrip(".") / "CMakeCache.txt"
    if cache.exists():
        found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read_text(), re.M)
        if found:
            return found.group(1)
    return shutil.which(os.environ.get("CXX", "c++"))


@pytest.mark.parametrize(
    "placement", [None, "FIRST", "METHOD_FIRST", "TWICE"], ids=["last", "first", "method", "twice"]
)
def test_keywords_anywhere_but_last_do_not_compile(tmp_path, placement):
    compiler = build_compiler()
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "placed.cpp"
    source.write_text(KEYWORDS_PLACED)
    command = [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror"]
    command += ["-Wno-missing-field-initializers", f"-I{SRC}"]
    command += [f"-I{sysconfig.get_paths()['include']}", str(source)]
    if placement:
        command.append(f"-D{placement}")
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if placement is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        assert "kwargs<...> must be the last argument of a call" in done.stderr


# ---------------------------------------------------------------------------------------------
# A parameter table the binder cannot serve does not compile

TABLE = """
#include "runtime/operation.hpp"

using namespace velnor::rt;

Ref impl(const Args&);
constexpr Param table[] = {TABLE};
const Operation operation{"f", table, nullptr, impl};
constexpr std::size_t found = param(table, NAME);
"""
POSITIONAL, DEFAULTED = '{.name = "a"}', '{.name = "d", .default_value = Default::none}'
KEYWORD_ONLY = '{.name = "k", .default_value = Default::none, .kind = Kind::keyword_only}'
TABLES = {
    "eight": (", ".join(f'{{.name = "p{i}"}}' for i in range(8)), '"p7"', None),
    "keyword-only last": (f"{POSITIONAL}, {DEFAULTED}, {KEYWORD_ONLY}", '"k"', None),
    "nine": (
        ", ".join(f'{{.name = "p{i}"}}' for i in range(9)),
        '"p0"',
        "more_parameters_than_max_params",
    ),
    "keyword-only required": (
        '{.name = "k", .kind = Kind::keyword_only}',
        '"k"',
        "a_keyword_only_parameter_needs_a_default",
    ),
    "positional after keyword-only": (
        f"{KEYWORD_ONLY}, {POSITIONAL}",
        '"a"',
        "a_positional_parameter_after_a_keyword_only_one",
    ),
    "required after defaulted": (
        f"{DEFAULTED}, {POSITIONAL}",
        '"a"',
        "a_parameter_without_a_default_after_one_with_a_default",
    ),
    "same name twice": (f"{POSITIONAL}, {POSITIONAL}", '"a"', "two_parameters_of_the_same_name"),
    "empty name": ('{.name = ""}', '""', "a_parameter_needs_a_name"),
    "no such parameter": (POSITIONAL, '"b"', "no_parameter_of_that_name"),
}


@pytest.mark.parametrize(("table", "name", "error"), TABLES.values(), ids=TABLES.keys())
def test_a_table_the_binder_cannot_serve_does_not_compile(tmp_path, table, name, error):
    compiler = build_compiler()
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "table.cpp"
    source.write_text(TABLE.replace("TABLE", table).replace("NAME", name))
    command = [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror"]
    command += ["-Wno-missing-field-initializers", "-Wno-unused-variable", f"-I{SRC}"]
    command += [f"-I{sysconfig.get_paths()['include']}", str(source)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if error is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        assert error in done.stderr
