"""Cases whose verdict holds only where the fakes kept their schedule. A fake answers from a
thread of this process, which a loaded machine may hold up past an attempt's time bound: the kit
then rightly gives up, and the case says nothing of the rule it was made for.

Every test that drives a fake is judged so without asking (`run_judged`, which tests/conftest.py
runs each test with): from the moments its fakes noted, a run whose fakes the machine kept off
their schedule is made again, whether it passed or failed, and the verdict of the first run that
kept it stands: a failure then fails at once as the kit's. A case whose script the kit's own pace
decides too tells itself, from the kit's records (an attempt that timed out) or its own, whether
its premise held, and is made again with `made_again` when it did not; a case that never kept it
fails naming the premise, not the kit."""

from __future__ import annotations

import contextlib
import gc
import logging
import re
from typing import Awaitable, Callable, Iterator, TypeVar

import pytest

from simulated_hand import moments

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


# --- every test that drives a fake, judged on the premise its fakes kept -------------------------
#
# Each run of a test opens a book of the fakes' moments (simulated_hand/moments.py). Every run of a
# test that made or drove a fake, passed or failed, is judged on it: where the machine held no
# reply back and no request up, and no pseudo-terminal was slow, the run's verdict is the kit's
# and stands at once; where not, the run says nothing of the kit, whatever it gave, and the test
# is run again, a few times at most, failing naming the premise only when no run kept it. Either
# way a failure shows the moments. A test needs to ask for none of this.
#
# Only the machine's hold-ups excuse a run: the waits of the process's threads for a processor, as
# the kernel counts them (a watcher in a process of its own reads them), and a slow
# pseudo-terminal. A reply that left late while the process's threads did not wait as long for a
# processor waited for the kit (the interpreter it held, or a receive it called late): that is the
# kit's doing, and the run counts. A request a test found the kit sent late
# (moments.send_late) is excused only as far as the threads that carried it waited for a processor
# in its span, and a garbage collection's thread did in its pass (it held the interpreter they
# needed): a wait for the interpreter while another thread of the test ran is not the machine's.
#
# The two verdicts need the machine to have kept different things. A failure is the kit's only where
# nothing the machine did could have caused it: no thread waited longer at once than the slack near
# a reply or a request. A pass shows the rule held only where the fakes played their script: no
# reply left late for the machine's waits, none out of its order, no slow pseudo-terminal, and no
# thread held so long at once that the exchanges moved against each other (HELD): a busy machine
# makes its threads wait a slice of ten or twenty milliseconds now and then, which moves no case's
# exchanges across its bounds, and would void nearly every run of a long case.

# How long the process's threads may wait for a processor, in all, around a reply's time and as a
# request reaches a fake, how much later than its time a reply may leave on that account, and how
# long a pseudo-terminal may take to carry bytes, in a run whose verdict counts: well inside the
# room every case leaves the kit's bounds.
SLACK = 0.01
# The same bounds for a run whose pass counts: how long a thread may wait at once, a reply leave
# late or a pseudo-terminal take, well inside the room every case leaves between its exchanges and
# its bounds.
HELD = 0.03
# Enough runs that a loaded runner, whose processor waits of 100 ms and pseudo-terminal delays of
# 50 ms can spoil four runs of a long case in a row, still finds one that kept the premise.
RUNS = 8
# A case whose rule a delay of the kit's steps much shorter than HELD could hide (a request that
# went out too soon, held up until the reply it would have taken had gone by) is marked
# `@pytest.mark.tight`: its pass needs what a failure needs, in as many runs.
TIGHT = "tight"
TIGHT_RUNS = 8
PREMISE = (f"the machine let the fakes keep their schedule: no thread of the test's process "
           f"waited more than {SLACK * 1000:.0f} ms at once for a processor (as the kernel counts "
           "it, watched from a process of its own) around a reply's time or as a request reached "
           f"a fake, no reply left more than {SLACK * 1000:.0f} ms late while its threads waited "
           f"as long in all, replies left in the order they were due, and a pseudo-terminal never "
           f"took more than {SLACK * 1000:.0f} ms to carry bytes; for a pass, "
           f"{HELD * 1000:.0f} ms each")
BROKEN_RULE = "broken rule (the fakes kept their schedule)"
NOT_KEPT = "premise not kept"
# The moments a failure lists in full; more are cut in the middle.
LISTED = 60
# A tick of the watcher in which the process's threads waited this long is listed in the moments.
LISTED_WAIT = 0.002


def _ms(book: moments.Book, at: float) -> str:
    return f"{(at - book.opened) * 1000:9.1f}"


