"""Turns a reference into the model object it designates."""

from velnor_models.classes.model import Model
from velnor_utils.models.data_models.reference import Reference


class ReferenceLoader:
    def __init__(self, reference: Reference) -> None:
        self.reference = reference

    def load_reference(self) -> Model:
        return Model.class_named(self.reference.class_name).load(self.reference.object_id)
