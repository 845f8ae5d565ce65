"""Rebuilds the class-version registry from the lakehouse records."""

from velnor_models.classes.model import Model
from velnor_models.querysets.executor import LAKEHOUSE_DB_ALIAS as LAKEHOUSE_DB_ALIAS

class Mirrow:
    @classmethod
    def _create_table(cls, schema_object: Model): ...
    @classmethod
    def init_class_versions(cls, *, create_tables: bool = False): ...
    @staticmethod
    def register_internal_classes(): ...
