"""The service's own lookup by name (`get_transaction_func`) as the consumer of its discovery.

While nothing but the lookup reads the definitions (the discovery generators, the predicate and
the walk all the module's own, no tracer), it reads nothing of a definition but its name: each
file's walk then skips expressions and holds collections back from the parse until the tree has
gone. Wherever other code sees a definition or the tree, the walk reads it as the generic one.
Each run is a process of its own: a node class changed by an earlier test turns the skipping off.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from corlap_app import MARKER

TESTS = Path(__file__).resolve().parent
STANDIN = TESTS.parent / "standin"

PRELUDE = """
import ast, gc, json, sys
from pathlib import Path
sys.path[:0] = [STANDIN, TESTS]
from corlap_app import is_transaction_in_python
from velnor.configs.main import settings
from velnor.services import corlap
from velnor.services.corlap import CorlapService
from velnor.errors import TransactionNotFoundError
settings.models_root_path = Path(ROOT)
"""


def run(script: str, root: Path, source: str) -> dict:
    (root / "transactions").mkdir()
    (root / "transactions" / "t.py").write_text(source)
    return run_in(root, script)


def run_in(root: Path, script: str) -> dict:
    head = f"STANDIN, TESTS, ROOT = {str(STANDIN)!r}, {str(TESTS)!r}, {str(root)!r}\n"
    done = subprocess.run(
        [sys.executable, "-c", head + PRELUDE + script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# -- collections -------------------------------------------------------------------------------

PROBES = 30
PROBED = MARKER + "".join(
    f"@transaction\ndef probe_{i}(): pass\nvalues_{i} = [[j, j + 1] for j in range(3)]\n"
    for i in range(PROBES)
)
# Read when the file is loaded: the count a pause still held would leave far below zero.
LOADED = "import gc\nCOUNT = gc.get_count()[0]\n"

COLLECTIONS = """
seen = []  # for each collection: whether the file's tree was alive
def probe(phase, info):
    if phase == "start":
        seen.append(any(type(o) is ast.FunctionDef and o.name.startswith("probe_") for o in gc.get_objects()))
gc.set_threshold(100)  # far below the tree's size
gc.callbacks.append(probe)
if MODE == "lookup":
    try:
        CorlapService().get_transaction_func("no_transaction_bears_this_name")
    except TransactionNotFoundError:
        pass
else:
    class Cell:  # counted at each allocation: no free list recycles it
        pass
    names, cells = [], []
    for definition, _ in CorlapService._get_transaction_definitions():
        names.append(definition.name)
        cells.append([Cell() for _ in range(200)])  # past the threshold: a collection
    assert len(names) == PROBES, names
tree_seen = any(seen)
found = CorlapService().get_transaction_func("probe_20")
gc.callbacks.remove(probe)
print(json.dumps({"tree_seen": tree_seen, "count": found.__globals__["COUNT"], "name": found.__name__}))
"""


@pytest.mark.parametrize(
    "mode, tree_seen",
    [("lookup", False), ("consumed by Python", True)],
)
def test_no_collection_sees_a_tree_only_the_lookup_reads(
    tmp_path: Path, mode: str, tree_seen: bool
):
    # A collection could run finalisers and callbacks, which could see the tree: while only the
    # lookup reads it, none runs before it has gone. Handed to Python, the tree is the host's.
    script = f"MODE, PROBES = {mode!r}, {PROBES}\n" + COLLECTIONS
    outcome = run(script, tmp_path, PROBED + LOADED)
    assert outcome["tree_seen"] is tree_seen
    # Found in the middle of a file, the definition is loaded with the host's collector.
    assert outcome["name"] == "probe_20"
    assert outcome["count"] >= 0


# -- observers ---------------------------------------------------------------------------------

# The lookup asks for `inserted`: a transaction only once an observer has put a marked
# definition of that name into an expression after `a`, where a skipping walk would miss it.
OBSERVED = MARKER + "@transaction\ndef a(): pass\nx = [1, 2]\ndef inserted(): return 42\n"

OBSERVERS = """
inserted = []
def see(node):
    if type(node) is ast.FunctionDef and node.name == "a" and not inserted:
        body = next(r for r in gc.get_referrers(node) if isinstance(r, list))
        assignment = next(s for s in body if isinstance(s, ast.Assign))
        assignment.value.elts.append(ast.parse("@transaction\\ndef inserted(): pass\\n").body[0])
        inserted.append(node)
    return False

own_file = CorlapService.__dict__["_iterate_file"].__func__
own_module = CorlapService.__dict__["_iterate_module"].__func__
own_definitions = CorlapService.__dict__["_get_transaction_definitions"].__func__
own_predicate, own_walk = corlap.is_transaction, ast.walk

