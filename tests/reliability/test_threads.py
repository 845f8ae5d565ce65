"""Eight threads at once over one shared service and application directory; the event loops
asynchronous transactions run on, per thread and per host version."""

import asyncio
import logging
import sys
import threading
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from velnor.services.corlap import CorlapService
from velnor_models.classes.model import Model

THREADS = 8
ROUNDS = 40
DEFINED = ["greet", "double", "describe", "fail", "quoted"]


class Customer(Model):
    pass


@pytest.fixture(autouse=True)
def busy_switching() -> Iterator[None]:
    """Threads take turns as often as the interpreter allows, so every call is interrupted.

    The collector runs as the host has it: on 3.11 a collection that lets another thread build
    a syntax tree while one thread builds its own upsets the first tree's recursion count
    (SystemError, in plain Python threads as well), which the modules' parses never meet."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_at_once(work: Callable[[int], Any]) -> list[Any]:
    """`work(index)` on each thread, all released together; what each returned, in order."""
    barrier = threading.Barrier(THREADS)
    results: list[Any] = [None] * THREADS

    def thread(index: int) -> None:
        barrier.wait()
        try:
            results[index] = work(index)
        except BaseException as error:  # reported below, in the test's own thread
            results[index] = error

    threads = [threading.Thread(target=thread, args=(i,)) for i in range(THREADS)]
    for each in threads:
        each.start()
    for each in threads:
        each.join()
    for result in results:
        if isinstance(result, BaseException):
            raise result
    return results


def test_discoveries_and_executions(shop: Path, service: CorlapService, quiet_log: Any) -> None:
    def work(index: int) -> int:
        for round in range(ROUNDS):
            caller = f"{index}-{round}"
            definitions = CorlapService._get_transaction_definitions()
            assert [d.name for d, _ in definitions] == DEFINED
            assert service.execute_transaction("greet", {"name": caller}) == f"hello {caller}!"
            customer = Customer(caller).save()
            reference = customer.reference()
            described = service.execute_transaction("describe", {"customer": reference})
            assert described == (caller, "")
            with pytest.raises(ValueError) as raised:
                service.execute_transaction("fail", {"reason": caller})
            assert raised.value.args == (caller,)
            partial = CorlapService._get_transaction_definitions()
            assert next(partial)[0].name == "greet"
            partial.close()
        return ROUNDS

    assert run_at_once(work) == [ROUNDS] * THREADS
    assert service._transactions == {}


def taking_turns(definitions: Iterator[Any]) -> Callable[[int], list[str]]:
    def work(index: int) -> list[str]:
        taken = []
        while True:
            try:
                definition, _ = next(definitions)
            except StopIteration:
                return taken
            except ValueError as error:
                assert str(error) == "generator already executing"
                continue
            taken.append(definition.name)

    return work


def test_one_discovery_advanced_by_every_thread(shop: Path) -> None:
    # Each definition goes to one thread only; a thread that finds the generator running in
    # another one (while it reads a file) is refused, as the host's generators refuse it.
    for _ in range(ROUNDS):
        handed_out = run_at_once(taking_turns(CorlapService._get_transaction_definitions()))
        assert sorted(name for names in handed_out for name in names) == sorted(DEFINED)


def test_async_transactions_run_on_each_threads_own_loop(
    shop: Path, service: CorlapService, quiet_log: Any
) -> None:
    def work(index: int) -> list[Any]:
        if index % 2:  # no loop of its own: the host refuses, and the failure is re-raised
            with pytest.raises(RuntimeError, match="There is no current event loop in thread"):
                service.execute_transaction("double", {"x": index})
            return []
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            results = [service.execute_transaction("double", {"x": n}) for n in range(5)]
            assert not loop.is_closed()
            return results
        finally:
            asyncio.set_event_loop(None)
            loop.close()

    results = run_at_once(work)
    assert results == [[0, 2, 4, 6, 8] if i % 2 == 0 else [] for i in range(THREADS)]


@pytest.fixture
def fresh_policy() -> Iterator[None]:
    """A new event-loop policy: this thread has had no loop set, so the policy may make one."""
    asyncio.set_event_loop_policy(None)
    yield
    loop = asyncio.get_event_loop_policy()._local._loop  # type: ignore[attr-defined]
    if loop is not None:
        loop.close()
    asyncio.set_event_loop_policy(None)


def test_async_transaction_on_the_main_thread_before_any_loop(
    shop: Path, service: CorlapService, quiet_log: Any, fresh_policy: None
) -> None:
    # The host's policy makes the main thread's loop; from 3.12 it warns that it did.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert service.execute_transaction("double", {"x": 4}) == 8
    made = [w for w in caught if w.category is DeprecationWarning]
    assert len(made) == (sys.version_info >= (3, 12)) and len(caught) == len(made)
    loop = asyncio.get_event_loop_policy().get_event_loop()
    assert not loop.is_closed()
    assert service.execute_transaction("double", {"x": 5}) == 10  # the same loop, no warning


def test_the_hosts_loop_warning_as_an_error_is_logged_and_raised(
    shop: Path, service: CorlapService, quiet_log: logging.Logger, fresh_policy: None
) -> None:
    records: list[logging.LogRecord] = []
    quiet_log.handle = records.append  # type: ignore[method-assign]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        if sys.version_info < (3, 12):  # no warning: the loop is made silently
            assert service.execute_transaction("double", {"x": 4}) == 8
            assert records == []
            return
        with pytest.raises(DeprecationWarning, match="There is no current event loop") as raised:
            service.execute_transaction("double", {"x": 4})
    assert [record.exc_info[1] for record in records if record.exc_info] == [raised.value]
