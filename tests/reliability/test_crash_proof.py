"""Hostile Python code that runs inside our calls must never crash, hang, leak or change an
outcome where the same plain-Python module would not. Each case that could take the process
down runs in a child interpreter of its own, so a regression fails its test instead of the run."""

import ast
import base64
import functools
import gc
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import pytest
from corlap_app import transactions_file

STANDIN = Path(__file__).resolve().parents[2] / "standin"


def run_isolated(script: str, *, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs `script` in a fresh interpreter with the stand-ins importable; faulthandler shows
    where a crash happened."""
    prelude = (
        f"import faulthandler, sys; faulthandler.enable(); sys.path.insert(0, {str(STANDIN)!r})\n"
    )
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def assert_prints(script: str, expected: str, **options) -> None:
    done = run_isolated(script, **options)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == expected, done.stdout + done.stderr


# ---------------------------------------------------------------------------------------------
# The syntax walk reads node fields while Python code can run


def walked_names(tree_file: Path) -> list[str]:
    from velnor.services.corlap import CorlapService

    return [definition.name for definition, _ in CorlapService._iterate_file(tree_file)]


class DictSwapper:
    """Replaces the node's __dict__ (freeing the old one) when the walk touches it."""

    def __init__(self, node: ast.AST):
        self.node = node

    def swap(self) -> None:
        fresh = dict(self.node.__dict__)
        self.node.__dict__ = fresh
        gc.collect()


@pytest.mark.parametrize("route", ["property_field", "class_property", "key_eq"])
def test_a_node_dict_replaced_while_its_fields_are_read(route, tmp_path, monkeypatch):
    import velnor.services.corlap as corlap

    source = "@transaction\ndef a():\n    pass\n@transaction\ndef b():\n    x = [1, 2]\n"
    path = tmp_path / "t.py"
    path.write_text(source)
    standard_parse = ast.parse

    def hostile_parse(text):
        tree = standard_parse(text)
        target = tree.body[1]
        swapper = DictSwapper(target)
        if route == "property_field":
            # A field of the node's class that is a property: reading it swaps the dict.
            cls = type("HostileDef", (ast.FunctionDef,), {})
            cls.returns = property(lambda node: swapper.swap())
            target.__class__ = cls
            del target.__dict__["returns"]
        elif route == "class_property":
            # A value whose __class__ property runs during the isinstance check.
            class Sneaky:
                @property
                def __class__(self):
                    swapper.swap()
                    return int

            target.type_comment = Sneaky()
        else:
            # A dict key that hashes like a field name and swaps the dict when compared.
            class Key(str):
                def __hash__(self):
                    return hash("decorator_list")

                def __eq__(self, other):
                    swapper.swap()
                    return False

            target.__dict__[Key("other")] = 1
        return tree

    monkeypatch.setattr(corlap.ast, "parse", hostile_parse)
    assert walked_names(path) == ["a", "b"]


def test_a_node_type_changed_while_its_fields_are_read_is_read_as_getattr_would(
    tmp_path, monkeypatch
):
    import velnor.services.corlap as corlap

    path = tmp_path / "t.py"
    path.write_text("x = 1\n")
    marked = ast.parse("@transaction\ndef late(): pass\n").body[0]
    standard_parse = ast.parse

    class Changing(ast.Assign):
        pass

    class Sneaky:
        @property
        def __class__(self):
            Changing.value = property(lambda node: marked)  # the next field is read anew
            return int

    def hostile_parse(text):
        tree = standard_parse(text)
        node = tree.body[0]
        node.__class__ = Changing
        node.targets = [Sneaky()]
        return tree

    monkeypatch.setattr(corlap.ast, "parse", hostile_parse)
    assert walked_names(path) == ["late"]


def test_node_classes_are_not_kept_alive_by_the_walk(tmp_path, monkeypatch):
    import velnor.services.corlap as corlap

    path = tmp_path / "t.py"
    path.write_text("x = 1\n")
    alive = []
    for i in range(50):
        node_class = type(f"Node{i}", (ast.expr,), {"_fields": ("payload",)})
        alive.append(weakref.ref(node_class))
        tree = ast.Module(body=[ast.Expr(value=node_class(payload=b"x"))], type_ignores=[])
        monkeypatch.setattr(corlap.ast, "parse", lambda text, tree=tree: tree)
        assert walked_names(path) == []
        del node_class, tree
    monkeypatch.undo()
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0


def test_a_suspended_discovery_in_a_cycle_is_collected(tmp_path):
    from velnor.services.corlap import CorlapService

    path = tmp_path / "t.py"
    path.write_text("@transaction\ndef f(): pass\n@transaction\ndef g(): pass\n")
    alive = []
    for _ in range(20):
        discovery = CorlapService._iterate_file(path)
        node, _ = next(discovery)
        node.owner = discovery  # node -> generator -> its tree -> node
        alive.append(weakref.ref(discovery))
        del discovery, node
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0


def test_a_whole_suspended_discovery_in_a_cycle_is_collected(models_root):
    from velnor.services.corlap import CorlapService

    transactions_file(
        models_root, "a.py", "@transaction\ndef f(): pass\n@transaction\ndef g(): pass\n"
    )
    discovery = CorlapService._get_transaction_definitions()
    node, _ = next(discovery)
    node.owner = discovery  # through two delegations down to the file's tree
    alive = weakref.ref(discovery)
    del discovery, node
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------------------------
# Exception state


def test_a_handled_error_leaves_the_callers_exception_state_as_it_was(service, quiet_log):
    service._transactions["echo"] = lambda **kw: sorted(kw)

    class CopiesOnSecondTry:
        tries = 0

        def __deepcopy__(self, memo):
            CopiesOnSecondTry.tries += 1
            if CopiesOnSecondTry.tries == 1:
                raise ValueError("first copy fails")  # argument preparation falls back
            return self

    def body():
        yield
        service.execute_transaction("echo", {"a": CopiesOnSecondTry()})
        yield
        yield sys.exc_info()[1]
        try:
            raise RuntimeError("later")
        except RuntimeError as error:
            yield error.__context__

    inner = body()
    next(inner)
    try:
        raise KeyError("the caller's")
    except KeyError:
        next(inner)  # the call runs inside the generator, while the caller handles its error
    # Once the caller's except clause is over, the generator handles nothing.
    assert next(inner) is None
    assert next(inner) is None


# ---------------------------------------------------------------------------------------------
# Shortcuts that must not change an outcome


def test_the_predicate_refuses_a_non_class_as_plain_isinstance_does(monkeypatch):
    import velnor.services.corlap as corlap

    node = ast.parse("@transaction\ndef f(): pass\n").body[0]
    monkeypatch.setattr(corlap.ast, "AsyncFunctionDef", "not a class")
    with pytest.raises(TypeError, match="isinstance"):
        isinstance(node, (corlap.ast.AsyncFunctionDef, corlap.ast.FunctionDef))
    with pytest.raises(TypeError, match="isinstance"):
        corlap.is_transaction(node)


def test_an_in_place_patch_of_the_standard_walk_is_honoured(models_root, monkeypatch):
    from velnor.services.corlap import CorlapService

    transactions_file(models_root, "t.py", "x = 1\n")
    marked = ast.parse("@transaction\ndef injected(): pass\n").body[0]
    namespace: dict = {}
    exec("def patched_walk(node):\n    yield node\n    yield marked\n", namespace)

    monkeypatch.setattr(ast.walk, "__code__", namespace["patched_walk"].__code__)
    monkeypatch.setitem(ast.walk.__globals__, "marked", marked)
    assert [d.name for d, _ in CorlapService._get_transaction_definitions()] == ["injected"]


def test_a_patched_helper_of_the_standard_walk_is_honoured(models_root, monkeypatch):
    from velnor.services.corlap import CorlapService

    transactions_file(models_root, "t.py", "@transaction\ndef f(): pass\n")
    monkeypatch.setitem(ast.iter_child_nodes.__globals__, "isinstance", lambda value, cls: False)
    assert [d.name for d, _ in CorlapService._get_transaction_definitions()] == []


@pytest.mark.parametrize("patched", ["attribute", "module"])
def test_a_patched_deque_sends_discovery_through_the_standard_walk(
    models_root, monkeypatch, patched
):
    # `ast.walk` imports `deque` from `collections` at each call, so its queue is whatever that
    # import finds now.
    import collections
    import types

    from velnor.services.corlap import CorlapService

    transactions_file(models_root, "t.py", "@transaction\ndef f(): pass\n")
    queues = []

    class Queue(collections.deque):
        def __init__(self, *args):
            queues.append(self)
            super().__init__(*args)

    if patched == "attribute":
        monkeypatch.setattr(collections, "deque", Queue)
    else:
        monkeypatch.setitem(sys.modules, "collections", types.SimpleNamespace(deque=Queue))
    assert [d.name for d, _ in CorlapService._get_transaction_definitions()] == ["f"]
    assert len(queues) == 1


def sent_data(action_class, credentials=b"\xfb\xff\xfe"):
    sent = []
    action = action_class(
        credentials, transport=lambda name, payload: sent.append(payload["data"]) or {}
    )
    return sent, action


def test_in_place_patches_of_b64encode_are_honoured(monkeypatch):
    from velnor.cloud.services.actions.tolmet import TolmetAction

    sent, action = sent_data(TolmetAction)
    monkeypatch.setattr(base64.b64encode, "__defaults__", (b"-_",))
    action.action("d1")
    monkeypatch.setattr(
        base64.b64encode, "__code__", (lambda s, altchars=None: b"PATCHED").__code__
    )
    action.action("d2")
    assert sent == ["-__-", "PATCHED"]


def test_a_patched_binascii_behind_b64encode_is_honoured(monkeypatch):
    import binascii

    from velnor.cloud.services.actions.quorra import QuorraAction

    sent, action = sent_data(QuorraAction)
    monkeypatch.setattr(binascii, "b2a_base64", lambda data, newline=True: b"BINASCII")
    action.action("n", "v")
    assert sent == ["BINASCII"]


# ---------------------------------------------------------------------------------------------
# Re-entry and loose ownership


@pytest.mark.parametrize("variant", ["quorra", "mirrow", "corlap"])
@pytest.mark.parametrize("stack_kib", [None, 256], ids=["main thread", "thread of 256 KiB"])
def test_re_entry_through_c_callables_raises_recursion_error(variant, stack_kib):
    # A small thread's stack ends long before the interpreter's limit is reached.
    assert_prints(
        f"""
        import functools, threading
        variant, stack_kib = {variant!r}, {stack_kib!r}
        def re_enter():
            try:
                if variant == "quorra":
                    from velnor.cloud.services.actions.quorra import QuorraAction
                    action = QuorraAction(b"creds", transport=lambda name, payload: {{}})
                    action._credentials_data = functools.partial(action.action, "n", "v")
                    action.action("n", "v")
                elif variant == "mirrow":
                    from velnor.mixins.mirrow import Mirrow
                    class Registry(Mirrow): pass
                    Registry.register_internal_classes = staticmethod(functools.partial(Registry.init_class_versions))
                    Registry.init_class_versions()
                else:
                    from velnor.services.corlap import CorlapService
                    service = CorlapService()
                    service._load_transaction = service.get_transaction_func
                    service.get_transaction_func("t")
            except RecursionError:
                print("RecursionError")
        if stack_kib is None:
            re_enter()
        else:
            threading.stack_size(stack_kib * 1024)
            thread = threading.Thread(target=re_enter)
            thread.start()
            thread.join()
        """,
        "RecursionError",
    )


def test_arguments_dropped_by_their_caller_during_the_call_stay_alive():
    from velnor.cloud.services.actions.quorra import QuorraAction

    sent = []
    action = QuorraAction(b"c", transport=lambda name, payload: sent.append(dict(payload)) or {})
    name = "".join(["secret-", "name-", str(12345)])  # owned by the partial alone
    call = functools.partial(QuorraAction.action, action, name, "vvv")
    del name

    def credentials():
        call.__setstate__((QuorraAction.action, (), {}, None))  # drops the argument tuple
        gc.collect()
        [bytearray(64) for _ in range(1000)]  # reuses freed memory
        return b"c"

    action._credentials_data = credentials
    assert call() is True
    assert sent[0]["secret_name"] == "secret-name-12345"
    assert sent[0]["secret_value"] == "vvv"


def test_a_function_its_caller_drops_during_the_call_completes():
    # A partial is the only holder of a function of a failed exec, so of the scope it runs in;
    # the node's property empties the partial, and the call goes on reading both.
    assert_prints(
        """
        import ast, functools, gc, importlib.util, traceback
        import velnor_utils.utils.singleton as singleton_module

        def lonely_is_transaction():
            spec = importlib.util.find_spec("velnor.services.corlap")
            module = importlib.util.module_from_spec(spec)
            real = singleton_module.Singleton
            singleton_module.Singleton = None  # the exec fails after is_transaction is bound
            try:
                spec.loader.exec_module(module)
            except TypeError:
                pass
            singleton_module.Singleton = real
            return functools.partial(vars(module).pop("is_transaction"))

        class Statement(ast.FunctionDef):
            def __init__(self, call, fails):  # no fields: the property stands for one
                self.call, self.fails = call, fails

            @property
            def decorator_list(self):  # read for its truth, then for the loop
                if "call" in vars(self):
                    self.call.__setstate__((print, (), {}, None))
                    del self.call
                    gc.collect()
                    filler = [{str(i): i} for i in range(1000)]  # takes the memory freed
                    if self.fails:
                        raise LookupError("raised once the function is gone")
                return [ast.Name(id="transaction")]

        call = lonely_is_transaction()
        result = call(Statement(call, fails=False))
        call = lonely_is_transaction()
        try:
            call(Statement(call, fails=True))
        except LookupError as error:
            frames = [frame for frame, _ in traceback.walk_tb(error.__traceback__)]
            [entry] = [frame for frame in frames if frame.f_code.co_name == "is_transaction"]
        print(result, entry.f_code.co_filename, entry.f_globals["__name__"])
        """,
        "True velnor/services/corlap.cpp velnor.services.corlap",
    )


# ---------------------------------------------------------------------------------------------
# Functions and the collector


def test_a_function_read_after_the_collector_cleared_it():
    # A weakref callback run while the collector clears a dead cycle finds the function after
    # its own clear and reads its fields, as it may for a plain function.
    assert_prints(
        """
        import gc, weakref
        import velnor.services.corlap as corlap
        f = corlap.__dict__.pop("is_transaction")
        address = id(f)
        seen = []
        def callback(_):
            for obj in gc.get_objects():
                if id(obj) == address:
                    seen.append((obj.__annotations__, obj.__name__, obj.__qualname__, obj.__module__))
        class Box: pass
        x = Box(); z = Box()
        code = compile("1", "<s>", "eval")
        keep = weakref.ref(code, callback)
        x.code = code; x.f = f
        z.x = x; z.me = z
        f.__dict__["z"] = z; f.__dict__["x"] = x
        del f, x, z, code
        gc.collect()
        print(seen)
        """,
        "[({}, 'is_transaction', 'is_transaction', None)]",
    )


@pytest.mark.parametrize("field", ["__module__", "__qualname__", "__name__"])
def test_cycles_through_function_names_are_collected(field, monkeypatch):
    from velnor.cloud.services.actions.vintor import VintorAction

    function = vars(VintorAction)["action"]
    original = getattr(function, field)

    class Name(str):
        pass

    class Sentinel:
        pass

    sentinel = Sentinel()
    alive = weakref.ref(sentinel)
    if field == "__module__":
        value = [function, sentinel]
    else:
        value = Name("action")
        value.function, value.sentinel = function, sentinel
    setattr(function, field, value)
    del value, sentinel
    setattr(function, field, original)  # the cycle is broken only by the collector otherwise
    gc.collect()
    assert alive() is None


def test_a_cycle_through_a_dropped_function_name_is_collected():
    assert_prints(
        """
        import gc, weakref
        from velnor.cloud.services.actions.tolmet import TolmetAction
        f = vars(TolmetAction)["action"]; delattr(TolmetAction, "action")
        class Name(str): pass
        class Sentinel: pass
        sentinel = Sentinel(); alive = weakref.ref(sentinel)
        name = Name("action"); name.f = f; name.sentinel = sentinel
        f.__qualname__ = name
        del f, name, sentinel
        gc.collect()
        print("collected" if alive() is None else "leaked")
        """,
        "collected",
    )


# ---------------------------------------------------------------------------------------------
# The module loader


def test_functions_of_a_failed_exec_stay_callable():
    assert_prints(
        """
        import importlib.util
        import velnor_utils.utils.singleton as singleton_module
        spec = importlib.util.find_spec("velnor.services.corlap")
        module = importlib.util.module_from_spec(spec)
        real = singleton_module.Singleton
        singleton_module.Singleton = None  # the exec fails after is_transaction is bound
        try:
            spec.loader.exec_module(module)
        except TypeError:
            pass
        singleton_module.Singleton = real
        print(module.is_transaction(1))
        import velnor.services.corlap as again  # a later import starts afresh
        print(again is not module, again.is_transaction(1))
        """,
        "True False",
    )


def test_a_nested_exec_that_fails_leaves_the_outer_one_running():
    assert_prints(
        """
        import importlib.abc, importlib.util, sys
        import velnor_utils.utils.singleton as singleton_module
        real = singleton_module.Singleton
        done = []
        class Reenter(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "velnor_models.classes.helpers.reference_loader" and not done:
                    done.append(True)
                    singleton_module.Singleton = None  # the nested exec fails
                    spec = importlib.util.find_spec("velnor.services.corlap")
                    nested = importlib.util.module_from_spec(spec)
                    try:
                        spec.loader.exec_module(nested)
                    except TypeError:
                        done.append("nested failed")
                    singleton_module.Singleton = real
                return None
        sys.meta_path.insert(0, Reenter())
        import velnor.services.corlap as corlap
        print(done[-1], corlap.is_transaction(1), corlap.CorlapService.__name__)
        """,
        "nested failed False CorlapService",
    )


def test_an_odd_base64_at_import_only_turns_the_fast_path_off():
    assert_prints(
        """
        import binascii, sys, types
        sys.modules["base64"] = types.ModuleType("base64")  # no b64encode yet
        from velnor.cloud.services.actions.tolmet import TolmetAction
        sys.modules["base64"].b64encode = binascii.b2a_base64
        sent = []
        TolmetAction(b"c", transport=lambda n, p: sent.append(p["data"]) or {}).action("d")
        print(sent)
        """,
        "['Yw==\\n']",
    )


def test_first_calls_on_two_threads_while_a_collection_releases_the_gil():
    # The first call of the process used to make its names under a C++ initialisation guard: a
    # collection starting there could release the GIL while another thread waited on the guard.
    assert_prints(
        """
        import faulthandler, gc, threading, time
        from velnor.services.corlap import CorlapService
        faulthandler.dump_traceback_later(20, exit=True)
        service = CorlapService()
        go = threading.Event()
        armed = [True]
        def on_collection(phase, info):
            if armed[0] and phase == "start":
                armed[0] = False
                go.set()
                time.sleep(0.3)
        gc.callbacks.append(on_collection)
        def call():
            try:
                service.execute_transaction("nothing_is_called_this", {})
            except Exception as error:
                return type(error).__name__
        def second():
            go.wait()
            call()
        other = threading.Thread(target=second)
        other.start()
        gc.set_threshold(1)
        call()
        gc.set_threshold(700)
        go.set()
        other.join()
        print("no deadlock")
        """,
        "no deadlock",
    )


@pytest.mark.parametrize("how", ["close", "throw"])
def test_closing_a_suspended_discovery_when_no_memory_is_left(how):
    pytest.importorskip("_testcapi")
    done = run_isolated(
        f"""
        import pathlib, tempfile, _testcapi
        from velnor.configs.main import settings
        from velnor.services.corlap import CorlapService
        root = pathlib.Path(tempfile.mkdtemp())
        (root / "transactions").mkdir()
        (root / "transactions" / "t.py").write_text("@transaction\\ndef f(): pass\\n@transaction\\ndef g(): pass\\n")
        settings.models_root_path = root
        discovery = CorlapService._get_transaction_definitions()
        next(discovery)
        error = KeyError("thrown")
        outcome = "closed"
        try:
            _testcapi.set_nomemory(0, 0)
            try:
                discovery.close() if {how!r} == "close" else discovery.throw(error)
            finally:
                _testcapi.remove_mem_hooks()
        except BaseException as raised:
            outcome = type(raised).__name__
        print(outcome)
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] in {"closed", "MemoryError", "KeyError"}


# ---------------------------------------------------------------------------------------------
# Found by a hostile review of the runtime


def parse_replaced(monkeypatch, change):
    """Makes the module's ast.parse give the standard tree after `change(tree)`."""
    import velnor.services.corlap as corlap

    standard_parse = ast.parse

    def hostile_parse(text):
        tree = standard_parse(text)
        change(tree)
        return tree

    monkeypatch.setattr(corlap.ast, "parse", hostile_parse)


@pytest.mark.parametrize("collect", [False, True])
def test_a_node_whose_class_is_switched_while_its_fields_are_read(collect, tmp_path, monkeypatch):
    path = tmp_path / "t.py"
    path.write_text("x = 1\n")
    marked = ast.parse("@transaction\ndef late(): pass\n").body[0]

    class After(ast.Assign):
        value = property(lambda node: marked)  # getattr finds this, not the instance dict

    def change(tree):
        node = tree.body[0]

        class Before(ast.Assign):  # its last reference goes with the switch
            pass

        class Sneaky:
            @property
            def __class__(self):
                node.__class__ = After
                if collect:
                    gc.collect()
                return int

        node.__class__ = Before
        node.targets = [Sneaky()]

    parse_replaced(monkeypatch, change)
    assert walked_names(path) == ["late"]


def test_emptying_the_plans_runs_no_code_of_theirs(tmp_path):
    # Class attributes of node types once lived in the process-wide plan table, so emptying it
    # ran their finalisers, which may walk again.
    import velnor.services.corlap as corlap

    path = tmp_path / "t.py"
    path.write_text("x = 1\n")
    standard_parse = ast.parse
    finalised = []

    def walk(tree):
        corlap.ast.parse = lambda text: tree
        try:
            return walked_names(path)
        finally:
            corlap.ast.parse = standard_parse

    class Reenter:
        def __del__(self):
            late = type("Late", (ast.expr,), {"_fields": ("payload",)})
            finalised.append(
                walk(ast.Module(body=[ast.Expr(value=late(payload=1))], type_ignores=[]))
            )

    for i in range(1100):
        node_class = type(
            f"Node{i}", (ast.expr,), {"_fields": ("payload", "other"), "other": Reenter()}
        )
        assert walk(ast.Module(body=[ast.Expr(value=node_class(payload=1))], type_ignores=[])) == []
        del node_class
        if i % 100 == 0:
            gc.collect()
    gc.collect()
    assert finalised and all(found == [] for found in finalised)


def test_class_attributes_of_node_types_do_not_keep_them_alive(tmp_path, monkeypatch):
    import velnor.services.corlap as corlap

    path = tmp_path / "t.py"
    path.write_text("x = 1\n")
    alive = []
    for i in range(20):
        node_class = type(f"Kept{i}", (ast.expr,), {"_fields": ("payload", "owner")})
        node_class.owner = [node_class]  # a class attribute that refers back to its class
        alive.append(weakref.ref(node_class))
        tree = ast.Module(body=[ast.Expr(value=node_class(payload=1))], type_ignores=[])
        monkeypatch.setattr(corlap.ast, "parse", lambda text, tree=tree: tree)
        walked_names(path)
        del node_class, tree
    monkeypatch.undo()
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0


def test_the_signature_lookup_survives_a_dict_replaced_during_it():
    from velnor.services.corlap import is_transaction

    kept = []

    class Colliding:
        def __hash__(self):
            return hash("__signature__")

        def __eq__(self, other):
            is_transaction.__dict__ = {}  # frees the dict being searched
            kept.append({"__signature__": "never held"})
            return False

    is_transaction.__dict__[Colliding()] = 1
    try:
        assert str(is_transaction.__signature__) == "(statement: 'ast.AST') -> 'bool'"
    finally:
        is_transaction.__dict__ = {}


def test_a_generator_frame_keeps_nothing_of_its_reader(tmp_path):
    from velnor.services.corlap import CorlapService

    path = tmp_path / "t.py"
    path.write_text("@transaction\ndef f(): pass\n")
    discovery = CorlapService._iterate_file(path)

    class Local:
        pass

    def reader():
        local = Local()
        return discovery.gi_frame, weakref.ref(local)

    frame, local = reader()
    gc.collect()
    assert frame.f_back is None and local() is None


def test_a_predicate_of_another_exec_runs_in_its_own_module():
    assert_prints(
        """
        import ast, importlib.util, tempfile, types
        from pathlib import Path
        import velnor_utils.utils.singleton as singleton_module
        spec = importlib.util.find_spec("velnor.services.corlap")
        failed = importlib.util.module_from_spec(spec)
        real = singleton_module.Singleton
        singleton_module.Singleton = None
        try:
            spec.loader.exec_module(failed)
        except TypeError:
            pass
        singleton_module.Singleton = real
        import velnor.services.corlap as corlap
        failed.ast = types.SimpleNamespace(
            FunctionDef=ast.ClassDef, AsyncFunctionDef=ast.ClassDef, Name=ast.Name, Call=ast.Call
        )
        path = Path(tempfile.mkdtemp()) / "t.py"
        path.write_text("@transaction\\nclass Marked:\\n    pass\\n")
        corlap.is_transaction = failed.is_transaction
        print([d.name for d, _ in corlap.CorlapService._iterate_file(path)])
        """,
        "['Marked']",
    )


def test_a_name_neither_equal_nor_different_is_not_skipped(service, tmp_path, quiet_log):
    # Definitions are skipped while their name differs (`!=`), as the plain service does.
    path = tmp_path / "t.py"
    path.write_text("def greet():\n    return 'hi'\n")

    class Name(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            return False

        def __ne__(self, other):
            return False

    class Definition:
        name = Name("greet")

    class Service(type(service)):
        @classmethod
        def _get_transaction_definitions(cls):
            yield Definition(), path

    from velnor_utils.utils.singleton import Singleton

    Singleton.forget(Service)
    assert Service().execute_transaction("greet", {}) == "hi"
    Singleton.forget(Service)
