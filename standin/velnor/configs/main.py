"""Framework settings: only what the services read."""

from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class Settings:
    models_root_path: Path = field(default_factory=lambda: Path("models"))


settings = Settings()
