"""Every operation with each of its allocations failing in turn: a clean exception, no crash.

For each operation of the eight modules, on a small fixture, the allocation at index i of one
call is made to fail (that allocation only, through the interpreter's test hook), for every i
until the call no longer reaches it. The call must then end in a clean exception (MemoryError,
or what the failure turned into, but no SystemError for a missing exception) or give the right
result; the process must neither crash nor hang; and the next normal call must give the right
result. Each sweep runs in a subprocess (memory_sweep.py), so that a crash fails its test with
the failing index and the faulthandler stack instead of ending the run.

Each operation is swept twice. The cold pass makes the calls back to back, so each first-use
initialisation in the modules meets the failure in its turn; the warm pass makes a normal call
after each failed one.

The interpreter has faults of its own under a failed allocation, in plain Python as well; a
control sweeps each of those steps from plain Python first, and the sweeps then treat them so:

- its compiler (`SourceFileLoader.source_to_code`, reached when a transaction file is loaded)
  and asyncio's event loop (`get_event_loop`, `run_until_complete`) crash or hang: while the
  control shows that, the sweeps leave the step out. It runs as if it made no allocation, a
  failure that would fall inside it is dropped and one that would fall after it falls where it
  would have, and the sweep goes on past it. The failing allocation at which plain Python
  crashes must lie among those left out;
- its copy.deepcopy crashes on 3.12 and 3.13, and fails an assertion of the evaluation loop on
  3.11's debug build, in plain Python: there the sweeps are skipped, their crashes could not be
  told from ours;
- its parser, and on 3.10 its first optimised call of a Python function, report some failed
  allocations as a SystemError ("... returned NULL without setting an exception"): a sweep
  accepts the messages that the controls raised in plain Python (the words our runtime uses as
  well only when raised inside Python code that an operation called, never at the operation's
  own boundary), the same result checks of a builtin the controls saw misbehave, and a Python
  function that is none of ours returning NULL without an exception (see memory_sweep.py).

Under the sanitizer build the indices past the first few are tried with a stride
(VELNOR_SWEEP_STRIDE sets another one; 1 tries them all).
"""

import os
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import pytest

if not hasattr(pytest.importorskip("_testcapi"), "set_nomemory"):
    pytest.skip("the interpreter has no allocation-failure hook", allow_module_level=True)

import memory_sweep  # noqa: E402

WORKER = Path(memory_sweep.__file__)
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ
STRIDE = int(os.environ.get("VELNOR_SWEEP_STRIDE", "3" if SANITIZED else "1"))
DENSE = 32  # the first indices, where first-use initialisations fail, are always all tried
JOBS = max(1, min(4, len(os.sched_getaffinity(0))))  # the CPUs this run may use, four at most
TIMEOUT = 900  # seconds for one sweep; each call has its own, shorter, watchdog in the worker

PASSES = ["cold", "warm"]
CASES = [(name, sweep_pass) for name in memory_sweep.OPERATIONS for sweep_pass in PASSES]
# The interpreter's steps that a sweep leaves out when they fail on their own, and the
# operations that reach them.
LEFT_OUT = {
    "compile": {"execute_transaction", "execute_transaction(reference)",
                "execute_transaction(async)", "get_transaction_func(loaded)"},
    "event loop": {"execute_transaction(async)"},
}  # fmt: skip
MESSAGE_CONTROLS = ["parse", "first optimised call"]
# Where the interpreter's copy.deepcopy, which the service and the registries call at every turn,
# crashes under a failed allocation in plain Python (3.12, 3.13, 3.11's debug build), no crash
# tells about ours.
BLOCKING_CONTROL = "deepcopy"


@dataclass
class Run:
    """One run of the worker, read from its protocol."""

    command: list[str]
    returncode: int
    lines: list[str]
    stderr: str
    seconds: float

    def entries(self, kind: str) -> list[list[str]]:
        return [line.split(" ", 2)[1:] for line in self.lines if line.startswith(kind + " ")]

    @property
    def tries(self) -> int:
        return len(self.entries("try"))

    @property
    def last_try(self) -> int:
        tried = self.entries("try")
        return int(tried[-1][0]) if tried else -1

    @property
    def ended(self) -> bool:
        return self.returncode == 0 and bool(self.entries("end"))

    @property
    def skips(self) -> list[tuple[int, str, int, int]]:
        found = []
        for line in self.lines:
            match = re.fullmatch(r"skip (\d+) (.+) (\d+) (\d+)", line)
            if match:
                index, step, offset, used = match.groups()
                found.append((int(index), step, int(offset), int(used)))
        return found

    @property
    def system_errors(self) -> set[str]:
        return {entry[1] for entry in self.entries("systemerror")}

    def outcome(self) -> str:
        """How the run ended, with the stack of a crash or hang."""
        if self.ended:
            return "ended"
        marks = ("Fatal Python error", "terminate called", "ERROR: AddressSanitizer",
                 "runtime error:", "Timeout (", "Current thread", "Thread 0x")  # fmt: skip
        lines = self.stderr.splitlines()
        start = next((i for i, line in enumerate(lines) if line.startswith(marks)), len(lines))
        hung = self.returncode == -signal.SIGALRM or "Timeout (" in self.stderr
        how = "hung" if hung else f"crashed (exit status {self.returncode})"
        stack = "\n".join(lines[max(0, start - 5) : start + 40])
        return f"{how} when allocation {self.last_try} failed:\n{stack}"


