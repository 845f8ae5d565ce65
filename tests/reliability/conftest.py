"""Fixtures shared by the reliability tests: a quiet failure log and a small application."""

import logging
from pathlib import Path

import pytest
from corlap_app import transactions_file

CORLAP_LOGGER = "velnor.services.corlap"

# Transactions of every shape the service runs: plain, async, reference-taking, failing, and one
# whose string annotation makes argument preparation fall back.
SHOP = """
import asyncio
from velnor_models.classes.model import Model


class Customer(Model):
    pass


@transaction
def greet(name, punctuation="!"):
    return f"hello {name}{punctuation}"


@transaction
async def double(x):
    await asyncio.sleep(0)
    return x * 2


@transaction
def describe(customer: Customer, note: str = ""):
    return customer.object_id, note


@transaction
def fail(reason):
    raise ValueError(reason)


@transaction
def quoted(customer: "Customer"):
    return customer
"""


@pytest.fixture
def quiet_log(monkeypatch: pytest.MonkeyPatch) -> logging.Logger:
    """The service's failure log, on a logger of its own that drops each record: pytest's log
    capture would keep every record, and the arguments it holds, for the rest of the test."""
    import velnor.services.corlap as corlap

    logger = logging.Logger(CORLAP_LOGGER)
    logger.addHandler(logging.NullHandler())
    monkeypatch.setattr(corlap, "logger", logger)
    return logger


@pytest.fixture
def shop(models_root: Path) -> Path:
    transactions_file(models_root, "shop.py", SHOP)
    return models_root
