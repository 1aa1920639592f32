"""The moments that tell whether the fakes kept their schedule: when each request reached a fake,
when each reply was due and when it left, and how late the threads of this process ran.

The fakes answer from threads of this process, which a loaded machine may hold up: a reply then
leaves later than scripted, or a request waits unread, and the kit rightly gives up on it. A case
run that way says nothing of the rule it was made for. Every fake notes its moments here while a
book is open (the tests open one for each run of a test; nothing is noted otherwise), on
time.monotonic(): CLOCK_MONOTONIC, the clock of the kit's own bounds.

How much the machine held the process up is what a watcher in a process of its own sees
(simulated_hand/machine_watch.py): how long the threads of this process waited for a processor,
tick by tick, as the kernel counts it. A fake that waited for the interpreter while the kit held it
was held up by the kit, not by the machine: such a wait shows in a reply that left late, never
in the machine's waits, so it excuses no run.

A pseudo-terminal carries bytes through the kernel's own worker threads, which a loaded machine
holds up as well: a request the kit wrote may reach the fake's end, or a reply the kit's, a long
time later, however well the process itself ran. While a pseudo-terminal fake is open, the watcher
also puts a byte through a pseudo-terminal of its own at each tick and notes how late it came out
of the far end.

A thread that waits for the interpreter waits on the thread that holds it: where that one waited for
a processor meanwhile, the machine held both. The longest holds are the garbage collector's, which
keeps the interpreter for the whole of a pass; each pass is noted with its thread. A test that
finds one of the kit's requests sent late notes it (`send_late`) with the threads that carried it,
and the judge of the run tells whether the machine's waits of those threads, and of a collection's
thread in its pass, make up the lateness.
"""

from __future__ import annotations

import contextlib
import gc
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Iterator

from simulated_hand.machine_watch import TICK as PROBE_TICK  # a hold-up is placed within this


@dataclass
class Reply:
    """A reply a fake scripted: what it answers, when it was due and when it left (None: not)."""

    answers: str
    due: float
    left: float | None = None
    # What the reply goes out on, in the order of the fakes' script: replies of one lane (all
    # that name none share one) leave in the order they are due; replies of two lanes keep no
    # order between them.
    lane: object = None


@dataclass
class LateSend:
    """A request of the kit's that went out at `to`, `excess` seconds later than what it waited
    for let it (from `since` on), carried by the threads `threads` (native ids)."""

    text: str
    since: float
    to: float
    excess: float
    threads: frozenset[int]


@dataclass
class Book:
    """What the fakes noted during one run of a test."""

    opened: float
    requests: list[tuple[float, str]] = field(default_factory=list)
    replies: list[Reply] = field(default_factory=list)
    # (since, to, seconds, thread, seconds at once) for each thread of this process that waited
    # for a processor that long within a tick of the watcher, at once on average over its waits.
    waits: list[tuple[float, float, float, int, float]] = field(default_factory=list)
    # Whether `waits` are the kernel's counts, not the watcher's own lateness; None: not watched.
    counted: bool | None = None
    # (when the line probe put its byte in, how long it took to come out) for those that took
    # longer than the watcher's NOTED_LINE.
    line_lags: list[tuple[float, float]] = field(default_factory=list)
    worst_line_lag: float | None = None
    # (since, to, thread) for each pass of the garbage collector: it held the interpreter
    # throughout.
    collections: list[tuple[float, float, int]] = field(default_factory=list)
    late_sends: list[LateSend] = field(default_factory=list)
    fakes: int = 0
    closed: float | None = None

    @property
    def drove_a_fake(self) -> bool:
        return self.fakes > 0 or bool(self.requests) or bool(self.replies)

    def waited_by(self, thread: int, since: float, to: float) -> float:
        """How long one thread waited for a processor in the span (a tick's wait counted in the
        part of its tick within the span)."""
        waited = 0.0
        for start, end, seconds, tid, _ in self.waits:
            within = min(end, to) - max(start, since)
            if tid == thread and within > 0:
                waited += seconds * min(1.0, within / (end - start)) if end > start else seconds
        return waited


