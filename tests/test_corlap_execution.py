"""Loading a transaction by name and running it with prepared arguments."""

import asyncio
import copy
import gc
import logging

import pytest
import velnor.services.corlap as corlap
from corlap_app import transactions_file, write
from velnor.errors import TransactionNotFoundError
from velnor.services.corlap import CorlapService
from velnor_models.classes.model import Model

LOGGER = "velnor.services.corlap"


class Customer(Model):
    pass


@pytest.fixture
def customer():
    return Customer("c-1", name="Ada").save()


@pytest.fixture
def app(models_root):
    transactions_file(
        models_root,
        "shop.py",
        """
        import asyncio
        from test_corlap_execution import Customer

        calls = []

        @transaction
        def greet(name, punctuation="!"):
            return f"hello {name}{punctuation}"

        @transaction
        async def double(x):
            await asyncio.sleep(0)
            return x * 2

        @transaction
        def describe(customer: Customer, note: str = ""):
            return customer, note

        @transaction
        def pair(first: Customer, second: Customer):
            return first, second

        @transaction
        def echo(**arguments):
            return arguments

        @transaction
        def fail(reason):
            raise ValueError(reason)

        @transaction
        def lazy():
            return asyncio.sleep(0, result="not awaited")

        @transaction
        def quoted(customer: "Customer"):
            return customer

        @transaction
        def count():
            calls.append(1)
            return len(calls)
        """,
    )
    return models_root


def failure_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


def test_synchronous_transaction_result(app, service):
    assert service.execute_transaction("greet", {"name": "Ada"}) == "hello Ada!"


def test_asynchronous_transaction_runs_on_the_threads_loop_left_open(app, service):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        assert service.execute_transaction("double", {"x": 21}) == 42
        assert not loop.is_closed()
        assert service.execute_transaction("double", {"x": 2}) == 4
    finally:
        asyncio.set_event_loop(None)
        loop.close()


def test_awaitable_from_a_plain_function_is_not_awaited(app, service):
    result = service.execute_transaction("lazy", {})
    assert asyncio.iscoroutine(result)
    result.close()


def test_unknown_name_raises_not_found_without_a_log(app, service, caplog):
    with pytest.raises(TransactionNotFoundError) as raised:
        service.execute_transaction("missing", {})
    assert raised.value.args == ("Transaction missing not found",)
    assert failure_records(caplog) == []


def test_first_definition_in_walk_order_wins_and_later_files_are_not_read(models_root, service):
    transactions_file(models_root, "a.py", "@transaction\ndef same(): return 'a'\n")
    write(models_root, "transactions/b.py", "@transaction\ndef same(): return 'b'\ndef broken(:\n")
    assert service.execute_transaction("same", {}) == "a"


def test_each_execution_loads_the_file_afresh(app, service):
    assert [service.execute_transaction("count", {}) for _ in range(3)] == [1, 1, 1]


def test_transaction_module_is_registered_nowhere(app, service):
    import sys

    service.execute_transaction("greet", {"name": "x"})
    assert "shop" not in sys.modules


class TestArgumentPreparation:
    def test_reference_is_replaced_by_the_loaded_object(self, app, service, customer):
        args = {"customer": customer.reference(), "note": "vip"}
        before = copy.deepcopy(args)
        loaded, note = service.execute_transaction("describe", args)
        assert loaded is customer and note == "vip"
        assert args == before

    @pytest.mark.parametrize(
        "value",
        [
            {"ref": {"class_name": "Customer", "object_id": "c-1"}, "extra": 1},
            {"ref": "c-1"},
            {"reference": {"class_name": "Customer", "object_id": "c-1"}},
        ],
    )
    def test_values_that_are_not_references_arrive_as_copies(self, app, service, customer, value):
        # ... and leave a reference beside them to be loaded.
        args = {"first": value, "second": customer.reference()}
        first, second = service.execute_transaction("pair", args)
        assert first == value and first is not value
        assert second is customer

    def test_unannotated_parameter_gets_a_copy(self, app, service, customer):
        arguments = service.execute_transaction("echo", {"customer": customer.reference()})
        assert arguments == {"customer": customer.reference()}

    def test_load_references_false_gives_plain_copies(self, app, service, customer):
        reference = customer.reference()
        loaded, _ = service.execute_transaction(
            "describe", {"customer": reference}, load_references=False
        )
        assert loaded == reference and loaded is not reference

    def test_annotation_that_is_not_a_class_falls_back_for_every_argument(
        self, app, service, customer, caplog
    ):
        # "quoted" has a string annotation: issubclass fails, so nothing is loaded at all.
        loaded = service.execute_transaction("quoted", {"customer": customer.reference()})
        assert loaded == customer.reference()
        assert failure_records(caplog) == []

    def test_failed_reference_load_falls_back_to_copies(self, app, service):
        missing = {"ref": {"class_name": "Customer", "object_id": "nobody"}}
        loaded, _ = service.execute_transaction("describe", {"customer": missing})
        assert loaded == missing

    def test_load_references_is_truth_tested_per_argument(self, app, service, customer):
        class Flag:
            tests = 0

            def __bool__(self):
                Flag.tests += 1
                return True

        service.execute_transaction("echo", {"a": 1, "b": 2}, load_references=Flag())
        assert Flag.tests == 2

    def test_failing_deep_copy_is_retried_once_then_propagates(self, app, service, monkeypatch):
        attempts = []

        def deepcopy(value):
            attempts.append(value)
            if len(attempts) == 1:
                raise RuntimeError("first copy")
            return dict(value)

        monkeypatch.setattr(corlap.copy, "deepcopy", deepcopy)
        assert service.execute_transaction("greet", {"name": "x"}) == "hello x!"
        assert len(attempts) == 2

        def always_fails(value):
            raise RuntimeError("no copy")

        monkeypatch.setattr(corlap.copy, "deepcopy", always_fails)
        with pytest.raises(RuntimeError, match="no copy") as raised:
            service.execute_transaction("greet", {"name": "x"})
        assert isinstance(raised.value.__context__, RuntimeError)

    def test_base_exceptions_are_not_caught(self, app, service, monkeypatch):
        def interrupted(value):
            raise KeyboardInterrupt

        monkeypatch.setattr(corlap.copy, "deepcopy", interrupted)
        with pytest.raises(KeyboardInterrupt):
            service.execute_transaction("greet", {"name": "x"})


