"""Puts the framework stand-ins on sys.path ahead of the tests."""

import sys
from pathlib import Path

STANDIN = Path(__file__).resolve().parent.parent / "standin"
if str(STANDIN) not in sys.path:
    sys.path.insert(0, str(STANDIN))
