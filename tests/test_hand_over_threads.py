"""The threads that hand a loop's worker records over, as Python's executor would run the same
records' handlers: a slow handler on as many threads at once as the loop's own default executor
runs (the one the user set, or Python's default), each call's records before its outcome, a burst
of calls slowed to the handler's pace rather than losing records, and no record lost when the
program ends with calls in flight."""

from __future__ import annotations

import json
import re

import pytest

from tests.support.python_process import run_python
from tests.support.rules import (HANDLERS_AS_WIDE_AS_THE_EXECUTOR, NEXT_CALLER_GOES_ON,
                                 NONE_DROPPED_WHERE_PYTHON_DROPS_NONE, NOTHING_LOST_AT_EXIT,
                                 RECORDS_BEFORE_THE_OUTCOME)

pytestmark = pytest.mark.bound(240)

# Awaited serial-number reads, each served by the host read callable with a text of no known shape,
# so that each makes one Warn record on a kit worker ("Unknown SN format: " and the text, unique to
# the call); a read whose text has a known shape makes none. `SN_READS` defines `read_sn(known)`.
SN_READS = """
import asyncio, concurrent.futures, json, logging, os, sys, threading, time
import main_mod

reads = 0
known = False

def read(slave, address, count):
    global reads
    reads += 1
    text = ("KXUBL" + "0" * 14 if known else f"XQ-{{reads:016d}}").encode() + bytes(64)
    return [(text[i] << 8) | text[i + 1] for i in range(0, 2 * count, 2)]

main_mod.set_modbus_read_input_callback(read)
main_mod.set_modbus_read_holding_callback(read)
ctx = main_mod.DeviceContext()
"""

# KIND "kit": CALLS gathered kit reads; KIND "python": Python's twin, asyncio.to_thread of a
# function that logs the same record. The handler, without its lock, holds each record until as
# many threads are in it as the loop's executor runs (`BOUND`), then a while longer, to see whether
# any more come; then it lets them all go. Reports the most threads in it at once, and whether
# every call's record had been handled when its outcome came.
WIDE = SN_READS + """
KIND, EXECUTOR, BOUND, CALLS = {kind!r}, {executor}, {bound}, {calls}
cond = threading.Condition()
inside = peak = 0
released = False
handled = set()

class HoldsUntilTheBound(logging.Handler):
    def handle(self, record):
        global inside, peak, released
        message = record.getMessage()
        if not message.startswith("Unknown SN format: "):
            return True
        with cond:
            inside += 1
            peak = max(peak, inside)
            cond.notify_all()
            if not released and cond.wait_for(lambda: released or inside >= BOUND, timeout=60):
                if not released:
                    cond.wait(0.5)  # any more to come would come now
                    released = True
                    cond.notify_all()
            released = True
            inside -= 1
            handled.add(message)
        return True

logging.getLogger("kx_tavi3_sdk").addHandler(HoldsUntilTheBound())
python_logger = logging.getLogger("kx_tavi3_sdk.zelko.config")
lock = threading.Lock()

def python_read():
    with lock:
        words = read(1, 0, 10)
    text = b"".join(w.to_bytes(2, "big") for w in words).rstrip(b"\\0").decode()
    python_logger.warning("Unknown SN format: %s", text)
    return text

async def one():
    sn = await (ctx.tavi3_get_device_sn(1) if KIND == "kit" else asyncio.to_thread(python_read))
    return f"Unknown SN format: {{sn}}" in handled

async def main():
    if EXECUTOR is not None:
        asyncio.get_running_loop().set_default_executor(
            concurrent.futures.ThreadPoolExecutor(max_workers=EXECUTOR))
    return await asyncio.gather(*(one() for _ in range(CALLS)))

before = asyncio.run(main())
print(json.dumps({{"peak": peak, "before": sum(before), "calls": CALLS}}))
"""


def python_default_bound() -> int:
    result = run_python("import os; print(min(32, ((getattr(os, 'process_cpu_count', None) "
                        "or os.cpu_count)() or 1) + 4))")
    return int(result.stdout)