def subclass(attribute, function):
    return type("Sub", (CorlapService,), {attribute: classmethod(function)})

def _iterate_file(cls, file_path):
    for definition, path in own_file(cls, file_path):
        see(definition)
        yield definition, path

def _iterate_module(cls, module_path):
    for definition, path in own_module(cls, module_path):
        see(definition)
        yield definition, path

def _get_transaction_definitions(cls):
    for definition, path in own_definitions(cls):
        see(definition)
        yield definition, path

def advanced_first(cls):
    # The module's own generator, advanced by Python once, then handed to the lookup.
    discovery = own_definitions(cls)
    see(next(discovery)[0])
    return discovery

def walk(node):
    for each in own_walk(node):
        see(each)
        yield each

def tracer(frame, event, arg):
    return traced if frame.f_code.co_name == "walk" else None

def traced(frame, event, arg):
    if event == "return":
        see(arg)
    return traced

def profiler(frame, event, arg):
    if event == "return" and frame.f_code.co_name == "walk":
        see(arg)

def monitored(code, offset, value):
    if code.co_name == "walk":
        see(value)

def watch_walk(events):
    sys.monitoring.set_events(sys.monitoring.PROFILER_ID, events)

class SeeingMeta(type):
    # A class test that sees the definition whose decorator it tests, as a patched `ast.Name`
    def __instancecheck__(cls, instance):
        if type(instance) is own_name and instance.id == "transaction":
            holder = next(r for r in gc.get_referrers(instance) if isinstance(r, list))
            see(next(node for node in owners(holder) if isinstance(node, ast.FunctionDef)))
        return isinstance(instance, own_name)

def owners(value):
    # The objects holding `value` in a field: through their dict, or holding it inline
    for referrer in gc.get_referrers(value):
        yield from gc.get_referrers(referrer) if isinstance(referrer, dict) else [referrer]

own_name = ast.Name
SeeingName = SeeingMeta("SeeingName", (), {})

def lookup(service):
    try:
        return service.get_transaction_func("inserted")()
    except TransactionNotFoundError:
        return "not found"

outcomes = {}
for case in CASES:
    inserted.clear()
    service = CorlapService()
    if case == "a subclass's _iterate_file":
        service = subclass("_iterate_file", _iterate_file)()
    elif case == "a subclass's _iterate_module":
        service = subclass("_iterate_module", _iterate_module)()
    elif case == "a subclass's _get_transaction_definitions":
        service = subclass("_get_transaction_definitions", _get_transaction_definitions)()
    elif case == "the module's own generator advanced first":
        service = subclass("_get_transaction_definitions", advanced_first)()
    elif case == "the class's _iterate_file patched":
        CorlapService._iterate_file = classmethod(_iterate_file)
    elif case == "is_transaction patched":
        corlap.is_transaction = lambda node: see(node) or own_predicate(node)
    elif case == "ast.walk patched":
        ast.walk = walk
    elif case == "ast.Name patched":
        ast.Name = SeeingName
    elif case == "a tracer":
        sys.settrace(tracer)
    elif case == "a profiler":
        sys.setprofile(profiler)
    elif case == "a monitoring tool":
        sys.monitoring.use_tool_id(sys.monitoring.PROFILER_ID, "observer")
        sys.monitoring.register_callback(sys.monitoring.PROFILER_ID, sys.monitoring.events.PY_YIELD, monitored)
        watch_walk(sys.monitoring.events.PY_YIELD)
    try:
        outcomes[case] = lookup(service)
    finally:
        sys.settrace(None)
        sys.setprofile(None)
        if case == "a monitoring tool":
            watch_walk(0)
            sys.monitoring.free_tool_id(sys.monitoring.PROFILER_ID)
        CorlapService._iterate_file = classmethod(own_file)
        corlap.is_transaction, ast.walk, ast.Name = own_predicate, own_walk, own_name
    outcomes[case + " saw"] = bool(inserted)
