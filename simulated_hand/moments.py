"""The moments that tell whether the fakes kept their schedule: when each request reached a fake,
when each reply was due and when it left, and how late the threads of this process ran.

The fakes answer from threads of this process, which a loaded machine may hold up: a reply then
leaves later than scripted, or a request waits unread, and the kit rightly gives up on it. A case
run that way says nothing of the rule it was made for. Every fake notes its moments here while a
book is open (the tests open one for each run of a test; nothing is noted otherwise), on
time.monotonic(): CLOCK_MONOTONIC, the clock of the kit's own bounds.

How late the process ran is what a probe thread sees: it sleeps a few milliseconds at a time and
notes how much later than meant it woke, which a thread of the fake waiting for the processor or
for the interpreter would have been too.

A pseudo-terminal carries bytes through the kernel's own worker threads, which a loaded machine
holds up as well: a request the kit wrote may reach the fake's end, or a reply the kit's, a long
time later, however well the process itself ran. While a pseudo-terminal fake is open, a second
probe puts a byte through a pseudo-terminal of its own at each tick and notes how late it came
out of the far end."""

from __future__ import annotations

import contextlib
import os
import select
import threading
import time
import tty
from dataclasses import dataclass, field
from typing import Iterator

# How often the probe wakes: a hold-up longer than this is seen, less this at most.
PROBE_TICK = 0.003
# A wake later than this is noted with its moment; the worst one is kept whatever it was.
NOTED_LATENESS = 0.005


@dataclass
class Reply:
    """A reply a fake scripted: what it answers, when it was due and when it left (None: not)."""

    answers: str
    due: float
    left: float | None = None


@dataclass
class Book:
    """What the fakes noted during one run of a test."""

    opened: float
    requests: list[tuple[float, str]] = field(default_factory=list)
    replies: list[Reply] = field(default_factory=list)
    # (when the probe meant to wake, how much later it did) for wakes later than NOTED_LATENESS.
    lags: list[tuple[float, float]] = field(default_factory=list)
    worst_lag: float = 0.0
    # (when the line probe put its byte in, how long it took to come out) for those that took
    # longer than NOTED_LATENESS.
    line_lags: list[tuple[float, float]] = field(default_factory=list)
    worst_line_lag: float | None = None
    fakes: int = 0
    closed: float | None = None

    @property
    def drove_a_fake(self) -> bool:
        return self.fakes > 0 or bool(self.requests) or bool(self.replies)


class _LagProbe(threading.Thread):
    def __init__(self, book: Book) -> None:
        super().__init__(name="moments-lag-probe", daemon=True)
        self.book = book
        self._stop_event = threading.Event()

    def run(self) -> None:
        book = self.book
        while True:
            meant = time.monotonic() + PROBE_TICK
            if self._stop_event.wait(PROBE_TICK):
                return
            late = time.monotonic() - meant
            if late > book.worst_lag:
                book.worst_lag = late
            if late > NOTED_LATENESS:
                book.lags.append((meant, late))

    def stop(self) -> None:
        self._stop_event.set()
        self.join()


class _LineProbe(threading.Thread):
    def __init__(self, book: Book) -> None:
        super().__init__(name="moments-line-probe", daemon=True)
        self.book = book
        self._stop_r, self._stop_w = os.pipe()
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)

    def run(self) -> None:
        book = self.book
        book.worst_line_lag = 0.0
        try:
            while True:
                put = time.monotonic()
                os.write(self._slave, b"x")
                ready, _, _ = select.select([self._master, self._stop_r], [], [], 1.0)
                if self._master in ready:
                    os.read(self._master, 64)
                took = time.monotonic() - put
                book.worst_line_lag = max(book.worst_line_lag, took)
                if took > NOTED_LATENESS:
                    book.line_lags.append((put, took))
                if self._stop_r in ready or select.select([self._stop_r], [], [],
                                                          PROBE_TICK)[0]:
                    return
        finally:
            for fd in (self._master, self._slave, self._stop_r):
                os.close(fd)

    def stop(self) -> None:
        os.write(self._stop_w, b"x")
        self.join()
        os.close(self._stop_w)


_lock = threading.Lock()
_book: Book | None = None
_probe: _LagProbe | None = None
_line_probe: _LineProbe | None = None


def open_book() -> Book:
    """Opens the book that the fakes note their moments in from now on."""
    global _book
    with _lock:
        _book = Book(time.monotonic())
        return _book


def close_book() -> Book | None:
    """Closes the open book and gives it: the fakes note nothing more in it."""
    global _book, _probe, _line_probe
    with _lock:
        book, probes, _book, _probe, _line_probe = _book, (_probe, _line_probe), None, None, None
    for probe in probes:
        if probe is not None:
            probe.stop()
    if book is not None:
        book.closed = time.monotonic()
    return book


def _watch(made: int) -> Book | None:
    """The open book, with the probe watching how late the process runs from now on."""
    global _probe
    with _lock:
        if _book is not None:
            _book.fakes += made
            if _probe is None:
                _probe = _LagProbe(_book)
                _probe.start()
        return _book


def fake_made() -> None:
    """A fake was made."""
    _watch(1)


def line_made() -> None:
    """A pseudo-terminal a fake plays the far end of was opened."""
    global _line_probe
    with _lock:
        if _book is not None and _line_probe is None:
            _line_probe = _LineProbe(_book)
            _line_probe.start()


def request_came(at: float, text: str) -> None:
    """A request reached a fake at `at`."""
    book = _book if _probe is not None else _watch(0)
    if book is not None:
        book.requests.append((at, text))


def reply_due(answers: str, due: float) -> Reply | None:
    """A fake means to put out a reply (to what `answers` says) at `due`; give the reply to
    reply_left() when it leaves."""
    book = _book if _probe is not None else _watch(0)
    if book is None:
        return None
    reply = Reply(answers, due)
    book.replies.append(reply)
    return reply


def reply_left(reply: Reply | None, at: float | None = None) -> None:
    """The reply left the fake, now or at `at`."""
    if reply is not None and reply.left is None:
        reply.left = time.monotonic() if at is None else at


@contextlib.contextmanager
def lag_watched() -> Iterator[Book]:
    """A book of its own, apart from the fakes', of how late this process ran while the block
    ran: for a case whose verdict rests on the pace of another process that no fake keeps (a
    child's figures), which a machine that holds this one up holds up too."""
    book = Book(time.monotonic())
    probe = _LagProbe(book)
    probe.start()
    try:
        yield book
    finally:
        probe.stop()
        book.closed = time.monotonic()
