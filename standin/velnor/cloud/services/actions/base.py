"""Base class of the cloud actions: the user's credentials, the way to the cloud, the console."""

import os
from collections import deque
from collections.abc import Callable, Iterable, Mapping
from pathlib import Path
from typing import Any, Protocol

from velnor.cloud.local import LocalCloud

# Hands one named request with its payload to a cloud and gives back the cloud's answer.
Transport = Callable[[str, dict[str, Any]], Mapping[str, Any]]


class Console(Protocol):
    def input(self, prompt: str) -> Any: ...

    def print(self, line: str) -> None: ...


class TerminalConsole:
    def input(self, prompt: str) -> str | None:
        try:
            return input(prompt)
        except EOFError:
            return None

    def print(self, line: str) -> None:
        print(line, flush=True)


class ScriptedConsole:
    """Answers prompts from a script and keeps what was asked and shown.

    An exhausted script answers None, as a terminal at end of input does.
    """

    def __init__(self, answers: Iterable[Any] = ()) -> None:
        self._answers = deque(answers)
        self.prompts: list[str] = []
        self.lines: list[str] = []

    def input(self, prompt: str) -> Any:
        self.prompts.append(prompt)
        return self._answers.popleft() if self._answers else None

    def print(self, line: str) -> None:
        self.lines.append(line)


def default_cloud_folder() -> Path:
    return Path.cwd() / ".velnor-cloud"


class CloudActionBase:
    """Holds what every action needs; the actions add only their `action` method.

    Without a `transport` the requests go to a `LocalCloud` in `cloud_folder` (default
    ``./.velnor-cloud``) that accepts these same credentials. A list or tuple as `console` is
    taken as the script of a `ScriptedConsole`.
    """

    def __init__(
        self,
        credentials: bytes,
        transport: Transport | None = None,
        console: Console | list[Any] | tuple[Any, ...] | None = None,
        *,
        cloud_folder: str | os.PathLike[str] | None = None,
    ) -> None:
        if not isinstance(credentials, (bytes, bytearray)):
            raise TypeError(f"credentials must be bytes, not {type(credentials).__name__}")
        if transport is not None and cloud_folder is not None:
            raise TypeError("give either a transport or a cloud_folder, not both")
        self._credentials = bytes(credentials)
        if transport is None:
            folder = Path(cloud_folder) if cloud_folder is not None else default_cloud_folder()
            transport = LocalCloud(folder, self._credentials).execute
        self.transport: Transport = transport
        if console is None:
            console = TerminalConsole()
        elif isinstance(console, (list, tuple)):
            console = ScriptedConsole(console)
        self.console: Console = console

    def __repr__(self) -> str:
        return f"{type(self).__name__}(transport={self.transport!r})"

    def _credentials_data(self) -> bytes:
        return self._credentials

    def execute_transaction(self, name: str, payload: dict[str, Any]) -> Mapping[str, Any]:
        return self.transport(name, payload)

    def _input(self, prompt: str) -> Any:
        return self.console.input(prompt)

    def _print(self, line: str) -> None:
        self.console.print(line)
