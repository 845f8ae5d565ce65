"""The files the benchmarks run over, made once under build/bench/ and reused.

Each interpreter keeps its own copy of each corpus. A corpus is built in a scratch folder and renamed
into place when complete, with a stamp that says what it was made from; a corpus whose stamp
differs is made again.
"""

import ast
import json
import random
import shutil
import sys
import sysconfig
import tempfile
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH_BUILD = ROOT / "build" / "bench"
STAMP = ".corpus.json"
# Bump when a corpus changes shape, so that older ones are made again.
CORPUS_VERSION = 4

TEST_PACKAGES = {"test", "tests", "idle_test"}


def _ensure(name: str, make: Callable[[Path], None]) -> Path:
    """The corpus `name` of this interpreter (each is made from, or stamped with, the running
    interpreter, so runs of two interpreters keep one each), made when missing or stale. Runs
    that make one at once each build in a scratch folder of their own; the first to finish puts
    it in place and the others take it."""
    target = BENCH_BUILD / f"{name}-cp{sys.version_info.major}{sys.version_info.minor}"
    stamp = {"version": CORPUS_VERSION, "python": sys.version, "stdlib": _stdlib_dir()}
    if _stamped(target, stamp):
        return target
    BENCH_BUILD.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=f".{name}.", suffix=".partial", dir=BENCH_BUILD))
    try:
        make(scratch)
        (scratch / STAMP).write_text(json.dumps(stamp))
        if target.exists() and not _stamped(target, stamp):
            shutil.rmtree(target)
        try:
            scratch.rename(target)
        except OSError:
            if not _stamped(target, stamp):
                raise
    finally:
        if scratch.exists():
            shutil.rmtree(scratch)
    return target


def _stamped(target: Path, stamp: dict[str, object]) -> bool:
    stamp_file = target / STAMP
    return stamp_file.is_file() and json.loads(stamp_file.read_text()) == stamp


def _stdlib_dir() -> str:
    return sysconfig.get_paths()["stdlib"]


def stdlib_sources() -> list[tuple[Path, str]]:
    """The standard library's sources as (relative path, text): no test packages, no
    third-party packages, and only files that this interpreter reads and parses."""
    stdlib = Path(_stdlib_dir())
    sources = []
    for path in sorted(stdlib.rglob("*.py")):
        relative = path.relative_to(stdlib)
        if relative.parts[0] == "site-packages" or TEST_PACKAGES.intersection(relative.parts):
            continue
        try:
            text = path.read_text()
            ast.parse(text)
        except (SyntaxError, ValueError, UnicodeDecodeError):
            continue
        sources.append((relative, text))
    return sources


# A module of an application's own code: classes, decorated methods and functions, some of them
# transactions, none named like the transaction that the discovery benchmark asks for.
SYNTHETIC_MODULE = '''\
"""Handlers of area {index}."""

import functools
from dataclasses import dataclass, field

from velnor.transactions import transaction

import framework


@dataclass
class Record{index}:
    key: str
    values: list[int] = field(default_factory=list)

    @property
    def total(self) -> int:
        return sum(self.values)

    @staticmethod
    def parse(text: str) -> "Record{index}":
        key, _, rest = text.partition(":")
        return Record{index}(key, [int(part) for part in rest.split(",") if part])


@transaction
def store_{index}(record: Record{index}, *, overwrite: bool = False) -> dict:
    if overwrite and record.total < 0:
        raise ValueError(record.key)
    return {{"key": record.key, "total": record.total}}


@framework.transaction
def audit_{index}(entries: list[str]) -> int:
    return len([entry for entry in entries if entry.startswith("#")])


@functools.lru_cache(maxsize=32)
@transaction(retries=2, name="refresh-{index}")
async def refresh_{index}(key: str) -> str:
    async def fetch(part: str) -> str:
        return part.upper()

    return ":".join([await fetch(part) for part in key.split(".")])


class Service{index}:
    @framework.transaction()
    def run(self, records: list[Record{index}]) -> int:
        count = 0
        for record in records:
            if record.total > {index}:
                count += 1
            elif record.key in ("a", "b"):
                count -= 1
        return count

    @transaction
    def nested(self) -> None:
        pass
'''