class TestFailures:
    def test_raising_transaction_is_logged_once_and_reraised_unchanged(self, app, service, caplog):
        args = {"reason": "boom"}
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            with pytest.raises(ValueError) as raised:
                service.execute_transaction("fail", args)
        [record] = failure_records(caplog)
        assert record.levelno == logging.ERROR
        assert record.getMessage() == "Failed to execute transaction=fail, args={'reason': 'boom'}"
        assert record.args[1] is args
        assert record.exc_info[1] is raised.value
        assert raised.value.__traceback__ is not None

    def test_call_that_does_not_fit_is_logged_and_reraised(self, app, service, caplog):
        with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
            service.execute_transaction("greet", {"bogus": 1})
        assert len(failure_records(caplog)) == 1

    @pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
    def test_async_transaction_inside_a_running_loop_fails_and_is_logged(
        self, app, service, caplog
    ):
        async def inside():
            return service.execute_transaction("double", {"x": 1})

        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            with pytest.raises(RuntimeError):
                loop.run_until_complete(inside())
        finally:
            asyncio.set_event_loop(None)
            loop.close()
        [record] = failure_records(caplog)
        record.exc_info = None  # the traceback holds the refused coroutine
        gc.collect()  # so it goes while its warning is filtered

    def test_load_failures_are_not_logged(self, models_root, service, caplog):
        transactions_file(
            models_root, "t.py", "@transaction\ndef t(): pass\nraise LookupError('at load')\n"
        )
        with pytest.raises(LookupError, match="at load"):
            service.execute_transaction("t", {})
        assert failure_records(caplog) == []

    def test_nested_definition_is_not_a_module_attribute(self, models_root, service):
        transactions_file(
            models_root, "t.py", "class Holder:\n    @transaction\n    def inner(self): pass\n"
        )
        with pytest.raises(AttributeError):
            service.execute_transaction("inner", {})


class TestResolution:
    def test_table_entry_is_served_without_discovery(self, service, monkeypatch):
        from velnor.configs.main import settings

        monkeypatch.setattr(settings, "models_root_path", None)  # discovery would fail
        service._transactions["cached"] = lambda value: value + 1
        assert service.execute_transaction("cached", {"value": 1}) == 2

    def test_service_methods_are_reached_through_the_instance(self, app):
        from velnor_utils.utils.singleton import Singleton

        calls = []

        class Service(CorlapService):
            def get_transaction_func(self, *, transaction_name):
                calls.append(transaction_name)
                return super().get_transaction_func(transaction_name)

            @staticmethod
            def _run_async_transaction(transaction_func, args):
                calls.append("async")
                return "ran"

        Singleton.forget(Service)
        assert Service().execute_transaction("double", {"x": 1}) == "ran"
        assert calls == ["double", "async"]

    def test_shared_instance(self, service):
        assert CorlapService() is service
        assert service._transactions == {}


@pytest.mark.parametrize(
    "args, message",
    [
        (("name", None), "Argument 'args' has incorrect type (expected dict, got NoneType)"),
        (
            ("name", type("Args", (dict,), {})()),
            "Argument 'args' has incorrect type (expected dict, got Args)",
        ),
        (
            (type("Name", (str,), {})("x"), {}),
            "Argument 'transaction_name' has incorrect type (expected str, got Name)",
        ),
    ],
)
def test_wrong_types_fail_before_any_discovery(service, monkeypatch, args, message):
    from velnor.configs.main import settings

    monkeypatch.setattr(settings, "models_root_path", None)
    with pytest.raises(TypeError) as raised:
        service.execute_transaction(*args)
    assert str(raised.value) == message
