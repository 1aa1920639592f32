"""Cases whose verdict holds only where the fake hand kept its schedule. The fake answers from a
thread of this process, which a loaded machine may hold up past an attempt's time bound: the kit
then rightly gives up, and the case says nothing of the rule it was made for. Such a case tells
from the kit's own records (an attempt that timed out) or the fake's (when it answered) whether
its premise held, and is made again when it did not; a case that never kept it fails naming the
premise, not the kit."""

from __future__ import annotations

import contextlib
import logging
import re
from typing import Awaitable, Callable, Iterator, TypeVar

T = TypeVar("T")

TRIES = 5
DEVICE_CTX = "kx_tavi3_sdk.modbus.device_ctx"
# The kit's records of an attempt that got no answer within its bound, at any level: "... timeout",
# "... timeout, retry 1/2", "... timeout (100ms)".
_TIMED_OUT = re.compile(r" timeout(, retry \d+/\d+| \([^)]*\))?$")


class Timeouts(logging.Handler):
    """The messages of the kit's records of attempts that timed out."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if _TIMED_OUT.search(message):
            self.messages.append(message)

    def of(self, text: str | re.Pattern) -> list[str]:
        """Those of the operation `text` (its text, or a pattern that matches it)."""
        pattern = text if isinstance(text, re.Pattern) else re.compile(re.escape(text))
        return [m for m in self.messages if pattern.match(m)]


@contextlib.contextmanager
def kit_timeouts() -> Iterator[Timeouts]:
    """The time-outs the register layer records while the block runs. Its logger is opened to
    Debug for the block, where a single attempt's time-out is recorded."""
    logger = logging.getLogger(DEVICE_CTX)
    kept = Timeouts()
    level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(kept)
    try:
        yield kept
    finally:
        logger.removeHandler(kept)
        logger.setLevel(level)


class ScheduleMissed(Exception):
    """The case did not go as scripted (the fake, or the event loop, was held up past a time the
    case counts on): it says nothing of the rule, and is made again."""


class _Tries:
    """The tries of a case made again: each try runs in `judged()`, which keeps what a try that
    gave no verdict missed; after the last, fails naming the premise and every miss."""

    def __init__(self, premise: str, tries: int) -> None:
        self.premise, self.tries, self.missed = premise, tries, []
        self.verdict = None

    def __iter__(self) -> Iterator[None]:
        for _ in range(self.tries):
            yield
        raise AssertionError(f"{self.premise}: not so in any of {self.tries} tries: {self.missed}")

    @contextlib.contextmanager
    def judged(self) -> Iterator[Callable[[object], bool]]:
        """Yields a function that takes a try's outcome and says whether it is a verdict."""
        def given(outcome: object) -> bool:
            if outcome is None:
                self.missed.append("its premise failed")
                return False
            self.verdict = outcome
            return True
        try:
            yield given
        except ScheduleMissed as why:
            self.missed.append(str(why))


async def made_again(case: Callable[[], Awaitable[T | None]], premise: str,
                     tries: int = TRIES) -> T:
    """Runs `case` until it gives a verdict, at most `tries` times: anything but None, unless it
    raised ScheduleMissed (None, or that, says its premise failed). Fails naming `premise` and
    what each run missed when none gave one."""
    attempts = _Tries(premise, tries)
    for _ in attempts:
        with attempts.judged() as given:
            if given(await case()):
                return attempts.verdict
    raise AssertionError("unreachable")


def made_again_sync(case: Callable[[], T | None], premise: str, tries: int = TRIES) -> T:
    """`made_again` for a case that runs without an event loop."""
    attempts = _Tries(premise, tries)
    for _ in attempts:
        with attempts.judged() as given:
            if given(case()):
                return attempts.verdict
    raise AssertionError("unreachable")


async def judged_on_time(body: Callable[[], Awaitable[T]], operations: str | re.Pattern = "",
                         tries: int = TRIES) -> T:
    """What `body()` gives, or the failure it raises, from a run in which no attempt of the
    `operations` (the texts they start with; all by default) timed out: a run in which one did
    is made again, whatever it gave, as the fake hand was late. For a case that scripts no
    silence on those operations."""
    pattern = operations if isinstance(operations, re.Pattern) else re.compile(
        re.escape(operations))

    async def run() -> tuple[T | BaseException] | None:
        with kit_timeouts() as timeouts:
            try:
                outcome: T | BaseException = await body()
            except (AssertionError, RuntimeError) as error:
                outcome = error
        return None if timeouts.of(pattern) else (outcome,)

    (outcome,) = await made_again(run, "the fake hand answered every attempt in time", tries)
    if isinstance(outcome, BaseException):
        raise outcome
    return outcome
