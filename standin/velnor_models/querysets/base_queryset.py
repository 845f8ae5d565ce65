"""Lazy, chainable queries over the records of one model class.

Each step returns a new query set, so a partly built query can be reused. Nothing touches the
database until `execute()`.
"""

from typing import Any

from velnor_models.querysets import executor
from velnor_utils.models.enums import Versions


class FieldError(ValueError):
    """A field path that does not name a queryable field."""


def _column(field_path: str) -> str:
    try:
        return executor.COLUMNS[field_path]
    except KeyError:
        raise FieldError(f"cannot query on field {field_path!r}") from None


class QuerySet:
    def __init__(
        self,
        model: type,
        alias: str = executor.DEFAULT_DB_ALIAS,
        filters: tuple[tuple[str, Any], ...] = (),
        ordering: tuple[str, ...] = (),
    ) -> None:
        self.model = model
        self.alias = alias
        self.filters = filters
        self.ordering = ordering

    def _copy(self, **changes: Any) -> "QuerySet":
        state = {"alias": self.alias, "filters": self.filters, "ordering": self.ordering}
        return type(self)(self.model, **(state | changes))

    def using(self, alias: str, /) -> "QuerySet":
        return self._copy(alias=alias)

    def filter(self, **conditions: Any) -> "QuerySet":
        for field_path in conditions:
            _column(field_path)
        return self._copy(filters=self.filters + tuple(conditions.items()))

    def order_by(self, *field_paths: str) -> "QuerySet":
        """Replace the ordering; a leading "-" sorts that field descending."""
        for field_path in field_paths:
            _column(field_path.removeprefix("-"))
        return self._copy(ordering=tuple(field_paths))

    def execute(self) -> list[Any]:
        model_name = self.model.__name__
        executor.log_query(
            executor.ExecutedQuery(model_name, self.alias, self.filters, self.ordering)
        )
        conditions = [
            (_column(field_path), value)
            for field_path, value in self.filters
            if value is not Versions.ALL
        ]
        ordering = [(_column(p.removeprefix("-")), p.startswith("-")) for p in self.ordering]
        rows = executor.select_records(model_name, self.alias, conditions, ordering)
        return [self.model.from_row(row) for row in rows]

    def __repr__(self) -> str:
        return (
            f"<QuerySet {self.model.__name__} using={self.alias!r}"
            f" filters={self.filters!r} ordering={self.ordering!r}>"
        )


class QuerySetDescriptor:
    """`Model.objects`: a fresh query set over the model class it is read from."""

    def __get__(self, instance: object, owner: type) -> QuerySet:
        return QuerySet(owner)