class Judgement:
    """Whether the machine let the fakes of one run keep their schedule, and the moments that
    tell."""

    def __init__(self, book: moments.Book) -> None:
        self.book = book
        # What a failure needs the machine to have kept, and what a pass needs: the same kinds of
        # hold-up, each past its own bound.
        self.late, self.held, self.slow_line, self.kits_late = self._missed(SLACK)
        self.moved, self.held_long, self.slow_line_long, _ = self._missed(HELD)
        # Replies that left in another order than they were due: the threads that put them out
        # ran in another order than the script, whoever held them (a case may rest on the order
        # of two replies due a millisecond apart), on one lane.
        gone = sorted((r for r in book.replies if r.left is not None), key=lambda r: r.due)
        self.swapped = [(a, b) for i, a in enumerate(gone) for b in gone[i + 1:]
                        if b.lane is a.lane and b.due > a.due and b.left < a.left]
        # A request of the kit's found late, where the threads that carried it, and a collection
        # that held the interpreter they waited for, waited for a processor as long as it was late.
        self.sends_held = [s for s in book.late_sends if self.carriers_wait(s) >= s.excess]

    def _missed(self, bound: float) -> tuple[list, list, list, list]:
        """The replies, requests and pseudo-terminal hold-ups past `bound`, and the replies that
        left late past it for the kit's doing."""
        book = self.book
        ended = book.closed if book.closed is not None else book.opened
        # A reply the machine held back or held the kit up for: a thread of the process waited for
        # a processor at once, around its time and until it left, longer than the bound, or,
        # where it left late, the threads waited as long, in all, as it was late past the bound.
        # A reply that left late otherwise waited for the kit.
        late, kits_late = [], []
        for r in book.replies:
            left = r.left if r.left is not None else ended
            overdue = left - r.due - bound
            since, to = r.due - SLACK, left + SLACK
            if (self.thread_wait(since, to) > bound
                    or (overdue > 0 and self.machine_wait(since, to) >= overdue)):
                late.append(r)
            elif overdue > 0:
                kits_late.append(r)
        # A request the fake read late, as the machine held the process up just before.
        held = [(came, waited) for came, _ in book.requests
                if (waited := self.thread_wait(came - 2 * SLACK, came)) > bound]
        # A request held up in the line leaves no moment of its own at the fake: any hold-up of
        # the line counts.
        slow_line = [(at, took) for at, took in book.line_lags if took > bound]
        return late, held, slow_line, kits_late

    def machine_wait(self, since: float, to: float) -> float:
        """How long the process's threads waited for a processor, in all, in the span."""
        return sum(waited for start, end, waited, *_ in self.book.waits
                   if start < to and end > since)

    def carriers_wait(self, send: moments.LateSend) -> float:
        """How long, in a late send's span, the threads that carried it waited for a processor,
        and a thread that collected garbage (holding the interpreter) waited in its pass."""
        waited = sum(self.book.waited_by(t, send.since, send.to) for t in send.threads)
        return waited + sum(self.book.waited_by(t, max(since, send.since), min(to, send.to))
                            for since, to, t in self.book.collections if t not in send.threads)

    def thread_wait(self, since: float, to: float) -> float:
        """The longest a thread of the process waited for a processor at once in the span (at
        least: a thread's waits within a tick of the watcher are known by their sum and count).
        Many short waits of a thread that works are its share of a busy machine, not a
        hold-up."""
        return max((at_once for start, end, _, _, at_once in self.book.waits
                    if start < to and end > since), default=0.0)

    def _around(self, reply: moments.Reply) -> float:
        return self.thread_wait(reply.due - SLACK, reply.due + _late(reply, self.book) + SLACK)

    @property
    def kept(self) -> bool:
        """Whether a failure of the run is the kit's."""
        return not self.misses()

    def kept_for(self, passed: bool) -> bool:
        """Whether the run's verdict, a pass or a failure, is the kit's."""
        return not self.misses(passed)

    def misses(self, passed: bool = False) -> str:
        """What the fakes missed, in a line: of what a run that `passed` needed, or a failed
        one."""
        book = self.book
        late, held, slow_line = ((self.moved, self.held_long, self.slow_line_long) if passed
                                 else (self.late, self.held, self.slow_line))
        said = [f"{r.answers} left {_late(r, book) * 1000:.0f} ms late (due at "
                f"{_ms(book, r.due).strip()} ms), while a thread of the process waited "
                f"{self._around(r) * 1000:.0f} ms for a processor" for r in late[:3]]
        said += [f"a thread of the process waited {waited * 1000:.0f} ms for a processor as a "
                 f"request came at {_ms(book, came).strip()} ms"
                 for came, waited in sorted(held, key=lambda h: -h[1])[:3]]
        said += [f"a pseudo-terminal took {took * 1000:.0f} ms to carry bytes at "
                 f"{_ms(book, at).strip()} ms"
                 for at, took in sorted(slow_line, key=lambda h: -h[1])[:3]]
        said += [f"{b.answers} left before {a.answers}, though due {(b.due - a.due) * 1000:.1f} "
                 f"ms later, at {_ms(book, b.left).strip()} ms" for a, b in self.swapped[:3]]
        said += [f"{s.text} went out {s.excess * 1000:.0f} ms late, while its threads waited "
                 f"{self.carriers_wait(s) * 1000:.0f} ms for a processor" for s in
                 (self.sends_held if not passed else [])[:3]]
        more = (len(late) + len(held) + len(slow_line) + len(self.swapped)
                + (0 if passed else len(self.sends_held)) - len(said))
        return "; ".join(said) + (f"; and {more} more" if more > 0 else "")

    def moments(self) -> str:
        """Every moment the fakes noted, in order, in ms from the start of the run."""
        book = self.book
        held_at = {came for came, _ in self.held}
        rows = [(at, f"{_ms(book, at)}  request came: {text}", at in held_at)
                for at, text in book.requests]
        for r in book.replies:
            went = "never left" if r.left is None else f"left at {_ms(book, r.left).strip()}"
            mark = r in self.late or any(r is b for _, b in self.swapped)
            if r in self.kits_late:
                went += " (late, not for the machine's waits: the kit's doing)"
            rows.append((r.due, f"{_ms(book, r.due)}  reply due, {went}: {r.answers}", mark))
        rows += [(start, f"{_ms(book, start)}  thread {thread} waited {waited * 1000:.1f} ms for a "
                         f"processor ({at_once * 1000:.1f} ms at once), by "
                         f"{_ms(book, end).strip()}", at_once > SLACK)
                 for start, end, waited, thread, at_once in book.waits if waited >= LISTED_WAIT]
        rows += [(at, f"{_ms(book, at)}  a pseudo-terminal took {took * 1000:.1f} ms to carry "
                      "bytes", True)
                 for at, took in self.slow_line]
        rows += [(send.to, f"{_ms(book, send.to)}  {send.text} went out {send.excess * 1000:.0f} "
                           "ms late, while its threads waited "
                           f"{self.carriers_wait(send) * 1000:.1f} ms for a processor",
                  send in self.sends_held)
                 for send in book.late_sends]
        rows += [(since, f"{_ms(book, since)}  thread {thread} collected garbage, holding the "
                         f"interpreter, until {_ms(book, to).strip()}", False)
                 for since, to, thread in book.collections if to - since >= LISTED_WAIT]
        rows.sort(key=lambda row: row[0])
        if len(rows) > LISTED:
            head, tail = rows[: LISTED // 3], rows[-(LISTED - LISTED // 3):]
            middle = [row for row in rows[len(head):-len(tail)] if row[2]]
            cut = len(rows) - len(head) - len(tail) - len(middle)
            rows = [*head, *middle, (0, f"           ({cut} more on time)", False), *tail]
        lines = [text + ("  <- late" if late else "") for _, text, late in rows]
        line = ("" if book.worst_line_lag is None else
                f", a pseudo-terminal took at most {book.worst_line_lag * 1000:.1f} ms to carry "
                "bytes")
        how = {None: "not watched", True: "the kernel's count",
               False: "the watcher's own lateness, the kernel keeping no count"}[book.counted]
        waited = sum(w for _, _, w, *_ in book.waits)
        lines.append(f"The process's threads waited {waited * 1000:.1f} ms for a processor in all "
                     f"({how}, in ticks of {moments.PROBE_TICK * 1000:.0f} ms){line}; the run "
                     f"ended at {_ms(book, book.closed or book.opened).strip()} ms.")
        return ("In ms from the start of the run, on time.monotonic(), the kit's clock too:\n"
                + "\n".join(lines))


def _late(reply: moments.Reply, book: moments.Book) -> float:
    return (reply.left if reply.left is not None else book.closed or reply.due) - reply.due


def _prefixed(report, prefix: str) -> None:
    """Puts `prefix` before the failure's message, where the summary line shows it."""
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None:
        crash.message = f"{prefix}: {crash.message}"
    elif isinstance(report.longrepr, str):
        report.longrepr = f"{prefix}: {report.longrepr}"
    elif isinstance(report.longrepr, tuple):
        path, line, message = report.longrepr
        report.longrepr = (path, line, f"{prefix}: {message}")


def _run_once(item, nextitem, judged_again: Callable) -> tuple[list, Judgement | None, bool]:
    """One run of the item as pytest runs it (setup, call, teardown), its reports not yet logged;
    `judged_again(call_report, judgement)` says, before the teardown, whether it is run again."""
    from _pytest.runner import call_and_report, show_test_item

    if hasattr(item, "_request") and not item._request:
        item._initrequest()  # a run after the first
    moments.open_book()
    call = None
    try:
        reports = [call_and_report(item, "setup", log=False)]
        if reports[0].passed:
            setup_only = item.config.getoption("setuponly", False)
            if item.config.getoption("setupshow", False):
                show_test_item(item, add_space=not setup_only)
            if not setup_only:
                call = call_and_report(item, "call", log=False)
                reports.append(call)
    finally:
        book = moments.close_book()
    judgement = Judgement(book) if book is not None and book.drove_a_fake else None
    stopping = item.session.shouldfail or item.session.shouldstop
    again = call is not None and not stopping and judged_again(call, judgement)
    try:
        # A run made again tears down only its own fixtures; the last, what the next item
        # does not share.
        after = item.parent if again else (None if stopping else nextitem)
        reports.append(call_and_report(item, "teardown", log=False, nextitem=after))
    finally:
        if hasattr(item, "_request"):
            item._request = False
            item.funcargs = None
    return reports, judgement, again


MADE_AGAIN = pytest.StashKey[list]()


@contextlib.contextmanager
def _collector_paused() -> Iterator[None]:
    """A tight case runs with the garbage collector paused: on a loaded machine a pass of it holds
    the interpreter as long as such a case's room, and no wait of the machine's shows it."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()



def run_judged(item, nextitem,
               each_run: Callable[[int], contextlib.AbstractContextManager]) -> None:
    """Runs the item, again where a run's fakes missed their schedule, whether it passed or
    failed, and logs the reports of its last run: the first that kept the premise, or the last
    when none did. `each_run(n)` is entered around the n-th run."""
    ihook = item.ihook
    ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    missed: list[str] = []
    tight = item.get_closest_marker(TIGHT) is not None
    runs = TIGHT_RUNS if tight else RUNS

    def judged_as(call) -> bool:
        """Whether the run is judged on what a pass needs."""
        return call.passed and not tight

    def judged_again(call, judgement: Judgement | None) -> bool:
        if call.skipped or judgement is None or judgement.kept_for(judged_as(call)):
            return False
        missed.append(f"run {len(missed) + 1}: {judgement.misses(judged_as(call))}")
        return len(missed) < runs

    while True:
        with each_run(len(missed) + 1), (_collector_paused() if tight else contextlib.nullcontext()):
            reports, judgement, again = _run_once(item, nextitem, judged_again)
        if not again:
            break
    call = next((r for r in reports if r.when == "call"), None)
    judged = call is not None and not call.skipped and judgement is not None
    if judged and (call.failed or not judgement.kept_for(judged_as(call))):
        if judgement.kept_for(judged_as(call)):
            verdict = BROKEN_RULE
            said = [f"{PREMISE[0].upper()}{PREMISE[1:]}, so the failure above is the kit's."]
            said += [f"Made again before, as its fakes missed their schedule: {m}"
                     for m in missed]
        else:
            # Each run missed the premise its own verdict needs.
            verdict = f"{NOT_KEPT} in any of {len(missed)} runs"
            said = [f"The premise: {PREMISE}. The outcome says nothing of the kit.", *missed]
            if call.passed:
                # A pass on a missed schedule may be a fault the schedule would have shown.
                call.outcome = "failed"
                call.longrepr = ("each run passed, but on a schedule the machine did not keep: "
                                 "nothing is known of the kit")
        _prefixed(call, verdict)
        call.sections.append((verdict, "\n".join(said)))
        call.sections.append(("the fakes' moments", judgement.moments()))
    elif missed:
        item.config.stash.setdefault(MADE_AGAIN, []).append(f"{item.nodeid}: " + "; ".join(missed))
    for report in reports:
        ihook.pytest_runtest_logreport(report=report)
    ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)


def pytest_terminal_summary(terminalreporter, exitstatus, config) -> None:
    made_again = config.stash.get(MADE_AGAIN, [])
    if made_again:
        terminalreporter.section("made again, as a fake missed its schedule")
        for line in made_again:
            terminalreporter.line(line)
