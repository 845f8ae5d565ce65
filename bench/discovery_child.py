"""A process that holds a heap of a given size and times discoveries on request.

Started by run.py with the number of list items to hold and the models root to discover. It
answers "ready" once set up, then reads one variant name a line (velnor, python, floor) and
answers each with the seconds that one run of it took, the collector having run first. An empty
line ends it.
"""

import gc
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path[:0] = [str(BENCH.parent / "standin"), str(BENCH)]

import floors  # noqa: E402
import plain_corlap  # noqa: E402
from velnor.configs.main import settings  # noqa: E402
from velnor.errors import TransactionNotFoundError  # noqa: E402
from velnor.services import corlap  # noqa: E402

MISSING = "no_transaction_bears_this_name"


def look_up_missing(service: object) -> None:
    try:
        service.get_transaction_func(MISSING)  # type: ignore[attr-defined]
    except TransactionNotFoundError:
        return
    raise AssertionError(f"{MISSING} was found")


def main() -> None:
    items, models_root = int(sys.argv[1]), Path(sys.argv[2])
    # Untracked items in one tracked list: nothing for the collector to free, everything for a
    # full collection to visit, as in a long-lived process that holds its data in memory.
    heap = [None] * items
    settings.models_root_path = models_root
    native, plain = corlap.CorlapService(), plain_corlap.CorlapService()
    variants = {
        "velnor": lambda: look_up_missing(native),
        "python": lambda: look_up_missing(plain),
        "floor": lambda: floors.read_and_parse(models_root / "transactions"),
    }
    for run in variants.values():
        run()
    print("ready", flush=True)
    for line in sys.stdin:
        name = line.strip()
        if not name:
            break
        gc.collect()
        start = time.perf_counter()
        variants[name]()
        print(time.perf_counter() - start, flush=True)
    del heap


if __name__ == "__main__":
    main()
