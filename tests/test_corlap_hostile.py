"""Odd settings, paths, trees and transactions: the host's error, never a crash."""

import ast
import os
import sys
import warnings
from pathlib import PosixPath

import pytest
from corlap_app import transactions_file
from velnor.configs.main import settings
from velnor.services.corlap import CorlapService


def names():
    return [definition.name for definition, _ in CorlapService._get_transaction_definitions()]


class Raising(PosixPath):
    def exists(self):
        raise PermissionError("exists refused")


@pytest.mark.parametrize(
    "root, error",
    [
        (None, TypeError),
        (42, TypeError),
        ("text/root", TypeError),
        (Raising("/tmp"), PermissionError),
    ],
)
def test_settings_that_cannot_be_walked(monkeypatch, root, error):
    monkeypatch.setattr(settings, "models_root_path", root)
    with pytest.raises(error):
        names()


def test_settings_without_the_attribute(monkeypatch):
    monkeypatch.delattr(settings, "models_root_path")
    with pytest.raises(AttributeError):
        names()


def test_symlink_loop_and_link_to_a_parent_end(models_root):
    # The host's symlink limit makes the walk back up end: deeper paths no longer exist.
    transactions = models_root / "transactions"
    transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")
    os.symlink("loop", transactions / "loop")
    os.symlink("..", transactions / "up")
    found = names()
    assert set(found) == {"t"} and len(found) > 1


def test_unreadable_bytes_raise_the_decoding_error(models_root):
    (models_root / "transactions").mkdir()
    (models_root / "transactions" / "t.py").write_bytes(b"\xff\xfe\x00bad")
    with pytest.raises(UnicodeDecodeError):
        names()


def test_deep_and_wide_trees(models_root):
    nested = "x = " + "[" * 90 + "]" * 90 + "\n"
    wide = "".join(f"@transaction\ndef t{i}(): pass\n" for i in range(2000))
    transactions_file(models_root, "t.py", nested + wide)
    assert len(names()) == 2000


def test_node_fields_that_raise_reach_the_caller(models_root, monkeypatch):
    transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")

    class Exploding:
        def __get__(self, instance, owner):
            raise RuntimeError("fields refused")

    monkeypatch.setattr(ast.FunctionDef, "_fields", Exploding())
    with pytest.raises(RuntimeError, match="fields refused"):
        names()


def test_annotations_that_raise_fall_back_to_copies(models_root, service):
    transactions_file(
        models_root,
        "t.py",
        """
        class Hostile:
            reads = 0

            @property
            def __annotations__(self):
                Hostile.reads += 1
                if Hostile.reads == 1:
                    raise RuntimeError("no annotations")
                return {}

            def __call__(self, **kwargs):
                return kwargs

        @transaction
        def shout(): pass

        shout = Hostile()
        """,
    )
    reference = {"ref": {"class_name": "Customer", "object_id": "x"}}
    assert service.execute_transaction("shout", {"a": reference}) == {"a": reference}


@pytest.mark.parametrize(
    "yielded, error",
    [
        (("only one",), ValueError),
        ((1, 2, 3), ValueError),
        (None, TypeError),
        ((object(), "p"), AttributeError),
    ],
)
def test_overrides_yielding_odd_pairs(models_root, service, yielded, error):
    class Service(CorlapService):
        @classmethod
        def _get_transaction_definitions(cls):
            yield yielded

    from velnor_utils.utils.singleton import Singleton

    Singleton.forget(Service)
    with pytest.raises(error):
        Service().get_transaction_func("t")


def test_endless_delegation_is_a_recursion_error(models_root):
    transactions_file(models_root, "t.py", "@transaction\ndef t(): pass\n")

    class Service(CorlapService):
        @classmethod
        def _iterate_file(cls, file_path):
            yield from cls._iterate_module(file_path)

    with pytest.raises(RecursionError):
        list(Service._get_transaction_definitions())


LATE = "x = 1\n@transaction\ndef late(): pass\n"


