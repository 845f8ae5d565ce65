"""Finding transaction definitions by parsing the transactions directory."""

import ast
import builtins
import collections.abc
import gc
import json
import subprocess
import sys
import types
import weakref
from pathlib import Path

import pytest
import velnor.services.corlap as corlap
from corlap_app import transactions_file, write
from velnor.services.corlap import CorlapService, is_transaction

BROKEN = "def broken(:\n"


def discovered(cls=CorlapService):
    return [
        (d.name, p.relative_to(p.parents[len(p.parents) - 1]))
        for d, p in cls._get_transaction_definitions()
    ]


def names(cls=CorlapService):
    return [definition.name for definition, _ in cls._get_transaction_definitions()]


def test_missing_directory_yields_nothing(models_root):
    assert names() == []


def test_transactions_as_a_regular_file_yields_nothing(models_root):
    (models_root / "transactions").write_text("@transaction\ndef t(): pass\n")
    assert names() == []


def test_only_py_suffix_files_are_read(models_root):
    # Files that would fail to parse prove they were never read.
    for name in ["a.PY", "a.pyw", "notes.txt", "noext", ".hidden"]:
        write(models_root, f"transactions/{name}", BROKEN)
    transactions_file(models_root, "x.tar.py", "@transaction\ndef tar(): pass\n")
    transactions_file(models_root, "pkg/__init__.py", "@transaction\ndef init(): pass\n")
    transactions_file(models_root, "deep/er/still/t.py", "@transaction\ndef deep(): pass\n")
    transactions_file(models_root, "dir.py/inner.py", "@transaction\ndef inside_dir(): pass\n")
    assert sorted(names()) == ["deep", "init", "inside_dir", "tar"]


def test_yields_definition_nodes_with_the_walked_path(models_root):
    path = transactions_file(models_root, "sub/t.py", "@transaction\nasync def go(): pass\n")
    [(definition, file_path)] = list(CorlapService._get_transaction_definitions())
    assert isinstance(definition, ast.AsyncFunctionDef)
    assert file_path == path and type(file_path) is type(models_root)


@pytest.mark.parametrize(
    "source, marked",
    [
        ("@transaction\ndef f(): pass", True),
        ("@transaction(retries=3, name='x')\ndef f(): pass", True),
        ("@other\n@transaction\ndef f(): pass", True),
        ("@transaction\nasync def f(): pass", True),
        ("@framework.transaction\ndef f(): pass", False),
        ("@framework.transaction()\ndef f(): pass", False),
        ("@other(transaction)\ndef f(): pass", False),
        ("@transactions\ndef f(): pass", False),
        ("def f(): pass", False),
        ("@transaction\nclass f: pass", False),
    ],
)
def test_marker_forms(source, marked):
    statement = ast.parse(source).body[0]
    assert is_transaction(statement) is marked
    assert is_transaction(statement=statement) is marked


@pytest.mark.parametrize("value", [0, None, "def f(): pass", ast.Name(id="transaction")])
def test_anything_but_a_function_definition_is_not_a_transaction(value):
    assert is_transaction(value) is False


def test_breadth_first_puts_top_level_functions_before_methods(models_root):
    transactions_file(
        models_root,
        "t.py",
        """
        class Holder:
            @transaction
            def method(self): pass

        @transaction
        def top(): pass

        def outer():
            @transaction
            def nested(): pass
        """,
    )
    assert names() == ["top", "method", "nested"]


def test_walk_is_depth_first_in_listing_order(models_root):
    transactions_file(models_root, "a/z.py", "@transaction\ndef az(): pass\n")
    transactions_file(models_root, "a/b/y.py", "@transaction\ndef aby(): pass\n")
    transactions_file(models_root, "b.py", "@transaction\ndef b(): pass\n")
    assert names() == ["aby", "az", "b"]


def test_syntax_error_is_raised_when_the_walk_reaches_it(models_root):
    transactions_file(models_root, "a.py", "@transaction\ndef first(): pass\n")
    write(models_root, "transactions/b.py", BROKEN)
    definitions = CorlapService._get_transaction_definitions()
    assert next(definitions)[0].name == "first"
    with pytest.raises(SyntaxError):
        next(definitions)