print(json.dumps(outcomes))
"""

CASES = [
    "a subclass's _iterate_file",
    "a subclass's _iterate_module",
    "a subclass's _get_transaction_definitions",
    "the class's _iterate_file patched",
    "the module's own generator advanced first",
    "is_transaction patched",
    "ast.walk patched",
    "ast.Name patched",
    "a tracer",
    "a profiler",
] + (["a monitoring tool"] if sys.version_info >= (3, 12) else [])


@pytest.fixture(scope="module")
def observed(tmp_path_factory: pytest.TempPathFactory) -> dict:
    script = f"CASES = {CASES!r}\n" + OBSERVERS
    return run(script, tmp_path_factory.mktemp("observed"), OBSERVED)


@pytest.mark.parametrize("case", CASES)
def test_a_definition_an_observer_puts_into_an_expression_is_found(observed: dict, case: str):
    assert observed[case + " saw"], "the observer never saw the definition"
    assert observed[case] == 42


# -- names the text does not hold -----------------------------------------------------------

# Files whose text holds a name only outside a marked definition, or holds a definition whose
# name the parse normalises (NFKC): the lookup finds what the walk of every file would find.
NAMED_FILES = {
    "a.py": "# find\nx = 'find'\nfind = 1\ndef find(): return 'a'\n",
    "b.py": MARKER + "@transaction\ndef find(): return 'b'\n",
    "c.py": MARKER + "@transaction\ndef \uff46ull(): return 'c'\n",
    "d.py": MARKER + "@transaction(retries=2)\ndef called(): return 'd'\n",
}

LOOKUPS = """
outcomes = {}
for name in NAMES:
    try:
        outcomes[name] = CorlapService().get_transaction_func(name)()
    except TransactionNotFoundError as error:
        outcomes[name] = str(error)
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def named_outcomes(tmp_path_factory: pytest.TempPathFactory) -> dict:
    root = tmp_path_factory.mktemp("named")
    (root / "transactions").mkdir()
    for file_name, source in NAMED_FILES.items():
        (root / "transactions" / file_name).write_text(source, encoding="utf-8")
    names = ["find", "full", "called", "fin", "\uff46ull", "absent"]
    head = f"STANDIN, TESTS, ROOT = {str(STANDIN)!r}, {str(TESTS)!r}, {str(root)!r}\n"
    head += f"NAMES = {names!r}\n"
    done = subprocess.run(
        [sys.executable, "-c", head + PRELUDE + LOOKUPS],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONUTF8": "1"},  # the files are UTF-8 whatever the locale
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "name, outcome",
    [
        ("find", "b"),
        ("full", "c"),
        ("called", "d"),
        ("fin", "Transaction fin not found"),  # in the text, a part of another name
        ("\uff46ull", "Transaction \uff46ull not found"),  # the name before the parse's NFKC
        ("absent", "Transaction absent not found"),
    ],
)
def test_a_name_is_found_only_where_a_marked_definition_bears_it(
    named_outcomes: dict, name: str, outcome: str
):
    assert named_outcomes[name] == outcome


# -- the ast module's names, gone or replaced -------------------------------------------------

# `b` follows a definition whose first decorator is another bare name; the expression after them
# is where a hook that sees the tree puts a marked `inserted`, which this text defines unmarked
# when SOURCE_NAMES says so. Where the text bears no `inserted`, only the walk can find it.
AST_NAMES_FILE = MARKER + (
    "def keep(func):\n    return func\n"
    "@keep\n@transaction\ndef a(): return 'a'\n"
    "@transaction(retries=1)\ndef b(): return 'b'\n"
    "x = [1, 2]\n"
)

AST_NAMES = """
import types
from importlib.machinery import SourceFileLoader

log = []
standard = {name: getattr(ast, name) for name in ("walk", "parse", "Name", "Call")}
own_getattr = ast.__dict__.get("__getattr__")  # the module's own, where it has one (3.12+)

def put_marked_definition():
    # Into the list of `x = [1, 2]` of each live tree, as code that finds the tree may.
    for each in gc.get_objects():
        if type(each) is ast.List and len(each.elts) == 2:
            each.elts.append(ast.parse("@transaction\\ndef inserted(): return 42\\n").body[0])

def module_getattr(name):
    log.append(f"getattr {name}")
    if name == "walk" and CASE == "walk from __getattr__, seeing the tree":
        put_marked_definition()
    if name in GONE:
        return standard[name] if name != "parse" else (lambda source: standard["parse"](source))
    if own_getattr is not None:
        return own_getattr(name)
    raise AttributeError(f"module 'ast' has no attribute '{name}'")

class Logged(type):
    def __instancecheck__(cls, instance):
        log.append(f"instancecheck {cls.__name__} {type(instance).__name__}")
        return isinstance(instance, standard[cls.__name__])

def lookup_in_python(transaction_name):
    # ast.walk(ast.parse(path.read_text())) of each file, the first definition of the name loaded
    for file_path in (settings.models_root_path / "transactions").iterdir():
        tree = ast.parse(file_path.read_text())
        for node in ast.walk(tree):
            if not is_transaction_in_python(node, ast) or node.name != transaction_name:
                continue
            loader = SourceFileLoader(file_path.stem, str(file_path.absolute()))
            module = types.ModuleType(loader.name)
            loader.exec_module(module)
            return getattr(module, transaction_name)
    raise TransactionNotFoundError("Transaction " + transaction_name + " not found")

def outcome(lookup, name):
    log.clear()
    try:
        result = ["returned", lookup(name)()]
    except Exception as error:  # compared, whatever it is
        result = [type(error).__name__, str(error)]
    return [result, list(log)]

GONE = {
    "ast.Name gone": ["Name"],
    "ast.Name from __getattr__": ["Name"],
    "ast.Call from __getattr__": ["Call"],
    "walk from __getattr__, seeing the tree": ["walk"],
    "parse from __getattr__": ["parse"],
}.get(CASE, [])
if CASE == "ast.Name replaced":
    ast.Name = Logged("Name", (), {})
elif CASE == "ast.Call replaced":
    ast.Call = Logged("Call", (), {})
for name in GONE:
    delattr(ast, name)
if GONE and CASE != "ast.Name gone":
    ast.__getattr__ = module_getattr
outcomes = {}
for name in NAMES:
    outcomes[name] = {
        "native": outcome(lambda name: CorlapService().get_transaction_func(name), name),
        "python": outcome(lookup_in_python, name),
    }
print(json.dumps(outcomes))
"""

