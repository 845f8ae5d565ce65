"""Puts the framework stand-ins on sys.path ahead of the tests, and shared fixtures."""

import sys
from pathlib import Path

import pytest

STANDIN = Path(__file__).resolve().parent.parent / "standin"
if str(STANDIN) not in sys.path:
    sys.path.insert(0, str(STANDIN))


@pytest.fixture
def models_root(tmp_path, monkeypatch):
    """An empty models root that the settings point at (name-ordered listing)."""
    from corlap_app import SortedPath
    from velnor.configs.main import settings

    root = SortedPath(tmp_path / "models")
    root.mkdir()
    monkeypatch.setattr(settings, "models_root_path", root)
    return root


@pytest.fixture
def service():
    """A fresh shared service: the metaclass keeps one per class."""
    from velnor.services.corlap import CorlapService
    from velnor_utils.utils.singleton import Singleton

    Singleton.forget(CorlapService)
    yield CorlapService()
    Singleton.forget(CorlapService)
