"""The example shop's model classes."""

from velnor_models.classes.model import Model


class Customer(Model):
    pass


class Product(Model):
    pass