def hide_definition(tree: ast.Module) -> None:
    """`x = <the definition>`: still a child of the tree, now under an expression."""
    [assignment] = [n for n in tree.body if isinstance(n, ast.Assign)]
    [definition] = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "late"]
    tree.body.remove(definition)
    assignment.value.value = definition


def test_a_tracer_gets_the_parse_and_may_change_its_tree(models_root):
    transactions_file(models_root, "t.py", LATE)
    parse_code = ast.parse.__code__

    def tracer(frame, event, arg):
        if frame.f_code is not parse_code:
            return None
        if event == "return" and isinstance(arg, ast.Module):
            hide_definition(arg)
        return tracer

    sys.settrace(tracer)
    try:
        found = names()
    finally:
        sys.settrace(None)
    assert found == ["late"]


def test_a_profiler_sees_the_calls_plain_code_makes(models_root):
    transactions_file(models_root, "t.py", LATE)
    called: set[str] = set()

    def profiler(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == ast.__file__:
            called.add(frame.f_code.co_name)

    sys.setprofile(profiler)
    try:
        found = names()
    finally:
        sys.setprofile(None)
    assert found == ["late"]
    assert {"parse", "walk", "iter_child_nodes"} <= called


@pytest.mark.parametrize("tool", ["in use", "freed, its events still set", "on the parse alone"])
def test_a_monitoring_tool_sees_the_calls_and_may_change_the_tree(models_root, monitor, tool):
    transactions_file(models_root, "t.py", LATE)
    parse_code = ast.parse.__code__
    called: set[str] = set()

    def started(code, offset):
        if code.co_filename == ast.__file__:
            called.add(code.co_name)

    def returned(code, offset, value):
        if code is parse_code and isinstance(value, ast.Module):
            hide_definition(value)

    events = sys.monitoring.events
    alone = parse_code if tool == "on the parse alone" else None
    with monitor({events.PY_START: started, events.PY_RETURN: returned}, alone):
        if tool == "freed, its events still set":  # the callbacks still run
            sys.monitoring.free_tool_id(sys.monitoring.PROFILER_ID)
        found = names()
    assert found == ["late"]
    assert called == {"parse"} if alone else {"parse", "walk", "iter_child_nodes"} <= called


class TreeText(PosixPath):
    """A path whose text is a syntax tree: compile hands a tree back as it is."""

    def read_text(self, *args, **kwargs):
        tree = ast.parse(LATE)
        hide_definition(tree)
        return tree


def test_a_read_text_that_returns_a_tree(models_root):
    path = transactions_file(models_root, "t.py", LATE)
    assert [d.name for d, _ in CorlapService._iterate_file(TreeText(path))] == ["late"]


@pytest.mark.parametrize(
    "source",
    [
        "# -*- coding: latin-1 -*-\ntext = 'caf\u00e9'\n@transaction\ndef a(): pass\n",
        "\ufeff@transaction\ndef a(): pass\n",
        "text = 'a\\q'\n@transaction\ndef a(): pass\n",
        "@transaction\ndef a(): pass\n\x00",
        "@transaction\ndef a(): pass\n\ud800",
        b"@transaction\ndef a(): pass\n",
    ],
    ids=["coding-cookie", "bom", "warning", "null-byte", "surrogate", "bytes"],
)
def test_the_parse_is_the_standard_one(models_root, recwarn, source):
    # Whatever the text, the tree (or the error) is the one ast.parse gives.
    class Text(PosixPath):
        def read_text(self, *args, **kwargs):
            return source

    path = Text(transactions_file(models_root, "t.py", ""))
    warnings.simplefilter("ignore")
    try:
        expected = [n.name for n in ast.walk(ast.parse(source)) if isinstance(n, ast.FunctionDef)]
    except Exception as error:
        with pytest.raises(type(error)) as raised:
            list(CorlapService._iterate_file(path))
        assert str(raised.value) == str(error)
    else:
        assert [d.name for d, _ in CorlapService._iterate_file(path)] == expected