AST_NAME_CASES = [
    "ast.Name gone",
    "ast.Name from __getattr__",
    "ast.Call from __getattr__",
    "ast.Name replaced",
    "ast.Call replaced",
    "walk from __getattr__, seeing the tree",
    "parse from __getattr__",
]


@pytest.mark.parametrize("defines_inserted", [False, True], ids=["text without", "text with"])
@pytest.mark.parametrize("case", AST_NAME_CASES)
def test_the_ast_names_are_read_as_python_reads_them(
    tmp_path: Path, case: str, defines_inserted: bool
):
    # Gone from the module's dict, a name is read through its __getattr__ (none on 3.10) each
    # time Python reads it; a class of another's tests as it says. The lookup reads each at
    # Python's moments, and a hook that sees the tree sees one that is walked after it.
    source = AST_NAMES_FILE + ("def inserted(): return 42\n" if defines_inserted else "")
    names = ["b", "inserted", "absent"]
    script = f"CASE, NAMES = {case!r}, {names!r}\n" + AST_NAMES
    outcomes = run(script, tmp_path, source)
    for name in names:
        assert outcomes[name]["native"] == outcomes[name]["python"], name


# -- an expression walked past before a definition ---------------------------------------------

# `x = [[1, 2]]` is read before the definition in the `if`, which is one level deeper: the inner
# list is a node still to walk once `a` is handed out, and a marked definition put into it then
# is found by ast.walk. The loaded file resumes the lookup's abandoned discovery itself.
RESUMED_FILE = MARKER + (
    "x = [[1, 2]]\n"
    "if True:\n"
    "    @transaction\n"
    "    def a(): return 'a'\n"
    "import builtins, gc\n"
    "if builtins.MODE == 'resumed by the loaded file':\n"
    "    builtins.put_marked_definition()\n"
    "    builtins.RESUMED = [\n"
    "        [definition.name for definition, _ in each] for each in gc.get_objects()\n"
    "        if getattr(each, '__name__', None) == '_get_transaction_definitions'\n"
    "        and hasattr(each, '__next__')\n"
    "    ]\n"
)