@pytest.mark.parametrize("executor", [None, 1, 2], ids=["Python's default", "max_workers=1",
                                                        "max_workers=2"])
def test_a_slow_handler_runs_on_as_many_threads_as_the_loops_executor(executor):
    """The kit's reads and Python's twin, each with a handler that blocks (without its lock) until
    as many threads are in it as the loop's default executor runs: both reach that many and no
    more, and each call's record is handled before its outcome."""
    bound = python_default_bound() if executor is None else executor
    seen = {}
    for kind in ("python", "kit"):
        result = run_python(WIDE.format(kind=kind, executor=executor, bound=bound,
                                        calls=max(4 * bound, 24)), timeout=200)
        assert result.returncode == 0, result.stderr[-2000:]
        seen[kind] = json.loads(result.stdout.splitlines()[-1])
    assert seen["python"]["peak"] == bound, ("the control", seen)
    assert seen["kit"]["peak"] == bound, (HANDLERS_AS_WIDE_AS_THE_EXECUTOR, seen)
    assert seen["kit"]["before"] == seen["kit"]["calls"], (RECORDS_BEFORE_THE_OUTCOME, seen)


# CALLS reads queued behind a read that holds the device lock, then let go at once: each makes its
# record on a kit worker as soon as it has read, far faster than the handler (with its lock, 0.1 ms
# a record) takes them. Their records (some 6 MB) would overflow the queue's cap (4 MiB) were the
# workers not slowed to the handler's pace. Reports the records handed over and counted as
# dropped, and the most records read and not yet handled at once (the backlog the handler saw).
BURST = SN_READS + """
CALLS = {calls}
handed = dropped = behind = 0

class Slower(logging.Handler):
    def emit(self, record):
        global handed, dropped, behind
        message = record.getMessage()
        if message.startswith("Unknown SN format: "):
            handed += 1
            behind = max(behind, reads - handed)
            time.sleep(0.0001)
        elif "log records were dropped" in message:
            dropped += int(message.split()[0])

logging.getLogger("kx_tavi3_sdk").addHandler(Slower(logging.DEBUG))
held, release = threading.Event(), threading.Event()

def held_read(slave, address, count):
    held.set()
    release.wait()
    return read(slave, address, count)

async def main():
    main_mod.set_modbus_read_input_callback(held_read)
    first = asyncio.ensure_future(ctx.tavi3_get_device_sn(1))
    await asyncio.to_thread(held.wait)
    main_mod.set_modbus_read_input_callback(read)
    calls = [asyncio.ensure_future(ctx.tavi3_get_device_sn(1)) for _ in range(CALLS)]
    release.set()
    await asyncio.gather(first, *calls)

asyncio.run(main())
print(json.dumps({{"handed": handed, "dropped": dropped, "behind": behind, "reads": reads}}))
"""
# What the queue holds below its bound, in these records (some 150 bytes each, 3 MiB): a backlog
# past three quarters of it shows the workers outran the handler up to the bound.
BOUND_RECORDS = 20_000


def test_a_burst_of_calls_that_outruns_the_handler_loses_no_record():
    """40,000 awaited reads let go at once, one record each (the full 100,000 are in
    bench/record_burst.py): every record reaches the handler and none is counted as dropped,
    as Python's executor threads would wait for the handler. Every run is judged: whether the
    workers outrun the handler up to the queue's bound is the kit's own pace, not a premise, so
    the burst is run again (a few times at most) only to meet a run whose backlog reached it."""
    calls = 40_000
    for _ in range(3):
        result = run_python(BURST.format(calls=calls), timeout=200)
        assert result.returncode == 0, result.stderr[-2000:]
        seen = json.loads(result.stdout.splitlines()[-1])
        assert seen["reads"] == calls + 1
        assert (seen["handed"], seen["dropped"]) == (calls + 1, 0), \
            (NONE_DROPPED_WHERE_PYTHON_DROPS_NONE, seen)
        if seen["behind"] > BOUND_RECORDS * 3 // 4:
            break


