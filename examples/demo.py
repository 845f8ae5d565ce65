"""Runs the example shop through the native service modules, on the framework stand-ins."""

import asyncio
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
sys.path[:0] = [str(EXAMPLES.parent / "standin"), str(EXAMPLES / "shop")]

from shop_models import Customer, Product  # noqa: E402
from velnor.configs.main import settings  # noqa: E402
from velnor.services.corlap import CorlapService  # noqa: E402


def heading(title: str) -> None:
    print(f"\n== {title} ==")


def table(rows: list[tuple[str, ...]], header: tuple[str, ...]) -> None:
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows, strict=True)]
    for row in [header, tuple("-" * w for w in widths), *rows]:
        print("  ".join(str(cell).ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip())


def run_transactions() -> None:
    heading("Transactions (velnor.services.corlap)")
    settings.models_root_path = EXAMPLES / "shop" / "models"
    ada = Customer("c-1", name="Ada Lovelace").save()
    lamp = Product("p-7", title="Desk lamp", price=24.5).save()
    service = CorlapService()
    found = service._get_transaction_definitions()
    definitions = sorted((d.name, str(p.relative_to(settings.models_root_path))) for d, p in found)
    table(definitions, ("transaction", "file"))
    print()
    asyncio.set_event_loop(asyncio.new_event_loop())
    calls = [
        ("welcome", {"name": "Ada"}),
        ("place_order", {"customer": ada.reference(), "product": lamp.reference(), "quantity": 3}),
        ("daily_total", {"amounts": [24.5, 73.5, 12.25]}),
    ]
    for name, args in calls:
        result = service.execute_transaction(name, args)
        print(f"{name}\n  arguments: {args!r}\n  result:    {result!r}")


def main() -> None:
    run_transactions()


if __name__ == "__main__":
    main()