RESUMED = """
import builtins, types
from importlib.machinery import SourceFileLoader

def put_marked_definition():
    for each in gc.get_objects():
        if type(each) is ast.List and len(each.elts) == 2:
            each.elts.append(ast.parse("@transaction\\ndef inserted(): pass\\n").body[0])

class InPython:
    # The discovery and the lookup as ast.walk(ast.parse(path.read_text())) make them.
    @classmethod
    def _get_transaction_definitions(cls):
        for file_path in (settings.models_root_path / "transactions").iterdir():
            for node in ast.walk(ast.parse(file_path.read_text())):
                if corlap.is_transaction(node):
                    yield node, file_path

    def get_transaction_func(self, transaction_name):
        for definition, file_path in self._get_transaction_definitions():
            if definition.name == transaction_name:
                loader = SourceFileLoader(file_path.stem, str(file_path.absolute()))
                module = types.ModuleType(loader.name)
                loader.exec_module(module)
                return getattr(module, transaction_name)

builtins.MODE, builtins.put_marked_definition = MODE, put_marked_definition
outcomes = {}
for way, service in [("native", CorlapService), ("python", InPython)]:
    builtins.RESUMED = None
    if MODE == "consumed by Python":
        names = []
        for definition, _ in service._get_transaction_definitions():
            names.append(definition.name)
            if definition.name == "a":
                put_marked_definition()
        outcomes[way] = names
    else:
        outcomes[way] = [service().get_transaction_func("a")(), builtins.RESUMED]
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("mode", ["consumed by Python", "resumed by the loaded file"])
def test_a_definition_put_below_an_expression_walked_past_is_found(tmp_path: Path, mode: str):
    outcomes = run(f"MODE = {mode!r}\n" + RESUMED, tmp_path, RESUMED_FILE)
    assert outcomes["native"] == outcomes["python"]


# -- files before the match, which the lookup only needs parsed --------------------------------

# A file whose text does not bear the name looked up yields the lookup nothing: all that counts
# is whether `ast.parse` takes it, what it raises if not, and what the parse warns. `a.py` is the
# case, `b.py` holds the transaction looked up; the texts of the cases never spell its name.
DEEP = 30000  # a chain deeper than any tree the parse turns into objects, 3.11 on
PARSED_ONLY_CASES = {
    "valid": "x = 1\n",
    "invalid escape": 'x = "\\d"\n',
    "invalid escape, warnings as errors": 'x = "\\d"\n',
    "invalid escape, and an error of the builder's": 'x = "\\d"\ndef f(a, a): pass\n',
    "a number run into a keyword, and an error of the builder's": "x = 1if 1 else 2\ndef f(a, a): pass\n",
    "a fraction run into a keyword, and an error of the builder's": "x = 1.if 1 else 2\ndef f(a, a): pass\n",
    "unclosed bracket": "x = (\n",
    "expected an indented block": "if x:\npass\n",
    "inconsistent tabs": "if x:\n\tif y:\n        pass\n\tz = 1\n",
    "duplicate argument": "def f(a, a): pass\n",
    "nonlocal at module level": "nonlocal x\n",
    "no such future feature": "from __future__ import nope\n",
    "late future import": "x = 1\nfrom __future__ import annotations\n",
    "deep operators": "x = 1" + "+0" * DEEP + "\n",
    "deep attributes": "x = a" + ".b" * DEEP + "\n",
}

PARSED_ONLY = """
import builtins, types, warnings
from importlib.machinery import SourceFileLoader
from corlap_app import SortedPath

def lookup_in_python(transaction_name):
    for file_path in (settings.models_root_path / "transactions").iterdir():
        for node in ast.walk(ast.parse(file_path.read_text())):
            if is_transaction_in_python(node, ast) and node.name == transaction_name:
                loader = SourceFileLoader(file_path.stem, str(file_path.absolute()))
                module = types.ModuleType(loader.name)
                loader.exec_module(module)
                return getattr(module, transaction_name)
    raise TransactionNotFoundError("Transaction " + transaction_name + " not found")

compiles = getattr(builtins, "compiles", [])

def outcome(lookup):
    compiled = len(compiles)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("error" if "warnings as errors" in CASE else "always")
        try:
            result = ["returned", lookup("found")()]
        except Exception as error:  # compared, whatever it is
            result = [type(error).__name__, str(error), getattr(error, "lineno", None)]
    warned = [[type(w.message).__name__, str(w.message), w.lineno] for w in seen]
    return [result, warned, len(compiles) - compiled]

