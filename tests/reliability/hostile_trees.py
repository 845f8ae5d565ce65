"""Hostile trees for the discovery: each a file walked every way, the hostile objects made
afresh for each walk. test_differential.py sends them to a worker process (walks.py) by name:
a walk that crashes ends that process, not the test run.
"""

import ast
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from walks import WALK_PATHS, Log, Walked, walk_file, walk_path

SOURCE = """\
@transaction
def top():
    x = [1, 2]

    class Inner:
        @transaction
        def method(self):
            pass

@other
@transaction(retries=2)
async def later():
    pass
"""


@dataclass
class Scenario:
    """A hostile file: changes made before the walk, a parse that builds the tree, a consumer
    that acts at each yield."""

    prepare: Callable[[pytest.MonkeyPatch, Log], None] = lambda patch, log: None
    parse: Callable[[str, Log], Any] | None = None
    consume: Callable[[Any, Log], None] | None = None

    def parse_logging_to(self, log: Log) -> Callable[[str], Any] | None:
        parse = self.parse
        return None if parse is None else lambda text: parse(text, log)


def marked(name: str) -> ast.FunctionDef:
    return ast.parse(f"@transaction\ndef {name}(): pass\n").body[0]  # type: ignore[return-value]


def logged_field(log: Log, name: str, fail: type[Exception] | None = None) -> property:
    """A class-level field that logs each read and keeps its value in the instance dict."""

    def read(node: Any) -> Any:
        log.append(f"read {type(node).__name__}.{name}")
        if fail is not None:
            raise fail(f"{name} refused")
        return node.__dict__.get("_" + name, [])

    def write(node: Any, value: Any) -> None:
        node.__dict__["_" + name] = value

    return property(read, write)


def tree_from(change: Callable[[ast.Module, Log], None]) -> Callable[[str, Log], Any]:
    def parse(text: str, log: Log) -> ast.Module:
        tree = ast.parse(text)
        change(tree, log)
        return tree

    return parse


class Reversed(list):
    def __iter__(self) -> Iterator[Any]:
        return reversed(list(list.__iter__(self)))


class LoggedFields:
    """An iterable of field names, logging each one handed out."""

    def __init__(self, names: tuple[str, ...], log: Log) -> None:
        self.names, self.log = names, log

    def __iter__(self) -> Iterator[str]:
        for name in self.names:
            self.log.append(f"field {name}")
            yield name


def claiming(cls: type, log: Log, **fields: Any) -> Any:
    """An object that is no node but claims to be a `cls` through `__class__`."""

    class Claim:
        _fields = tuple(fields)

        @property
        def __class__(self) -> type:  # type: ignore[override]
            log.append(f"class of claim to {cls.__name__}")
            return cls

    claim = Claim()
    claim.__dict__.update(fields)
    return claim


class Subclassed(ast.FunctionDef):
    _fields = (*ast.FunctionDef._fields, "extra")


class Odd(ast.AST):
    _fields = ("inner", "missing")


class Named(str):
    """Text that logs its comparisons."""

    log: Log = []

    def __eq__(self, other: object) -> bool:
        Named.log.append(f"compare {str.__str__(self)}")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def _set(node: Any, **values: Any) -> None:
    for name, value in values.items():
        setattr(node, name, value)


def _subclassed(tree: ast.Module, log: Log) -> None:
    top = tree.body[0]
    node = Subclassed(**{name: getattr(top, name) for name in ast.FunctionDef._fields})
    node.extra = [marked("in_extra")]
    node.lineno = top.lineno
    tree.body[0] = node


def _looked(tree: ast.Module, log: Log) -> None:
    class Looked(ast.FunctionDef):
        def __getattribute__(self, name: str) -> Any:
            if name in ("body", "decorator_list", "name"):
                log.append(f"looked up {name}")
            return super().__getattribute__(name)

    top = tree.body[0]
    node = Looked(**{name: getattr(top, name) for name in ast.FunctionDef._fields})
    node.lineno = top.lineno
    tree.body[0] = node


