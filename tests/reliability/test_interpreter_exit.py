"""A daemon thread inside one of our calls when the main thread ends.

A finalising interpreter ends each daemon thread that asks for the GIL back with pthread_exit(),
and glibc unwinds the thread's stack through our frames by a forced unwind. Plain Python only
sees the thread stop; our frames must let it pass the same way: no C API call from a destructor
of the unwound thread, and no `catch (...)` or noexcept frame that stops the unwind.

Each case runs in a child interpreter. A worker thread parks in Python code called from one kind
of activation, on a lock held by the main thread. The main thread ends; a module torn down in
its finalisation releases the lock, so the worker asks for the GIL back while the interpreter
finalises, and then waits, in that finaliser, until the worker's thread has gone.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

STANDIN = Path(__file__).resolve().parents[2] / "standin"
# A debug interpreter shows ResourceWarnings by default, such as the one for the temporary folder
# a deploy's `with` block leaves when its thread is ended: the children use a release build's
# filters, so that what they print is only what matters here.
QUIET_AS_RELEASE = ["-W", "ignore::ResourceWarning"]

PRELUDE = """
import faulthandler, os, sys, threading, time, types
faulthandler.enable()
sys.path.insert(0, {standin!r})
parked = threading.Event()
wake = threading.Lock()
wake.acquire()

def park(*args, **kwargs):
    parked.set()
    wake.acquire()  # given back in the finalisation: the thread asks for the GIL there
    os.write(1, b"resumed\\n")  # never: the interpreter ends the thread first
"""

# A discovery suspended at its first definition, for the worker to close; what its frame
# releases then holds the last reference to an object with a finaliser: the file's tree, or a
# node the walk had still to read.
DISCOVERY_CLOSE = """
    import ast, pathlib, tempfile
    import velnor.services.corlap as corlap
    from velnor.services.corlap import CorlapService
    class Parks:
        def __del__(self):
            park()
    path = pathlib.Path(tempfile.mkdtemp()) / "t.py"
    path.write_text("@transaction\\ndef f(): pass\\n@transaction\\ndef g(): pass\\n")
    standard_parse = ast.parse
    trees = []
    def parse(text):
        tree = standard_parse(text)
        if {held!r} == "tree":
            tree.parks = Parks()
        else:
            tree.body[1].parks = Parks()
        trees.append(tree)
        return tree
    corlap.ast.parse = parse
    discovery = CorlapService._iterate_file(path)
    next(discovery)  # suspended at f, with g still to walk
    corlap.ast.parse = standard_parse
    if {held!r} == "pending node":
        trees[0].body.clear()  # g is the walk's alone
    del trees[:]
    def work():
        global discovery
        suspended, discovery = discovery, None
        suspended.close()
    """

# What the worker runs: each calls `park` from a different kind of activation.
WORKERS = {
    # The body of a call: the transaction the service runs.
    "call": """
        from velnor.services.corlap import CorlapService
        service = CorlapService()
        service._transactions["parks"] = park
        def work():
            service.execute_transaction("parks", {})
        """,
    # A discovery step, three generators deep: the file read of the innermost one.
    "discovery step": """
        import pathlib, tempfile
        from velnor.configs.main import settings
        from velnor.services.corlap import CorlapService
        class ParkingPath(pathlib.PosixPath):
            def read_text(self, *args, **kwargs):
                return park()
        root = ParkingPath(tempfile.mkdtemp())
        (root / "transactions").mkdir()
        (root / "transactions" / "t.py").write_text("@transaction\\ndef f(): pass\\n")
        settings.models_root_path = root
        def work():
            list(CorlapService._get_transaction_definitions())
        """,
    # An action's request: the transport the request goes through.
    "request": """
        from velnor.cloud.services.actions.quorra import QuorraAction
        action = QuorraAction(b"credentials", transport=park)
        def work():
            action.action("name", "value")
        """,
    # The `with` block of a deploy: staging the application in the temporary directory.
    "with block": """
        import shutil
        from velnor.cloud.services.actions.stavel import StavelAction
        shutil.copytree = park
        action = StavelAction(b"credentials", transport=lambda name, payload: {}, console=["y"])
        def work():
            action.action("api", "pg")
        """,
    # The `__exit__` of a deploy's `with` block that failed: Python code run while the failure
    # is being handled, so the unwind meets a handler already at work.
    "with exit": """
        import shutil, tempfile
        from velnor.cloud.services.actions.stavel import StavelAction
        def fails(*args, **kwargs):
            raise OSError("the copy fails")
        shutil.copytree = fails
        tempfile.TemporaryDirectory.__exit__ = lambda self, *exc: park()
        action = StavelAction(b"credentials", transport=lambda name, payload: {}, console=["y"])
        def work():
            action.action("api", "pg")
        """,
    # An except clause: the failure log of a transaction that raised.
    "except clause": """
        import logging
        import velnor.services.corlap as corlap
        from velnor.services.corlap import CorlapService
        class ParkingHandler(logging.Handler):
            def handle(self, record):  # without the handler's lock, which logging's exit takes
                park()
        corlap.logger.addHandler(ParkingHandler())
        corlap.logger.propagate = False
        def fails(**kwargs):
            raise ValueError("the transaction fails")
        service = CorlapService()
        service._transactions["fails"] = fails
        def work():
            service.execute_transaction("fails", {})
        """,
    # A finaliser run by the release of a reference of ours: the argument copy the call made.
    "finaliser": """
        from velnor.services.corlap import CorlapService
        class Parks:
            def __del__(self):
                park()
        class Copied:
            def __deepcopy__(self, memo):
                return Parks()
        service = CorlapService()
        service._transactions["takes"] = lambda **kwargs: None
        def work():
            service.execute_transaction("takes", {"value": Copied()})
        """,
    # A discovery's close: a finaliser run by the release of what its frame held.
    **{
        f"discovery close ({held})": DISCOVERY_CLOSE.format(held=held)
        for held in ("tree", "pending node")
    },
    # A module's exec: one of the imports its body makes.
    "module exec": """
        class ParkingFinder:
            def find_spec(self, name, path=None, target=None):
                if name == "velnor.cloud.services.actions.base":
                    park()
                return None
        sys.meta_path.insert(0, ParkingFinder())
        def work():
            import velnor.cloud.services.actions.tolmet
        """,
}

EPILOGUE = """
worker = threading.Thread(target=work, daemon=True)
worker.start()
parked.wait()