# Two gathered reads on one context; the handler of the first read's record waits (up to 10 s) for
# the second read to reach the host callable, which it can only once the first has let the
# context's lock go. Reports whether the handler saw it.
NEXT_CALLER = SN_READS + """
second_read = threading.Event()
saw = []

def read_and_tell(slave, address, count):
    words = read(slave, address, count)
    if reads >= 2:
        second_read.set()
    return words

main_mod.set_modbus_read_input_callback(read_and_tell)
main_mod.set_modbus_read_holding_callback(read_and_tell)

class WaitsForTheNextCaller(logging.Handler):
    def handle(self, record):
        if record.getMessage().startswith("Unknown SN format: ") and not saw:
            saw.append(second_read.wait(10))
        return True

logging.getLogger("kx_tavi3_sdk").addHandler(WaitsForTheNextCaller(logging.DEBUG))

async def main():
    await asyncio.gather(ctx.tavi3_get_device_sn(1), ctx.tavi3_get_device_sn(1))

asyncio.run(main())
print(json.dumps(saw))
"""


def test_a_handler_may_wait_for_the_next_caller_of_the_context_its_call_let_go():
    """The next caller of a context goes on while the call before it is delivered: a handler of
    the first call's record that waits for the second call sees it come."""
    result = run_python(NEXT_CALLER.format(), timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout.splitlines()[-1]) == [True], NEXT_CALLER_GOES_ON


# CALLS reads set going at once; once every one has read, a read that makes no record (it takes the
# device lock after all of theirs, so that every record is made) is awaited, and the program ends
# with the calls' hand-overs still in flight: `asyncio.run` returns, or the loop is stopped and
# closed. A report hook registered before the kit's import runs after the kit's exit hook, and says
# how many records reached the handler (the records' count at the handler's door, before its lock).
AT_EXIT = """
import atexit, json, logging, threading, time
reached = 0

@atexit.register
def report():
    print(json.dumps({{"reached": reached, "reads": reads}}), flush=True)
""" + SN_READS + """
CALLS, HANDLER, ENDING = 400, {handler!r}, {ending!r}

class Counts(logging.Handler):
    def handle(self, record):
        global reached
        if record.getMessage().startswith("Unknown SN format: "):
            reached += 1
        return super().handle(record)

    def emit(self, record):
        if HANDLER == "takes 1 ms":
            time.sleep(0.001)
        elif reached == 50:
            time.sleep(4)  # with the handler's lock, as logging's own handlers hold it

logging.getLogger("kx_tavi3_sdk").addHandler(Counts(logging.DEBUG))

async def main():
    global known
    calls = [asyncio.ensure_future(ctx.tavi3_get_device_sn(1)) for _ in range(CALLS)]
    while reads < CALLS:
        await asyncio.sleep(0.001)
    known = True
    await ctx.tavi3_get_device_sn(1)

if ENDING == "asyncio.run returns":
    asyncio.run(main())
else:
    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    loop.stop()
    loop.close()
"""
EXIT_LINE = re.compile(r"kx-tavi3-sdk: (\d+) log records were not handed to Python logging "
                       r"before exit")


@pytest.mark.parametrize("ending", ["asyncio.run returns", "the loop is closed"])
@pytest.mark.parametrize("handler", ["takes 1 ms", "blocks 4 s with its lock"])
def test_no_record_of_a_call_in_flight_is_lost_at_exit(handler, ending):
    """Each of the 400 records reached the handler or is counted in the exit's line; the process
    ends within the exit's bound (and the handler's record in hand that logging's shutdown waits
    for)."""
    result = run_python(AT_EXIT.format(handler=handler, ending=ending), timeout=40,
                        hang_breaks="the interpreter's exit waits for records no longer than its "
                                    "bound")
    assert result.returncode == 0, result.stderr[-2000:]
    seen = json.loads(result.stdout.splitlines()[-1])
    counted = [int(m[1]) for m in map(EXIT_LINE.search, result.stderr.splitlines()) if m]
    assert seen["reads"] == 401
    assert seen["reached"] + sum(counted) == 400, (NOTHING_LOST_AT_EXIT, seen, counted)