def _synthetic_tree(folder: Path, depth: int, width: int) -> None:
    counter = 0

    def fill(directory: Path, level: int) -> None:
        nonlocal counter
        directory.mkdir(parents=True)
        (directory / "__init__.py").write_text("")
        (directory / "handlers.py").write_text(SYNTHETIC_MODULE.format(index=counter))
        (directory / "README.md").write_text(f"Area {counter}.\n")
        (directory / "legacy.PY").write_text("this is not read\n")
        counter += 1
        if level < depth:
            for branch in range(width):
                fill(directory / f"area_{level}_{branch}", level + 1)

    fill(folder, 1)


def discovery_root() -> Path:
    """A models root whose transactions directory holds the standard library's sources and a
    synthetic tree five levels deep, four wide."""

    def make(scratch: Path) -> None:
        transactions = scratch / "models" / "transactions"
        for relative, text in stdlib_sources():
            path = transactions / "stdlib" / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        _synthetic_tree(transactions / "synthetic", depth=5, width=4)

    return _ensure("discovery", make) / "models"


SHOP_MODELS = """\
from velnor_models.classes.model import Model


class Customer(Model):
    pass
"""

SHOP_TRANSACTIONS = {
    "customers.py": '''\
"""Transactions on customers."""

from bench_shop import Customer
from velnor.transactions import transaction

GREETINGS = {"en": "Hello", "fr": "Bonjour", "de": "Hallo"}


def _display_name(customer: Customer) -> str:
    name = getattr(customer, "name", None) or customer.object_id
    return name.strip().title()


@transaction
def rename_customer(customer: Customer, name: str) -> str:
    if not name.strip():
        raise ValueError("a customer needs a name")
    customer.name = name
    return _display_name(customer)


@transaction
def greet_customer(customer: Customer, language: str = "en") -> str:
    return f"{GREETINGS.get(language, GREETINGS['en'])}, {_display_name(customer)}!"


@transaction(read_only=True)
def customer_summary(customer: Customer) -> dict:
    return {"id": customer.object_id, "name": _display_name(customer)}
''',
    "orders.py": '''\
"""Transactions on orders."""

from bench_shop import Customer
from velnor.transactions import transaction

UNIT_PRICE = 250
DISCOUNTS = [(10, 0.05), (50, 0.10), (100, 0.15)]


class Order:
    def __init__(self, customer_id: str, quantity: int, notes: list[str]) -> None:
        self.customer_id = customer_id
        self.quantity = quantity
        self.notes = notes

    @property
    def total(self) -> int:
        rate = 0.0
        for threshold, discount in DISCOUNTS:
            if self.quantity >= threshold:
                rate = discount
        return round(UNIT_PRICE * self.quantity * (1 - rate))


@transaction
def place_order(customer: Customer, quantity: int, note: str = "") -> dict:
    if quantity <= 0:
        raise ValueError("nothing to order")
    order = Order(customer.object_id, quantity, [note] if note else [])
    return {"customer": order.customer_id, "total": order.total, "note": note}


@transaction(retries=1)
def cancel_order(order_id: str, reason: str | None = None) -> bool:
    return bool(order_id) and reason != "keep"
''',
    "reports/monthly.py": '''\
"""Reports over a month of orders."""

import asyncio

from velnor.transactions import transaction


async def _count(month: int) -> int:
    await asyncio.sleep(0)
    return month * 3


@transaction
async def monthly_report(month: int, year: int) -> str:
    if not 1 <= month <= 12:
        raise ValueError(month)
    return f"{year}-{month:02d}: {await _count(month)} orders"
''',
}


def shop_root() -> Path:
    """A small application: its models module, and three transaction files under its models
    root. Returns the application folder (put it on sys.path); the models root is `models/`."""

    def make(scratch: Path) -> None:
        (scratch / "bench_shop.py").write_text(SHOP_MODELS)
        for relative, text in SHOP_TRANSACTIONS.items():
            path = scratch / "models" / "transactions" / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)

    return _ensure("shop", make)


DEPLOY_COPIES = 4
ASSET_BYTES = 2_500_000