def test_discovery_is_lazy_and_reads_the_setting_when_advanced(models_root, tmp_path, monkeypatch):
    from velnor.configs.main import settings

    definitions = CorlapService._get_transaction_definitions()
    other = tmp_path / "other"
    transactions_file(other, "t.py", "@transaction\ndef moved(): pass\n")
    monkeypatch.setattr(settings, "models_root_path", other)
    assert [d.name for d, _ in definitions] == ["moved"]


def test_each_discovery_parses_afresh(models_root):
    transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")
    first, second = (next(CorlapService._get_transaction_definitions())[0] for _ in range(2))
    assert first is not second


def test_overrides_are_used_in_the_recursion(models_root):
    transactions_file(models_root, "keep/t.py", "@transaction\ndef kept(): pass\n")
    transactions_file(models_root, "skip/t.py", "@transaction\ndef skipped(): pass\n")
    seen = []

    class Service(CorlapService):
        @classmethod
        def _iterate_module(cls, module_path):
            seen.append(module_path.name)
            if module_path.name != "skip":
                yield from super()._iterate_module(module_path)

        @classmethod
        def _iterate_file(cls, file_path):
            for definition, path in super()._iterate_file(file_path):
                yield definition, path.name

    assert [(d.name, p) for d, p in Service._get_transaction_definitions()] == [("kept", "t.py")]
    assert seen == ["transactions", "keep", "t.py", "skip"]


def test_patched_module_names_are_honoured(models_root, monkeypatch):
    transactions_file(models_root, "t.py", "@transaction\ndef a(): pass\ndef b(): pass\n")
    with monkeypatch.context() as patch:
        patch.setattr(corlap, "is_transaction", lambda node: isinstance(node, ast.FunctionDef))
        assert names() == ["transaction", "a", "b"]

    walked = []
    standard_walk = ast.walk

    def walk(tree):
        for node in standard_walk(tree):
            walked.append(type(node).__name__)
            yield node

    monkeypatch.setattr(corlap.ast, "walk", walk)
    assert names() == ["a"]
    assert walked[0] == "Module"


def every_function(node: ast.AST) -> bool:
    return isinstance(node, ast.FunctionDef)


@pytest.fixture
def corlap_namespace_kept():
    """The module's namespace back as it was afterwards, in its order too (the stubs' tests
    read it in order)."""
    saved = dict(vars(corlap))
    yield
    vars(corlap).clear()
    vars(corlap).update(saved)


@pytest.mark.parametrize("home", [corlap, builtins], ids=["module", "builtins"])
@pytest.mark.parametrize("rebinder", ["consumer", "predicate"])
def test_the_predicate_is_read_again_at_every_node(
    models_root, monkeypatch, corlap_namespace_kept, home, rebinder
):
    # Walk order: the module, the marker's definition, a, b, c; the module's own predicate marks a.
    transactions_file(
        models_root, "t.py", "@transaction\ndef a(): pass\ndef b(): pass\ndef c(): pass\n"
    )
    seen = []

    def rebinding(node):
        seen.append(type(node).__name__)
        home.is_transaction = every_function
        return False

    first = is_transaction if rebinder == "consumer" else rebinding
    if home is builtins:
        del corlap.is_transaction
        monkeypatch.setattr(builtins, "is_transaction", first, raising=False)
    else:
        corlap.is_transaction = first
    definitions = CorlapService._get_transaction_definitions()
    if rebinder == "consumer":
        marked, _ = next(definitions)
        home.is_transaction = every_function
        found = [marked.name] + [d.name for d, _ in definitions]
    else:
        found = [d.name for d, _ in definitions]
        assert seen == ["Module"] and found.pop(0) == "transaction"
    assert found == ["a", "b", "c"]


