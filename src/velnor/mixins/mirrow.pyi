"""Rebuilds the class-version registry from the lakehouse records."""

from velnor_models.classes.model import Model

class Mirrow:
    @classmethod
    def _create_table(cls, schema_object: Model): ...
    @classmethod
    def init_class_versions(cls, *, create_tables: bool = False): ...
    @staticmethod
    def register_internal_classes(): ...