def _growing(tree: ast.Module, log: Log) -> None:
    class Growing(list):
        def __iter__(self) -> Iterator[Any]:
            for item in list.__iter__(self):
                log.append("item")
                if len(self) < 3:
                    self.append(marked("appended_while_walked"))
                yield item

    tree.body = Growing(tree.body)


def _named_decorator(tree: ast.Module, log: Log) -> None:
    Named.log = log
    tree.body[0].decorator_list[0].id = Named("transaction")
    tree.body[1].decorator_list[0].id = Named("other")


def _odd_decorators(tree: ast.Module, log: Log) -> None:
    class Falsy(list):
        def __bool__(self) -> bool:
            log.append("decorators tested")
            return False

        def __len__(self) -> int:
            return 1

    tree.body[0].decorator_list = Falsy(tree.body[0].decorator_list)


def _consumer_adds_to_an_expression(definition: Any, log: Log) -> None:
    if definition.name == "top":
        definition.body[0].value.elts.append(marked("in_expression"))


def _dict_replaced_by_a_list_item(tree: ast.Module, log: Log) -> None:
    assign = tree.body[0].body[0]  # x = [1, 2], its fields read after the function is handed out

    class Item:
        @property
        def __class__(self) -> type:  # type: ignore[override]
            assign.__dict__ = {"junk": 1}  # drops the dict that holds the next fields
            return Item

    assign.targets = [Item()]


def _dict_replaced_by_a_key(tree: ast.Module, log: Log) -> None:
    assign = tree.body[0].body[0]

    class Key(str):
        def __hash__(self) -> int:
            return hash("value")

        def __eq__(self, other: object) -> bool:
            assign.__dict__ = {"junk": 1}
            return False

    assign.__dict__ = {Key("zzz"): 1, **assign.__dict__}


def _dict_replaced_by_a_field(patch: pytest.MonkeyPatch, log: Log) -> None:
    def read(node: Any) -> Any:
        fields = node.__dict__
        node.__dict__ = {"junk": 1}
        return fields.get("_targets", [])

    def write(node: Any, value: Any) -> None:
        node.__dict__["_targets"] = value

    patch.setattr(ast.Assign, "targets", property(read, write), raising=False)


def _next_field_changed_by_a_list_item(change: Callable[[ast.Assign], None]) -> Scenario:
    def parse(text: str, log: Log) -> ast.Module:
        tree = ast.parse(text)
        assign = tree.body[0].body[0]  # x = [1, 2]: `value` is read after `targets`

        class Item:
            @property
            def __class__(self) -> type:  # type: ignore[override]
                change(assign)  # the same dict, changed in place
                return Item

        assign.targets = [Item()]
        return tree

    return Scenario(parse=parse)


def _own_fields_given_while_walked() -> Scenario:
    """A node of a class whose earlier node has been read gets `_fields` of its own before it is
    read: its class's instances share one more key."""
    late: list[Odd] = []

    def parse(text: str, log: Log) -> ast.Module:
        tree = ast.parse(text)
        tree.body.insert(0, Odd(inner=[]))  # read before `top` is handed out
        late[:] = [Odd(inner=[])]
        tree.body.extend(late)
        return tree

    def consume(definition: Any, log: Log) -> None:
        if definition.name == "top" and late:
            node = late.pop()
            node._fields = ("more",)
            node.more = [marked("under_own_fields")]

    return Scenario(parse=parse, consume=consume)


