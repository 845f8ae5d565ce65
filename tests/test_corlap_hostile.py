"""Odd settings, paths, trees and transactions: the host's error, never a crash."""

import ast
import os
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