settings.models_root_path = SortedPath(ROOT)
print(json.dumps({
    "native": outcome(lambda name: CorlapService().get_transaction_func(name)),
    "python": outcome(lookup_in_python),
}))
"""

FOUND_FILE = MARKER + "@transaction\ndef found(): return 'found'\n"


def run_before_found(root: Path, script: str) -> dict:
    """Runs `script` over a transactions directory whose `b.py` holds the transaction looked up."""
    (root / "transactions").mkdir()
    (root / "transactions" / "b.py").write_text(FOUND_FILE)
    return run_in(root, script)


def parsed_only(root: Path, case: str, source: str, setup: str = "") -> dict:
    (root / "transactions").mkdir()
    (root / "transactions" / "a.py").write_text(source)
    (root / "transactions" / "b.py").write_text(FOUND_FILE)
    head = (
        f"STANDIN, TESTS, ROOT, CASE = {str(STANDIN)!r}, {str(TESTS)!r}, {str(root)!r}, {case!r}\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", head + setup + PRELUDE + PARSED_ONLY],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", PARSED_ONLY_CASES)
def test_a_file_before_the_match_fails_and_warns_as_its_parse_does(tmp_path: Path, case: str):
    outcomes = parsed_only(tmp_path, case, PARSED_ONLY_CASES[case])
    assert outcomes["native"] == outcomes["python"]


# Each set up before corlap is loaded: an audit hook sees each parse's compile event; a module
# in the place of the host's symbol-table builder is never called.
SETUPS = {
    "audit hook": (
        "import builtins, sys\nbuiltins.compiles = []\n"
        "sys.addaudithook(lambda event, args: event == 'compile' and builtins.compiles.append(args[1]))\n"
    ),
    "no builder": "import sys\nsys.modules['_symtable'] = None\n",
    "another builder": (
        "import sys, types\nsys.modules['_symtable'] = types.ModuleType('_symtable')\n"
        "def symtable(*args):\n    raise AssertionError('called')\n"
        "sys.modules['_symtable'].symtable = symtable\n"
    ),
}


@pytest.mark.parametrize("setup", SETUPS)
@pytest.mark.parametrize("case", ["valid", "duplicate argument", "unclosed bracket"])
def test_a_file_before_the_match_is_parsed_as_often_as_python_parses_it(
    tmp_path: Path, case: str, setup: str
):
    outcomes = parsed_only(tmp_path, case, PARSED_ONLY_CASES[case], SETUPS[setup])
    assert outcomes["native"] == outcomes["python"]


# The deepest tree the parse turns into objects depends on how deep the parse runs, so the
# lookup's parse itself is the reference: the same chain with the name in a comment is parsed the
# standard way, at the same depth. Around the depth where that starts to fail, and at some
# others, the chain without the name fails as it does.
DEPTHS = """
def outcome(depth, bears_name):
    chain = "x = " + LINK[0] + LINK[1] * depth + "\\n" + ("# found\\n" if bears_name else "")
    (Path(ROOT) / "transactions" / "a.py").write_text(chain)
    try:
        return ["returned", CorlapService().get_transaction_func("found")()]
    except Exception as error:
        return [type(error).__name__, str(error)]

low, high = 1, DEEP
if outcome(high, True)[0] == "returned":
    deepest = None
else:
    while low < high:
        middle = (low + high) // 2
        low, high = (low, middle) if outcome(middle, True)[0] != "returned" else (middle + 1, high)
    deepest = low
depths = [1000, 3000, 10000, DEEP] + ([] if deepest is None else list(range(deepest - 3, deepest + 4)))
print(json.dumps({depth: [outcome(depth, False), outcome(depth, True)] for depth in depths}))
"""


@pytest.mark.parametrize(
    "link", [("1", "+0"), ("a", ".b"), ("f", "()")], ids=["operators", "attributes", "calls"]
)
def test_a_deep_file_before_the_match_fails_where_its_parse_does(tmp_path: Path, link: tuple):
    script = f"LINK, DEEP = {link!r}, {DEEP}\n" + DEPTHS
    outcomes = run_before_found(tmp_path, script)
    for depth, (without_name, with_name) in outcomes.items():
        assert without_name == with_name, depth


# Near the end of the caller's recursion budget (the lookup runs inside `repr` of nested lists,
# which the host counts on every version), a chain whose links each hold a node of no statement
# nor expression (a lambda's `arguments`) costs the conversion to objects two levels a link and the
# symbol table one: there too, the chain without the name fails where the one with it does.
NESTED_DEPTHS = """
def outcome(depth, bears_name):
    chain = "x = " + OPEN * depth + HEAD + CLOSE * depth + "\\n" + ("# found\\n" if bears_name else "")
    (Path(ROOT) / "transactions" / "a.py").write_text(chain)
    try:
        return ["returned", CorlapService().get_transaction_func("found")()]
    except Exception as error:
        return [type(error).__name__, str(error)]

def nested(levels, run):
    class Innermost:
        def __repr__(self):
            ran.append(run())
            return ""
    ran, value = [], [Innermost()]
    for _ in range(levels):
        value = [value]
    repr(value)
    return ran[0]

def deepest_nesting():
    low, high = 1, 1 << 20
    while low < high:
        middle = (low + high + 1) // 2
        try:
            nested(middle, lambda: None)
            low = middle
        except RecursionError:
            high = middle - 1
    return low

def around_the_deepest_parsed():
    low, high = 1, DEEP
    while low < high:
        middle = (low + high) // 2
        low, high = (low, middle) if outcome(middle, True)[0] != "returned" else (middle + 1, high)
    return {depth: [outcome(depth, False), outcome(depth, True)] for depth in range(low - 3, low + 4)}