class _Watcher:
    """A machine watcher (simulated_hand/machine_watch.py) of process `watched`, this one by
    default: this process's is one for its life, which ends with it."""

    def __init__(self, watched: int | None = None) -> None:
        self.owner = os.getpid()
        self.process = subprocess.Popen(
            [sys.executable, "-I", "-S", str(pathlib.Path(__file__).with_name("machine_watch.py")),
             str(self.owner if watched is None else watched)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def say(self, word: str) -> None:
        os.write(self.process.stdin.fileno(), word.encode() + b"\n")

    def report(self) -> dict | None:
        """What it noted since `watch`; None where it ended meanwhile (it is started again)."""
        try:
            self.say("report")
            return json.loads(self.process.stdout.readline())
        except (OSError, ValueError):
            return None

    def end(self) -> None:
        """It ends as its standard input closes."""
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.wait()


_lock = threading.Lock()
_book: Book | None = None
_watcher: _Watcher | None = None
_watching = False
_line_watched = False


def watcher_pid() -> int | None:
    """The machine watcher's process, which runs as long as this one."""
    return _watcher.process.pid if _watcher is not None else None


def _watcher_here() -> _Watcher | None:
    """This process's watcher, started at need; none in a forked child of the process it
    watches."""
    global _watcher
    if _watcher is not None and _watcher.owner != os.getpid():
        return None
    if _watcher is None or _watcher.process.poll() is not None:
        _watcher = _Watcher()
    return _watcher


def open_book() -> Book:
    """Opens the book that the fakes note their moments in from now on."""
    global _book
    with _lock:
        _book = Book(time.monotonic())
        return _book


def close_book() -> Book | None:
    """Closes the open book and gives it: the fakes note nothing more in it."""
    global _book, _watching, _line_watched
    with _lock:
        book, watched, _book, _watching, _line_watched = _book, _watching, None, False, False
        watcher = _watcher if watched and _watcher is not None else None
    if book is not None:
        book.closed = time.monotonic()
    noted = watcher.report() if watcher is not None and watcher.owner == os.getpid() else None
    if noted is not None and book is not None:
        book.waits = [tuple(w) for w in noted["waits"]]
        book.counted = noted["counted"]
        book.line_lags = [tuple(lag) for lag in noted["line_lags"]]
        book.worst_line_lag = noted["worst_line_lag"]
    return book


def _watch(made: int) -> Book | None:
    """The open book, with the machine watched from now on."""
    global _watching
    with _lock:
        if _book is not None:
            _book.fakes += made
            if not _watching:
                watcher = _watcher_here()
                if watcher is not None:
                    watcher.say("watch")
                    _watching = True
        return _book


def fake_made() -> None:
    """A fake was made."""
    _watch(1)


def line_made() -> None:
    """A pseudo-terminal a fake plays the far end of was opened."""
    global _line_watched
    _watch(0)
    with _lock:
        if _watching and not _line_watched:
            _watcher_here().say("line")
            _line_watched = True


_collecting: dict[int, float] = {}


def _collection(phase: str, info: dict) -> None:
    thread = threading.get_native_id()
    if phase == "start":
        _collecting[thread] = time.monotonic()
        return
    since = _collecting.pop(thread, None)
    book = _book if _watching else None
    if since is not None and book is not None:
        book.collections.append((since, time.monotonic(), thread))


gc.callbacks.append(_collection)


def send_late(text: str, since: float, to: float, excess: float, threads: set[int]) -> None:
    """A test found a request of the kit's late (LateSend): the judge of the run tells whether the
    machine held it up."""
    book = _book if _watching else None
    if book is not None:
        book.late_sends.append(LateSend(text, since, to, excess, frozenset(threads)))


def request_came(at: float, text: str) -> None:
    """A request reached a fake at `at`."""
    book = _book if _watching else _watch(0)
    if book is not None:
        book.requests.append((at, text))


def reply_due(answers: str, due: float, lane: object = None) -> Reply | None:
    """A fake means to put out a reply (to what `answers` says) at `due`, on `lane`; give the
    reply to reply_left() when it leaves."""
    book = _book if _watching else _watch(0)
    if book is None:
        return None
    reply = Reply(answers, due, lane=lane)
    book.replies.append(reply)
    return reply


def reply_left(reply: Reply | None, at: float | None = None) -> None:
    """The reply left the fake, now or at `at`."""
    if reply is not None and reply.left is None:
        reply.left = time.monotonic() if at is None else at


@contextlib.contextmanager
def process_watched(pid: int) -> Iterator[Book]:
    """A book of its own of how long the threads of process `pid` (a child whose figures a case
    judges) waited for a processor while the block ran, as the kernel counts it: the child's own
    hold-ups, whatever held this process up or not. Filled in as the block ends."""
    book = Book(time.monotonic())
    watcher = _Watcher(pid)
    watcher.say("watch")
    try:
        yield book
    finally:
        noted = watcher.report()
        watcher.end()
        book.closed = time.monotonic()
        if noted is not None:
            book.waits = [tuple(w) for w in noted["waits"]]
            book.counted = noted["counted"]