SCENARIOS: dict[str, Scenario] = {
    "a field as a class property": Scenario(
        prepare=lambda patch, log: patch.setattr(
            ast.FunctionDef, "body", logged_field(log, "body"), raising=False
        )
    ),
    "an expression field as a class property": Scenario(
        prepare=lambda patch, log: patch.setattr(
            ast.Constant, "kind", logged_field(log, "kind"), raising=False
        )
    ),
    "a field property raising AttributeError": Scenario(
        prepare=lambda patch, log: patch.setattr(
            ast.ClassDef, "body", logged_field(log, "body", AttributeError), raising=False
        )
    ),
    "a field property raising ValueError": Scenario(
        prepare=lambda patch, log: patch.setattr(
            ast.ClassDef, "bases", logged_field(log, "bases", ValueError), raising=False
        )
    ),
    "_fields of the instance": Scenario(
        parse=tree_from(
            lambda tree, log: _set(tree.body[0], _fields=("missing", "decorator_list", "body"))
        )
    ),
    "_fields as a list": Scenario(
        parse=tree_from(lambda tree, log: _set(tree, _fields=["type_ignores", "body"]))
    ),
    "_fields handed out by an iterator": Scenario(
        parse=tree_from(
            lambda tree, log: _set(tree, _fields=LoggedFields(("body", "missing"), log))
        )
    ),
    "_fields missing a field": Scenario(
        prepare=lambda patch, log: patch.setattr(
            ast.FunctionDef, "_fields", ("name", "args", "returns")
        )
    ),
    "a deleted field": Scenario(parse=tree_from(lambda tree, log: delattr(tree.body[0], "body"))),
    "a replaced __dict__": Scenario(
        parse=tree_from(
            lambda tree, log: _set(tree.body[0], __dict__={**vars(tree.body[0]), "extra": 1})
        )
    ),
    "a node subclass with an extra field": Scenario(parse=tree_from(_subclassed)),
    "a node subclass reading its own attributes": Scenario(parse=tree_from(_looked)),
    "a node class of the user's": Scenario(
        parse=tree_from(lambda tree, log: tree.body.append(Odd(inner=[marked("in_odd")])))
    ),
    "a list subclass in a field": Scenario(
        parse=tree_from(lambda tree, log: _set(tree, body=Reversed(tree.body)))
    ),
    "a list that grows while it is walked": Scenario(parse=tree_from(_growing)),
    "a tuple in a field": Scenario(
        parse=tree_from(lambda tree, log: _set(tree, body=tuple(tree.body)))
    ),
    "an object claiming to be a definition": Scenario(
        parse=tree_from(
            lambda tree, log: tree.body.append(
                claiming(
                    ast.FunctionDef,
                    log,
                    name="claimed",
                    decorator_list=[ast.Name(id="transaction")],
                    body=[marked("under_claim")],
                )  # fmt: skip
            )
        )
    ),
    "an object claiming to be a node in an expression": Scenario(
        parse=tree_from(
            lambda tree, log: (
                tree.body[0]
                .body[0]
                .value.elts.append(
                    claiming(ast.expr, log, inner=[marked("under_expression_claim")])
                )
            )
        )
    ),
    "a decorator name that logs its comparisons": Scenario(parse=tree_from(_named_decorator)),
    "decorators that test false": Scenario(parse=tree_from(_odd_decorators)),
    "a consumer adding to an expression": Scenario(consume=_consumer_adds_to_an_expression),
    "a consumer emptying a body": Scenario(
        consume=lambda definition, log: (
            definition.body.clear() if definition.name == "top" else None
        )
    ),
    "a list item whose class check replaces its node's __dict__": Scenario(
        parse=tree_from(_dict_replaced_by_a_list_item)
    ),
    "an instance dict key whose comparison replaces the __dict__": Scenario(
        parse=tree_from(_dict_replaced_by_a_key)
    ),
    "a field property that replaces the node's __dict__": Scenario(
        prepare=_dict_replaced_by_a_field
    ),
    "a list item whose class check deletes its node's next field": _next_field_changed_by_a_list_item(
        lambda assign: delattr(assign, "value")
    ),
    "a list item whose class check sets its node's next field": _next_field_changed_by_a_list_item(
        lambda assign: setattr(assign, "value", ast.List(elts=[marked("set_while_read")]))
    ),
    "_fields given to a node of a class already read": _own_fields_given_while_walked(),
}


def walked_every_way(path: Path, scenario: "Scenario") -> dict[str, Walked]:
    """The file walked every way in this process, the scenario's hostile objects made afresh
    for each walk."""
    outcomes = {}
    for way in WALK_PATHS:
        log: Log = []
        with pytest.MonkeyPatch.context() as patch:
            scenario.prepare(patch, log)
            with walk_path(way, scenario.parse_logging_to(log)):
                outcomes[way] = walk_file(path, log, scenario.consume)
    return outcomes