print(json.dumps(nested(deepest_nesting() - LEFT, around_the_deepest_parsed)))
"""


@pytest.mark.parametrize("left", [300, 600])
@pytest.mark.parametrize(
    "link",
    [("", "1", "+0"), ("", "a", ".b"), ("lambda a=", "0", ":0")],
    ids=["operators", "attributes", "lambda defaults"],
)
def test_a_deep_file_before_the_match_fails_where_its_parse_does_deep_in_a_call(
    tmp_path: Path, link: tuple, left: int
):
    opening, head, closing = link
    script = f"OPEN, HEAD, CLOSE, DEEP, LEFT = {opening!r}, {head!r}, {closing!r}, {DEEP}, {left}\n"
    outcomes = run_before_found(tmp_path, script + NESTED_DEPTHS)
    for depth, (without_name, with_name) in outcomes.items():
        assert without_name == with_name, depth


# A file's warning runs the display's code from inside the parse. What that code does, and what
# it sees (its recursion budget, included), is as under the standard parse of the same text with
# the name in a comment, and, where it does not depend on the caller's depth, as in Python.
WARNING_CODE = """
import warnings
from corlap_app import SortedPath

def lookup_in_python(transaction_name):
    for file_path in (settings.models_root_path / "transactions").iterdir():
        for node in ast.walk(ast.parse(file_path.read_text())):
            if is_transaction_in_python(node, ast) and node.name == transaction_name:
                namespace = {}
                exec(file_path.read_text(), namespace)
                return namespace[transaction_name]
    raise TransactionNotFoundError("Transaction " + transaction_name + " not found")

def python_depth(depth=0):
    try:
        return python_depth(depth + 1)
    except RecursionError:
        return depth

def deepest_list_repr():
    low, high = 1, 1 << 20
    while low < high:
        middle = (low + high + 1) // 2
        value = []
        for _ in range(middle):
            value = [value]
        try:
            repr(value)
            low = middle
        except RecursionError:
            high = middle - 1
    return low

log, state, hooked = [], {}, []

def hook(event, args):
    if event == "compile" and state.get("hooked"):
        log.append(["compile", bytes(args[0][:12]).decode()])

def profiler(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "walk":
        log.append("walk")

def show(message, category, filename, lineno, file=None, line=None):
    first = "shown" not in state
    state["shown"] = True
    log.append(str(message))
    if CASE == "raises a SyntaxError once" and first:
        raise SyntaxError("raised by the display")
    if CASE == "raises a RecursionError once" and first:
        raise RecursionError("raised by the display")
    if CASE == "adds an audit hook":
        if not hooked:  # a hook stays: the later lookups see events only from their warning on
            sys.addaudithook(hook)
            hooked.append(hook)
        state["hooked"] = True
    if CASE == "sets a profiler":
        sys.setprofile(profiler)
    if CASE == "measures its recursion budget":
        log.append([python_depth(), deepest_list_repr()])

def outcome(lookup, source):
    (Path(ROOT) / "transactions" / "a.py").write_text(source)
    state.clear()
    del log[:]
    try:
        result = ["returned", lookup("found")()]
    except Exception as error:
        result = [type(error).__name__, str(error)]
    finally:
        sys.setprofile(None)
    return [result, list(log)]

settings.models_root_path = SortedPath(ROOT)
warnings.simplefilter("always")
warnings.showwarning = show
native = lambda name: CorlapService().get_transaction_func(name)
print(json.dumps({
    "without the name": outcome(native, SOURCE),
    "with the name in a comment": outcome(native, SOURCE + "# found\\n"),
    "python": outcome(lookup_in_python, SOURCE),
}))
"""

WARNING_SOURCES = {
    "warns": 'x = "\\d"\n',
    "warns, and the builder refuses it": 'x = "\\d"\ndef f(a, a): pass\n',
}


@pytest.mark.parametrize("source", WARNING_SOURCES)
@pytest.mark.parametrize(
    "case",
    [
        "shows it",
        "raises a SyntaxError once",
        "raises a RecursionError once",
        "adds an audit hook",
        "sets a profiler",
        "measures its recursion budget",
    ],
)
def test_a_warning_before_the_match_runs_its_code_as_under_its_parse(
    tmp_path: Path, case: str, source: str
):
    script = f"CASE, SOURCE = {case!r}, {WARNING_SOURCES[source]!r}\n" + WARNING_CODE
    outcomes = run_before_found(tmp_path, script)
    assert outcomes["without the name"] == outcomes["with the name in a comment"]
    if case != "measures its recursion budget":  # the Python lookup runs a few frames deeper
        assert outcomes["with the name in a comment"] == outcomes["python"]


# Each kind of warning the parse gives, in the forms a text may take it in, among comments and
# literals that may hide it from a reading of the text: a display that raises once tells a parse
# run by the builder from the standard one. Each with the versions that warn of it.
ON = ((3, 10), None)
PARSE_WARNINGS = {
    "unknown escape": ('x = "\\d"\n', ON),
    "escape that bytes do not know": ('x = b"\\N{DASH}"\n', ON),
    "octal escape past 0o377": ('x = "\\400"\n', ((3, 11), None)),
    "escape in a format spec": ("x = f'{1:\\d}'\n", ON),
    "escape in a raw f-string's format spec": ('x = rf"{1:\\d}"\n', ((3, 12), None)),
    "escape after a raw literal": ('x = r"\\d" + "\\d"\n', ON),
    "escape after a raw bytes literal": ('x = rb"\\u" + b"\\u"\n', ON),
    "escape after a quote in a comment": ("# it's\nx = '\\d'\n", ON),
    "escape after a hash in a literal": ('x = "#"; y = "\\d"\n', ON),
    "escape after a quote in a long literal": ('x = """a"b\\d"""\n', ON),
    "escape after an escaped quote": ('x = "\\"\\d"\n', ON),
    "escape after a line continued in a literal": ('x = "a\\\r\nb\\d"\r\n', ON),
    "escape after a named escape without its brace": ('x = f"\\N\\\\{x}"\n', ((3, 10), (3, 12))),
    "escape after a field nesting the quote": ('x = f"{"r"}\\d"\n', ((3, 12), None)),
    "escape after a field nesting a brace": ('x = f"{x[\'}\']+"r"}\\d"\n', ((3, 12), None)),
    "escape after a field nesting a set": ('x = f"}}{x+{"r"}}\\d"\n', ((3, 12), None)),
    "escape after a comment in a field": ('x = f"""{x#}"""r"""\n}\\d"""\n', ((3, 12), None)),
    "decimal run into a keyword": ("x = 1if 1else 2\n", ON),
    "hexadecimal run into a keyword": ("x = [0x1for x in y]\n", ON),
    "imaginary run into a keyword": ("x = 1jif 1 else 2\n", ON),
    "fraction run into a keyword": ("x = .5or 1\n", ON),
    "exponent run into a keyword": ("x = 1e+5if 1 else 2\n", ON),
    "grouped digits run into a keyword": ("x = 1_000in y\n", ON),
    "number run into a keyword in a field": ('x = f"{1if 1 else 2}"\n', ON),
    "number run into a keyword past a quote in a field": ('x = f"{"1if"}"\n', ((3, 10), (3, 12))),
}