def deploy_project() -> Path:
    """A project folder whose src/ holds about 50 MB: four copies of the standard library's
    sources and some incompressible assets."""

    def make(scratch: Path) -> None:
        src = scratch / "src"
        sources = stdlib_sources()
        for copy in range(DEPLOY_COPIES):
            for relative, text in sources:
                path = src / f"app{copy}" / relative
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
        assets = src / "assets"
        assets.mkdir()
        generator = random.Random(7)
        for index in range(5):
            (assets / f"image{index}.bin").write_bytes(generator.randbytes(ASSET_BYTES // 5))
        (scratch / "requirements.txt").write_text("requests==2.31.0\npydantic>=2\n")

    return _ensure("deploy", make)


def tree_size(folder: Path) -> int:
    return sum(path.stat().st_size for path in folder.rglob("*") if path.is_file())


# A generated application: its models module, and transaction files of 100 to 400 lines with
# about five transactions each, spread over a few folders, beside one helpers file without any.
APP_MODELS = """\
from velnor_models.classes.model import Model


class Customer(Model):
    pass


class Product(Model):
    pass
"""

APP_HEADER = '''\
"""Transactions of the {area} area, part {part}."""

import datetime
import functools
from dataclasses import dataclass, field

from bench_app import Customer, Product
from velnor.transactions import transaction

RATES_{n} = {{"standard": {rate}, "express": {rate} * 2, "bulk": {rate} / 2}}
LIMITS_{n} = [({low}, 0.02), ({mid}, 0.05), ({high}, 0.11)]
'''

APP_HELPER = '''

def _score_{n}_{k}(values: list[float], weight: float = {weight}) -> float:
    """A weighted score of the values, ignoring the negative ones."""
    total = 0.0
    for index, value in enumerate(values):
        if value < 0:
            continue
        if index % 2:
            total += value * weight
        else:
            total += value / (weight + 1)
    return round(total, 3)


def _labels_{n}_{k}(items: dict[str, int]) -> list[str]:
    ordered = sorted(items.items(), key=lambda item: (-item[1], item[0]))
    return [f"{{name}}:{{count}}" for name, count in ordered if count > {low}]
'''

APP_CLASS = """

@dataclass
class Line{n}_{k}:
    sku: str
    quantity: int
    notes: list[str] = field(default_factory=list)

    @property
    def price(self) -> float:
        rate = RATES_{n}.get("standard", 1.0)
        for threshold, discount in LIMITS_{n}:
            if self.quantity >= threshold:
                rate *= 1 - discount
        return round(rate * self.quantity, 2)

    @functools.cached_property
    def summary(self) -> dict:
        return {{"sku": self.sku, "quantity": self.quantity, "notes": len(self.notes)}}

    def merged(self, other: "Line{n}_{k}") -> "Line{n}_{k}":
        if other.sku != self.sku:
            raise ValueError(f"cannot merge {{other.sku}} into {{self.sku}}")
        return Line{n}_{k}(self.sku, self.quantity + other.quantity, self.notes + other.notes)
"""

APP_TRANSACTIONS = [
    """

@transaction
def place_{n}_{k}(customer: Customer, quantity: int, note: str = "") -> dict:
    if quantity <= 0:
        raise ValueError("nothing to place")
    line = Line{n}_{k}(f"sku-{n}-{k}", quantity, [note] if note else [])
    return {{"customer": customer.object_id, "price": line.price, "note": note}}
""",
    """

@transaction(retries={retries})
def restock_{n}_{k}(product: Product, amount: int, *, urgent: bool = False) -> int:
    scores = [amount * weight for weight in (0.5, 1.0, 1.5)]
    if urgent and _score_{n}_{k}(scores) > {high}:
        return amount * 2
    return amount
""",
    """

@transaction(read_only=True)
def report_{n}_{k}(month: int, year: int = 2024) -> str:
    start = datetime.date(year, month, 1)
    counts = {{"open": month * 3, "closed": month * 2, "late": month % 4}}
    return f"{{start:%Y-%m}}: {{', '.join(_labels_{n}_{k}(counts))}}"
""",
    """

@transaction
async def notify_{n}_{k}(customer: Customer, message: str) -> bool:
    lines = [part.strip() for part in message.splitlines() if part.strip()]
    if not lines:
        return False
    return len(lines) <= {mid}
""",
]

APP_SERVICE = '''

class Service{n}_{k}:
    """Operations that are not transactions themselves."""

    def __init__(self, limit: int = {high}) -> None:
        self.limit = limit
        self.history: list[tuple[str, int]] = []

    @staticmethod
    def normalise(text: str) -> str:
        return " ".join(text.split()).lower()

    def record(self, name: str, amount: int) -> None:
        while len(self.history) >= self.limit:
            self.history.pop(0)
        self.history.append((self.normalise(name), amount))

    @transaction
    def replay_{n}_{k}(self, amount: int) -> int:
        return sum(value for _, value in self.history if value <= amount)
'''

APP_AREAS = ["billing", "catalog", "customers", "orders", "reports", "shipping"]
APP_FILES_PER_AREA = 10
APP_MAX_LINES = 400


def _app_block(generator: random.Random, n: int, k: int) -> str:
    """Helpers, a class and one transaction (sometimes two) numbered k of file n."""
    values = {
        "n": n,
        "k": k,
        "weight": generator.choice([0.25, 0.5, 1.5]),
        "low": generator.randint(1, 5),
        "mid": generator.randint(10, 40),
        "high": generator.randint(100, 500),
        "retries": generator.randint(1, 3),
    }
    parts = [APP_HELPER, APP_CLASS, APP_TRANSACTIONS[k % len(APP_TRANSACTIONS)]]
    if generator.random() < 0.25:
        parts.append(APP_SERVICE)
    return "".join(part.format(**values) for part in parts)


def app_transaction_file(n: int, lines: int) -> str:
    """Transaction file number n: blocks until it has `lines` lines, as long as it stays within
    APP_MAX_LINES (at least one block)."""
    generator = random.Random(n)
    text = APP_HEADER.format(
        area=APP_AREAS[n % len(APP_AREAS)],
        part=n,
        n=n,
        rate=generator.randint(2, 9),
        low=generator.randint(2, 9),
        mid=generator.randint(10, 49),
        high=generator.randint(50, 99),
    )
    k = 0
    while k == 0 or text.count("\n") < lines:
        block = _app_block(generator, n, k)
        if k > 0 and text.count("\n") + block.count("\n") > APP_MAX_LINES:
            break
        text += block
        k += 1
    return text


APP_HELPERS = '''\
"""Helpers shared by the transaction files; no transactions here."""

import functools


@functools.lru_cache(maxsize=128)
def currency(amount: float, code: str = "EUR") -> str:
    return f"{amount:,.2f} {code}"
'''


def app_root() -> Path:
    """An application of 60 transaction files (100 to 400 lines, about five transactions each)
    in six folders, and a helpers file. Returns the application folder (put it on sys.path);
    the models root is `models/`."""

    def make(scratch: Path) -> None:
        (scratch / "bench_app.py").write_text(APP_MODELS)
        transactions = scratch / "models" / "transactions"
        transactions.mkdir(parents=True)
        (transactions / "helpers.py").write_text(APP_HELPERS)
        generator = random.Random(13)
        for n in range(len(APP_AREAS) * APP_FILES_PER_AREA):
            folder = transactions / APP_AREAS[n % len(APP_AREAS)]
            folder.mkdir(exist_ok=True)
            text = app_transaction_file(n, generator.randint(100, 330))
            (folder / f"part_{n}.py").write_text(text)

    return _ensure("app", make)


LARGE_FILE_BYTES = 5_000_000


def large_file_root() -> Path:
    """A models root whose transactions directory holds one generated file of about 5 MB."""

    def make(scratch: Path) -> None:
        transactions = scratch / "models" / "transactions"
        transactions.mkdir(parents=True)
        generator = random.Random(5)
        text = app_transaction_file(0, 0)
        k = 1
        while len(text) < LARGE_FILE_BYTES:
            text += _app_block(generator, 0, k)
            k += 1
        (transactions / "large.py").write_text(text)

    return _ensure("large_file", make) / "models"