class Teardown:
    # Builtins only, taken now: finalisation is clearing modules meanwhile.
    def __del__(self, task=f"/proc/self/task/{worker.native_id}", exists=os.access,
                present=os.F_OK, sleep=time.sleep, write=os.write, release=wake.release):
        release()
        while exists(task, present):  # the worker's thread ends after its unwind
            sleep(0.001)
        write(1, b"finalised\\n")

holder = types.ModuleType("holder")
holder.teardown = Teardown()
sys.modules["holder"] = holder  # torn down with the modules, after finalisation has begun
del holder
"""


def run_child(script: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *QUIET_AS_RELEASE, "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
    )


SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# GCC 12's AddressSanitizer unpoisons the stack at each landing pad the unwind reaches with a
# sigaltstack() call whose result lies on the stale redzones of the frames glibc unwound without
# it, and reports its own write there as an overflow (a write by its own sigaltstack interceptor,
# under __asan_handle_no_return). Which cases meet it depends on the frames' layout alone. The
# plain, clang and debug builds and the portable wheels run these cases.
MISREPORTED_BY_ASAN = {"with exit", "request"}


def frame_cases() -> list:
    return [
        pytest.param(
            frame,
            marks=pytest.mark.skipif(
                SANITIZED and frame in MISREPORTED_BY_ASAN,
                reason="the sanitizer runtime misreports its own unpoisoning here",
            ),
        )
        for frame in WORKERS
    ]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/task")
@pytest.mark.parametrize("frame", frame_cases())
def test_a_daemon_thread_in_a_native_frame_stops_at_exit(frame):
    script = PRELUDE.format(standin=str(STANDIN)) + textwrap.dedent(WORKERS[frame]) + EPILOGUE
    done = run_child(script)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "finalised\n"


def test_the_finalising_thread_still_releases_what_a_call_held():
    # Only other threads are left alone once finalisation has begun: a call made by a finaliser
    # of the main thread releases its argument copy as any other call does.
    script = f"""
import sys, types, weakref
sys.path.insert(0, {str(STANDIN)!r})
from velnor.services.corlap import CorlapService

class Copy:
    pass

class Copied:
    def __init__(self):
        self.copies = []

    def __deepcopy__(self, memo):
        copy = Copy()
        self.copies.append(weakref.ref(copy))
        return copy

class Teardown:
    def __init__(self):
        self.service = CorlapService()
        self.service._transactions["takes"] = lambda **kwargs: "taken"
        self.argument = Copied()

    def __del__(self):
        result = self.service.execute_transaction("takes", {{"value": self.argument}})
        released = [copy() is None for copy in self.argument.copies]
        sys.stdout.write(f"{{result}} {{released}}\\n")

holder = types.ModuleType("holder")
holder.teardown = Teardown()
sys.modules["holder"] = holder
del holder
"""
    done = run_child(script)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "taken [True]\n"