@pytest.mark.parametrize("source", PARSE_WARNINGS)
def test_each_warning_of_the_parse_runs_its_code_as_under_its_parse(tmp_path: Path, source: str):
    text, (first, last) = PARSE_WARNINGS[source]
    script = f"CASE, SOURCE = 'raises a SyntaxError once', {text!r}\n" + WARNING_CODE
    outcomes = run_before_found(tmp_path, script)
    assert outcomes["without the name"] == outcomes["python"]
    warns = first <= sys.version_info[:2] and (last is None or sys.version_info[:2] < last)
    assert bool(outcomes["python"][1]) is warns


# With a recursion limit far above the default, the parse's conversion runs as deep as the C stack
# lets it (3.10, and as far as its limit allows later), and the builder must not crash where it
# would not: in a thread of a known stack size, each chain that the standard parse of its text
# survives fails, or not, alike without the name.
STACKED = """
import threading
sys.setrecursionlimit(10 ** 6)
threading.stack_size(4 << 20)

def outcome(bears_name):
    chain = "x = a" + ".b" * LINKS + "\\n" + ("# found\\n" if bears_name else "")
    (Path(ROOT) / "transactions" / "a.py").write_text(chain)
    try:
        return ["returned", CorlapService().get_transaction_func("found")()]
    except Exception as error:
        return [type(error).__name__, str(error)]

for bears_name in (True, False):
    done = []
    thread = threading.Thread(target=lambda: done.append(outcome(bears_name)))
    thread.start()
    thread.join()
    print(json.dumps(done[0]), flush=True)
"""


def test_a_deep_file_before_the_match_fails_where_its_parse_does_with_a_high_recursion_limit(
    tmp_path: Path,
):
    (tmp_path / "transactions").mkdir()
    (tmp_path / "transactions" / "b.py").write_text(FOUND_FILE)
    checked = []
    for links in range(20000, 100001, 5000):
        head = f"STANDIN, TESTS, ROOT = {str(STANDIN)!r}, {str(TESTS)!r}, {str(tmp_path)!r}\n"
        script = head + PRELUDE + f"LINKS = {links}\n" + STACKED
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
        )
        lines = done.stdout.splitlines()
        if not lines:  # the standard parse overflowed the stack, as it does in Python
            break
        assert done.returncode == 0, (links, done.stderr)
        with_name, without_name = map(json.loads, lines)
        assert without_name == with_name, links
        checked.append(links)
    assert checked