REPLACED_BEFORE_LOAD = """
import ast, json, sys
from pathlib import Path
sys.path[:0] = [STANDIN]
checked = []


class Claiming(type):
    def __instancecheck__(cls, value):
        checked.append(type(value).__name__)
        return isinstance(value, STANDARD)


STANDARD = ast.AST
ast.AST = object if BASE == "object" else Claiming("AST", (), {})
from velnor.configs.main import settings
from velnor.services import corlap
settings.models_root_path = Path(ROOT)

def outcome(walk):
    checked.clear()
    try:
        return [type(node).__name__ for node in walk()] + checked
    except Exception as error:
        return [type(error).__name__, str(error)]

source = (Path(ROOT) / "transactions" / "t.py").read_text()
print(json.dumps({
    "native": outcome(lambda: (d for d, _ in corlap.CorlapService._get_transaction_definitions())),
    "python": outcome(lambda: (n for n in ast.walk(ast.parse(source)) if corlap.is_transaction(n))),
}))
"""


@pytest.mark.parametrize("base", ["object", "claiming"])
def test_a_node_class_taking_builtin_values_is_walked_as_ast_walk_does(models_root, base):
    # With every value an `AST`, names and lists are nodes too, and the walk fails on them; a
    # class with its own instance check is asked about every field's value, in order.
    transactions_file(models_root, "t.py", "@transaction\ndef a(): pass\n")
    standin = Path(__file__).resolve().parents[1] / "standin"
    head = f"STANDIN, ROOT, BASE = {str(standin)!r}, {str(models_root)!r}, {base!r}\n"
    done = subprocess.run(
        [sys.executable, "-c", head + REPLACED_BEFORE_LOAD], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert outcomes["native"] == outcomes["python"]
    if base == "object":
        assert outcomes["native"] == ["AttributeError", "'list' object has no attribute '_fields'"]
    else:
        assert outcomes["native"][0] == "FunctionDef" and {"str", "list"} <= set(outcomes["native"])


def test_is_transaction_reads_ast_through_the_module(monkeypatch):
    statement = ast.parse("@transaction\ndef f(): pass").body[0]

    class FakeAst:
        AsyncFunctionDef = FunctionDef = ast.ClassDef
        Name, Call = ast.Name, ast.Call

    monkeypatch.setattr(corlap, "ast", FakeAst)
    assert is_transaction(statement) is False
    monkeypatch.delattr(corlap, "ast")
    with pytest.raises(NameError, match="name 'ast' is not defined"):
        is_transaction(statement)
    # Gone from the module, a global is still found among the builtins.
    monkeypatch.setattr(builtins, "ast", ast, raising=False)
    assert is_transaction(statement) is True


def replace_function_def(monkeypatch):
    monkeypatch.setattr(ast, "FunctionDef", ast.ClassDef)


def replace_ast(monkeypatch):
    class FakeAst:
        AsyncFunctionDef = FunctionDef = ast.ClassDef

    monkeypatch.setattr(corlap, "ast", FakeAst)


def module_getattr(monkeypatch):
    # Gone from the namespace, the name is found by the module's __getattr__.
    monkeypatch.delattr(ast, "FunctionDef")
    monkeypatch.setattr(ast, "__getattr__", lambda name: ast.ClassDef, raising=False)


def ast_class_swapped(monkeypatch):
    class Lazy(types.ModuleType):
        FunctionDef = ast.ClassDef

    monkeypatch.delattr(ast, "FunctionDef")
    monkeypatch.setattr(ast, "__class__", Lazy)


@pytest.mark.parametrize(
    "change",
    [replace_function_def, replace_ast, module_getattr, ast_class_swapped],
)
def test_a_change_after_a_call_is_read_by_the_next(monkeypatch, change):
    # What the predicate read on earlier calls is read again once anything it read has changed.
    definition = ast.parse("@transaction\ndef f(): pass").body[0]
    for _ in range(3):
        assert is_transaction(definition) is True
    change(monkeypatch)
    assert is_transaction(definition) is False
    monkeypatch.undo()
    assert is_transaction(definition) is True


def test_a_class_that_starts_claiming_another_is_believed(monkeypatch):
    class Node(ast.Expr):
        pass

    node = Node(value=ast.Constant(1))
    for _ in range(3):
        assert is_transaction(node) is False

    def claims(self, name):
        return ast.FunctionDef if name == "__class__" else object.__getattribute__(self, name)

    monkeypatch.setattr(Node, "__getattribute__", claims)
    with pytest.raises(AttributeError, match="decorator_list"):
        is_transaction(node)


def answer(statement):
    try:
        return is_transaction(statement)
    except Exception as error:  # compared, whatever it is
        return type(error).__name__


class Node(ast.Expr):
    pass


def claiming_a_definition(self, name):
    return ast.FunctionDef if name == "__class__" else object.__getattribute__(self, name)


def rebase(patch, cls, bases):
    before = cls.__bases__
    cls.__bases__ = bases
    patch.callbacks.append(lambda: setattr(cls, "__bases__", before))


def marked_node():
    node = Node(value=ast.Constant(1))
    node.decorator_list = [ast.Name(id="transaction")]
    return node


# name: (the statement, the change, the answer before it, the answer after it). Each answer is
# kept for the statement's class or the namespaces read; the change must be seen at the next call.
ANSWER_CHANGES = {
    "ast.Name replaced": (
        lambda: ast.parse("@transaction\ndef f(): pass").body[0],
        lambda patch: patch.setattr(ast, "Name", ast.Call),
        True,
        False,
    ),
    "ast.Call replaced": (
        lambda: ast.parse("@transaction()\ndef f(): pass").body[0],
        lambda patch: patch.setattr(ast, "Call", ast.Name),
        True,
        False,
    ),
    "a class's bases changed": (
        marked_node,
        lambda patch: rebase(patch, Node, (ast.FunctionDef,)),
        False,
        True,
    ),
    "a standard class claims another": (
        lambda: ast.parse("x").body[0],
        lambda patch: patch.setattr(
            ast.Expr, "__getattribute__", claiming_a_definition, raising=False
        ),
        False,
        "AttributeError",
    ),
    "a base of a standard class claims another": (
        lambda: ast.parse("x").body[0],
        lambda patch: patch.setattr(
            ast.stmt, "__getattribute__", claiming_a_definition, raising=False
        ),
        False,
        "AttributeError",
    ),
}


class Patch:
    """monkeypatch's setattr, and undo steps of one's own."""

    def __init__(self, monkeypatch):
        self.monkeypatch, self.callbacks = monkeypatch, []

    def setattr(self, *args, **kwargs):
        self.monkeypatch.setattr(*args, **kwargs)

    def undo(self):
        for callback in reversed(self.callbacks):
            callback()
        self.monkeypatch.undo()


@pytest.mark.parametrize("name", ANSWER_CHANGES)
def test_a_kept_answer_is_not_given_once_its_source_changed(monkeypatch, name):
    make, change, before, after = ANSWER_CHANGES[name]
    statement = make()
    assert [answer(statement) for _ in range(3)] == [before] * 3
    patch = Patch(monkeypatch)
    try:
        change(patch)
        assert answer(statement) == after
    finally:
        patch.undo()
    assert answer(statement) == before


class Sneaky:
    """A decorator whose isinstance check runs `effect` (through its `__class__`)."""

    def __init__(self, effect):
        self.effect = effect

    @property
    def __class__(self):
        self.effect()
        return Sneaky


@pytest.mark.parametrize(
    "change, marked",
    [("append a marker", True), ("clear the list", False), ("replace the next", True)],
)
def test_decorators_changed_by_a_decorators_check_are_read_as_a_list_iterator_would(change, marked):
    definition = ast.parse("@a\ndef f(): pass").body[0]
    decorators = definition.decorator_list

    def effect():
        if change == "append a marker":
            decorators.append(ast.Name(id="transaction"))
        elif change == "clear the list":
            decorators.clear()
        else:
            decorators[1:] = [ast.Name(id="transaction")]

    decorators[:] = [Sneaky(effect), ast.Name(id="other")]
    assert is_transaction(definition) is marked


def test_a_check_that_calls_the_predicate_again_is_a_recursion_error():
    definition = ast.parse("def f(): pass").body[0]
    definition.decorator_list = [Sneaky(lambda: is_transaction(definition))]
    with pytest.raises(RecursionError):
        is_transaction(definition)


class TestGeneratorProtocol:
    def test_is_a_generator_and_lazy(self):
        definitions = CorlapService._iterate_module(object())
        assert isinstance(definitions, collections.abc.Generator)
        assert definitions.__qualname__ == "CorlapService._iterate_module"
        definitions.close()  # never started: nothing of the argument was read

    def test_send_throw_close(self, models_root):
        for index in range(3):
            transactions_file(models_root, f"t{index}.py", f"@transaction\ndef t{index}(): pass\n")
        definitions = CorlapService._get_transaction_definitions()
        with pytest.raises(TypeError, match="just-started"):
            definitions.send(1)
        assert definitions.send(None)[0].name == "t0"
        assert next(definitions)[0].name == "t1"
        with pytest.raises(KeyError):
            definitions.throw(KeyError("thrown"))
        with pytest.raises(StopIteration):
            next(definitions)
        definitions.close()

    def test_throw_reaches_a_python_delegate(self, models_root):
        transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")
        events = []

        class Service(CorlapService):
            @classmethod
            def _iterate_file(cls, file_path):
                try:
                    yield "first"
                    yield "second"
                except ValueError:
                    events.append("caught")
                    yield "recovered"
                finally:
                    events.append("closed")

        definitions = Service._get_transaction_definitions()
        assert next(definitions) == "first"
        assert definitions.throw(ValueError) == "recovered"
        definitions.close()
        assert events == ["caught", "closed"]

    def test_close_reaches_the_delegate_and_its_error_comes_back(self, models_root):
        transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")

        class Service(CorlapService):
            @classmethod
            def _iterate_file(cls, file_path):
                try:
                    yield "only"
                finally:
                    raise LookupError("from the delegate's cleanup")

        definitions = Service._get_transaction_definitions()
        next(definitions)
        with pytest.raises(LookupError, match="cleanup"):
            definitions.close()
        with pytest.raises(StopIteration):
            next(definitions)

    def test_abandoned_generator_closes_its_delegates(self, models_root):
        transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")
        events = []

        class Service(CorlapService):
            @classmethod
            def _iterate_file(cls, file_path):
                try:
                    yield "only"
                finally:
                    events.append("finalised")

        definitions = Service._get_transaction_definitions()
        next(definitions)
        del definitions
        assert events == ["finalised"]

    @pytest.mark.parametrize("advanced", [False, True])
    def test_a_cycle_through_a_discovery_is_collected(self, models_root, advanced):
        transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")

        class Service(CorlapService):
            pass

        Service.running = Service._get_transaction_definitions()  # class -> generator -> class
        if advanced:
            next(Service.running)
        alive = weakref.ref(Service.running)
        del Service
        gc.collect()
        assert alive() is None

    def test_stop_iteration_inside_is_a_runtime_error(self, models_root, monkeypatch):
        transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")

        def predicate(node):
            raise StopIteration

        monkeypatch.setattr(corlap, "is_transaction", predicate)
        with pytest.raises(RuntimeError, match="generator raised StopIteration"):
            list(CorlapService._get_transaction_definitions())


class TestNativeWalkHonoursTheTree:
    """The native walk reads node fields as getattr would, whatever the node types hold."""

    SOURCE = "@transaction\ndef a(): pass\n"

    def test_class_level_descriptor_for_a_field(self, models_root, monkeypatch):
        transactions_file(models_root, "t.py", self.SOURCE)
        assert names() == ["a"]
        hidden = property(lambda node: [], lambda node, value: None)
        monkeypatch.setattr(ast.Module, "body", hidden, raising=False)
        found = names()
        monkeypatch.undo()
        assert found == []

    @staticmethod
    def parsing_with(monkeypatch, parse):
        """The module's `ast` with another `parse` (the standard walk stays)."""
        proxy = types.ModuleType("ast")
        proxy.__dict__.update(vars(ast))
        proxy.parse = parse
        monkeypatch.setattr(corlap, "ast", proxy)

    def test_instance_fields_and_attributes(self, models_root, monkeypatch):
        transactions_file(models_root, "t.py", self.SOURCE)

        def parse(text, fields):
            tree = ast.parse(text)
            tree._fields = fields  # the instance's own, ahead of the class's
            return tree

        self.parsing_with(monkeypatch, lambda text: parse(text, ("missing", "body")))
        assert names() == ["a"]
        self.parsing_with(monkeypatch, lambda text: parse(text, ("type_ignores", "missing")))
        assert names() == []

    def test_a_node_class_whose_nodes_come_to_share_other_keys(self, models_root, monkeypatch):
        # Nodes of one class whose dicts hold their fields in other places than the first one
        # walked: keys shared and then made again in another order (3.10 shares them), an
        # insertion out of order, a hole, a key of another type.
        transactions_file(models_root, "t.py", "x = 1\n")

        class Pair(ast.AST):
            _fields = ("first", "second")

        added = []  # the node each walk's tree ends with, held here alone

        def parse(text):
            tree = ast.parse(text)
            tree.body.extend(added)
            return tree

        self.parsing_with(monkeypatch, parse)

        def walked():
            return names(), [n.name for n in ast.walk(parse("")) if is_transaction(n)]

        mark = TestSkippedExpressions.marked
        added.append(Pair(first=[mark("a_first")], second=[mark("a_second")]))
        found, expected = walked()
        assert found == expected == ["a_first", "a_second"]
        added.clear()
        gc.collect()
        out_of_order = Pair()
        out_of_order.second = 1
        del out_of_order
        node = Pair()
        node.first = [mark("b_first")]
        node.extra = [mark("not_a_field")]
        node.second = [mark("b_second")]
        added.append(node)
        del node
        found, expected = walked()
        assert found == expected == ["b_first", "b_second"]
        # A field deleted and set again leaves a hole where it was; a key of another type than
        # str lays the entries out otherwise.
        moved = Pair(first=[mark("c_old")], second=[mark("c_second")])
        del moved.first
        moved.first = [mark("c_first")]
        mixed = Pair(first=[mark("d_first")], second=[mark("d_second")])
        mixed.__dict__[0] = "a key of another type"
        added[:] = [moved, mixed]
        del moved, mixed
        found, expected = walked()
        assert found == expected == ["c_first", "c_second", "d_first", "d_second"]

    def test_children_in_a_list_subclass(self, models_root, monkeypatch):
        transactions_file(models_root, "t.py", self.SOURCE)

        class Body(list):
            def __iter__(self):
                return reversed(list(list.__iter__(self)))

        def parse(text):
            tree = ast.parse(text)
            tree.body = Body([tree.body[-1], ast.parse("@transaction\ndef b(): pass\n").body[0]])
            return tree

        self.parsing_with(monkeypatch, parse)
        assert names() == ["b", "a"]


class TestSkippedExpressions:
    """Expressions of a standard tree are skipped only where that cannot change what is seen."""

    SOURCE = "@transaction\ndef a(): pass\nx = [1, 2]\n"

    @staticmethod
    def marked(name):
        return ast.parse(f"@transaction\ndef {name}(): pass\n").body[0]

    def test_a_definition_the_consumer_puts_into_an_expression_is_found(self, models_root):
        transactions_file(models_root, "t.py", self.SOURCE)
        found = []
        for definition, _ in CorlapService._get_transaction_definitions():
            found.append(definition.name)
            if definition.name == "a":
                tree_list = gc.get_referrers(definition)  # the module body holding it
                module = next(r for r in tree_list if isinstance(r, list))
                module[-1].value.elts.append(self.marked("inserted"))
        assert found == ["a", "inserted"]

    def test_a_patched_parse_may_put_definitions_anywhere(self, models_root, monkeypatch):
        transactions_file(models_root, "t.py", self.SOURCE)

        def parse(text):
            tree = ast.parse(text)
            tree.body[-1].value.elts.append(self.marked("hidden"))
            return tree

        TestNativeWalkHonoursTheTree.parsing_with(monkeypatch, parse)
        assert names() == ["a", "hidden"]

    def test_a_changed_expression_class_is_read_as_getattr_would(self, models_root, monkeypatch):
        transactions_file(models_root, "t.py", "x = [1, 2]\n")
        reads = []

        def read(node):
            reads.append(type(node).__name__)
            return node.__dict__.get("stored_kind")

        def store(node, value):
            node.__dict__["stored_kind"] = value

        monkeypatch.setattr(ast.Constant, "kind", property(read, store), raising=False)
        found = names()
        monkeypatch.undo()
        assert found == []
        assert reads.count("Constant") >= 2