def run_worker(arguments: list[str], folder: Path, tolerated: set[str]) -> Run:
    command = [sys.executable, str(WORKER), *arguments, str(folder)]
    environment = {
        **os.environ,
        "PYTHONHASHSEED": "0",
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONWARNINGS": "ignore",
        "SWEEP_TOLERATED": "\n".join(sorted(tolerated)),
    }
    started = time.perf_counter()
    try:
        done = subprocess.run(
            command, capture_output=True, text=True, timeout=TIMEOUT, env=environment
        )
        returncode, stdout, stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        returncode, stdout, stderr = -1, str(expired.stdout or ""), "Timeout (whole sweep)"
    return Run(command, returncode, stdout.splitlines(), stderr, time.perf_counter() - started)


class Sweeps:
    """The controls and the sweeps, run side by side on a few worker processes."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.pool = ThreadPoolExecutor(JOBS)
        names = [BLOCKING_CONTROL, *LEFT_OUT, *MESSAGE_CONTROLS]
        self.controls = {name: self.pool.submit(self.control, name) for name in names}
        self.sweeps: dict[tuple[str, str], Future] = {}

    def control(self, name: str) -> Run:
        folder = self.folder / f"control {name}"
        folder.mkdir()
        return run_worker(["control", name], folder, set())

    def tolerated(self) -> set[str]:
        return set().union(
            *(self.controls[name].result().system_errors for name in MESSAGE_CONTROLS)
        )

    def left_out(self, operation: str) -> list[str]:
        return [
            step
            for step, operations in LEFT_OUT.items()
            if operation in operations and not self.controls[step].result().ended
        ]

    def blocked(self) -> str | None:
        """Why no sweep can tell anything on this interpreter, if it cannot."""
        control = self.controls[BLOCKING_CONTROL].result()
        if control.ended:
            return None
        how = control.outcome().split(":\n", 1)[0]
        return (
            f"plain Python's copy.deepcopy {how}, so a crash in a sweep could not be told from "
            "one of the interpreter's own: no sweep runs on this interpreter"
        )

    def sweep(self, operation: str, sweep_pass: str) -> Run:
        folder = self.folder / f"{operation} {sweep_pass}"
        folder.mkdir()
        arguments = ["sweep", operation, "--pass", sweep_pass, "--stride", str(STRIDE),
                     "--dense", str(DENSE), "--leave-out", ",".join(self.left_out(operation))]  # fmt: skip
        return run_worker(arguments, folder, self.tolerated())

    def start(self, case: tuple[str, str]) -> None:
        if case not in self.sweeps and self.blocked() is None:
            self.sweeps[case] = self.pool.submit(self.sweep, *case)

    def result(self, case: tuple[str, str]) -> Run:
        self.start(case)
        return self.sweeps[case].result()


@pytest.fixture(scope="module")
def sweeps(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory):
    runs = Sweeps(tmp_path_factory.mktemp("sweeps"))
    for item in request.session.items:  # the selected sweeps start at once, side by side
        callspec = getattr(item, "callspec", None)
        if getattr(item, "module", None) is request.module and callspec is not None:
            if "case" in callspec.params:
                runs.start(callspec.params["case"])
    yield runs
    runs.pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("case", CASES, ids=[f"{name}-{sweep_pass}" for name, sweep_pass in CASES])
def test_each_failed_allocation_fails_cleanly(sweeps: Sweeps, case: tuple[str, str]) -> None:
    if sweeps.blocked():
        pytest.skip(sweeps.blocked())
    run = sweeps.result(case)
    left_out = sorted({step for _, step, _, _ in run.skips})
    print(
        f"{case[0]} ({case[1]}): {run.tries} calls, allocations 0..{run.last_try} "
        f"(stride {STRIDE}), {run.seconds:.1f} s; left out: {', '.join(left_out) or 'nothing'}"
    )
    assert run.ended, f"{case[0]} ({case[1]}) {run.outcome()}"
    faults = [" ".join(entry) for entry in run.entries("fault")]
    assert not faults, f"{case[0]} ({case[1]}), at failing allocation:\n" + "\n".join(faults)


@pytest.mark.parametrize("step", LEFT_OUT)
def test_a_left_out_step_fails_in_plain_python_where_the_sweep_leaves_it_out(
    sweeps: Sweeps, step: str
) -> None:
    if sweeps.blocked():
        pytest.skip(sweeps.blocked())
    control = sweeps.controls[step].result()
    if control.ended:
        pytest.skip(f"the interpreter's {step} survives each failed allocation: it is swept")
    # The operation that reaches every left-out step: the allocation at which plain Python fails
    # must be one that the sweep dropped, counted from the start of the step.
    run = sweeps.result(("execute_transaction(async)", "warm"))
    used = [used for _, name, _, used in run.skips if name == step]
    assert used, f"the sweep never reached the {step}"
    assert control.last_try < max(used), control.outcome()
    print(f"plain Python's {step} {control.outcome()}")
