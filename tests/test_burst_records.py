"""A burst of gathered calls that wait (quick scans of silent lines, reads whose host callables
sleep, more calls than a pool starts threads for): their records reach the handler as the scans
make them, not once the calls end, and the burst holds threads only for the work that can run at
once; a host callable that awaits the kit while its call holds that width returns."""

from __future__ import annotations

import json

import pytest

from tests.support.python_process import run_python
from tests.support.rules import (A_BURST_LEAVES_NO_THREAD, HOST_CALLABLE_MAY_CALL_THE_KIT,
                                 RECORDS_FLOW_WHILE_CALLS_WAIT, THREADS_FOR_WORK_THAT_RUNS)

pytestmark = pytest.mark.bound(120)

# How long the threads a burst started may take to leave: they leave half a second after their
# last work, and a loaded machine may run them late, but not seconds late.
LEAVE = 5

# CALLS gathered quick scans over LINES silent pseudo-terminals, cancelled after FOR seconds (the
# whole burst takes a minute). A thread reads the lines' far ends and notes when each request
# came; the handler notes when each "Trying slave_id" record reached it; another samples the
# process's threads every millisecond. Reports both lists of moments, the burst's start and when it
# was cancelled, the threads before it, their peak while it ran and those alive once the threads
# it started have left (or LEAVE seconds have passed).
SCANS = """
import asyncio, json, logging, os, select, threading, time, tty
import main_mod

CALLS, LINES, FOR, LEAVE = {calls}, {lines}, {seconds}, {leave}
arrived = []

class Notes(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Trying slave_id"):
            arrived.append(time.monotonic())

kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(Notes())
lines = []
for _ in range(LINES):
    master, slave = os.openpty()
    tty.setraw(slave)
    lines.append((master, slave, os.ttyname(slave)))
requests = []
done = False

def far_ends():
    masters = [m for m, _, _ in lines]
    while not done:
        for m in select.select(masters, [], [], 0.05)[0]:
            if os.read(m, 4096):
                requests.append(time.monotonic())

reader = threading.Thread(target=far_ends, daemon=True)
reader.start()
threads = lambda: len(os.listdir("/proc/self/task"))
peak = threads()

def sample():
    global peak
    while not done:
        peak = max(peak, threads())
        time.sleep(0.001)

threading.Thread(target=sample, daemon=True).start()

async def scan(port):
    try:
        await main_mod.tavi3_auto_detect_modbus(port, True)
    except RuntimeError:
        pass

async def burst():
    global start, end, before, peak, after
    # What stays for the process (the pools' workers, the record threads) starts with a first
    # call; what that call started beyond them has left a second later.
    await scan("/dev/kx-no-such-port")
    await asyncio.sleep(1)
    peak = before = threads()
    start = time.monotonic()
    calls = [asyncio.ensure_future(scan(lines[i % LINES][2])) for i in range(CALLS)]
    await asyncio.wait(calls, timeout=FOR)
    end = time.monotonic()
    for call in calls:
        call.cancel()
    await asyncio.gather(*calls, return_exceptions=True)
    left_by = time.monotonic() + LEAVE
    while threads() > before and time.monotonic() < left_by:
        await asyncio.sleep(0.05)
    after = threads()

asyncio.run(burst())
done = True
reader.join()
print(json.dumps({{"start": start, "end": end, "arrived": arrived, "requests": requests,
                  "before": before, "peak": peak, "after": after}}))
"""


@pytest.fixture(scope="module")
def burst() -> dict:
    """600 gathered scans over 8 lines, run for 5 s: one burst for the tests below."""
    result = run_python(SCANS.format(calls=600, lines=8, seconds=5, leave=LEAVE), timeout=90)
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_600_gathered_scans_of_8_silent_lines_hold_threads_for_the_lines_not_the_calls(burst):
    """Eight scans can use the lines at once; the others wait for a line without a thread. The
    burst's peak of threads stays within 40 of the count before it (the lines' scans, the
    handlers' and the pools' own), where a thread a waiting call would take hundreds."""
    assert burst["peak"] - burst["before"] <= 40, (THREADS_FOR_WORK_THAT_RUNS, burst["before"],
                                                   burst["peak"])


def test_600_gathered_scans_leave_no_thread_behind(burst):
    """The threads the burst started (the pools' extra threads, the record hand-over's) leave once
    it is over: the process has no more threads than before it."""
    assert burst["after"] <= burst["before"], (A_BURST_LEAVES_NO_THREAD, burst["before"],
                                               burst["after"])


def test_the_records_of_600_gathered_scans_of_silent_lines_reach_the_handler_as_they_are_made(
        burst):
    """More gathered scans than a pool runs at once, most of them waiting for a line: once every
    thread a pool would start may be taken (from the burst's second second on), the handler still
    gets the records of most requests the lines' far ends took half a second before, where a
    hand-over behind the waiting calls would hand none until they end."""
    seen = burst
    since = seen["start"] + 2

    def between(moments, until):
        return sum(1 for at in moments if since < at <= until)

    asked = between(seen["requests"], seen["end"] - 0.5)
    arrived = between(seen["arrived"], seen["end"])
    assert asked >= 8, ("premise: the lines took requests while the burst ran", asked)
    assert arrived >= asked / 2, (RECORDS_FLOW_WHILE_CALLS_WAIT, arrived, asked)


# A scan of a silent line that host callables serve, whose read callable runs, the first time, a
# scan of the same port on a loop of its own (while the outer scan holds the port's turn).
NESTED = """
import asyncio, os, tty
import main_mod
master, slave = os.openpty()
tty.setraw(slave)
port = os.ttyname(slave)
nested = []

def read(slave_id, address, count):
    if not nested:
        nested.append("started")
        asyncio.run(scan())
        nested.append("returned")
    return [0] * count

async def scan():
    try:
        await main_mod.tavi3_auto_detect_modbus(port, True)
    except RuntimeError:
        pass

main_mod.set_modbus_read_input_callback(read)
main_mod.set_modbus_read_holding_callback(read)
asyncio.run(scan())
print(nested)
"""


def test_a_host_callable_that_scans_the_port_its_own_scan_holds_returns():
    result = run_python(NESTED, timeout=60)
    assert result.returncode == 0, (HOST_CALLABLE_MAY_CALL_THE_KIT, result.stderr[-2000:])
    assert result.stdout.strip().splitlines()[-1] == "['started', 'returned']"


# CALLS gathered reads on port-less contexts, one a call, whose host read callable sleeps 20 ms,
# on a loop whose default executor is WIDTH threads (None: Python's own). The callable notes how
# many of its calls run at once; a thread samples the process's threads every millisecond.
# Reports the threads before the burst and their peak, and the callables' widest.
HOST_BURST = """
import asyncio, concurrent.futures, json, os, threading, time
import main_mod

CALLS, WIDTH = {calls}, {width}
inside = widest = 0
count_lock = threading.Lock()

def read(slave_id, address, count):
    global inside, widest
    with count_lock:
        inside += 1
        widest = max(widest, inside)
    time.sleep(0.02)
    with count_lock:
        inside -= 1
    return [0] * count

main_mod.set_modbus_read_input_callback(read)
main_mod.set_modbus_read_holding_callback(read)
threads = lambda: len(os.listdir("/proc/self/task"))
done = False

def sample():
    global peak
    while not done:
        peak = max(peak, threads())
        time.sleep(0.001)

async def burst():
    global before, peak
    if WIDTH:
        asyncio.get_running_loop().set_default_executor(
            concurrent.futures.ThreadPoolExecutor(WIDTH))
    peak = before = threads()
    threading.Thread(target=sample, daemon=True).start()
    await asyncio.gather(*(main_mod.DeviceContext().tavi3_get_device_sn(1)
                           for _ in range(CALLS)), return_exceptions=True)

asyncio.run(burst())
done = True
print(json.dumps({{"before": before, "peak": peak, "widest": widest}}))
"""


@pytest.mark.parametrize("calls, width", [(150, 3), (400, None)])
def test_gathered_reads_whose_host_callables_sleep_run_as_wide_as_the_executor(calls, width):
    """Every read can start at once, but its host callable runs only as wide as the loop's
    executor would run it; the others wait without a thread. The burst's peak of threads stays
    within 40 of the count before it, where a thread a waiting call would take hundreds."""
    result = run_python(HOST_BURST.format(calls=calls, width=width), timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    seen = json.loads(result.stdout.strip().splitlines()[-1])
    assert seen["peak"] - seen["before"] <= 40, (THREADS_FOR_WORK_THAT_RUNS, seen)
    if width:
        assert seen["widest"] <= width, (THREADS_FOR_WORK_THAT_RUNS, seen)


# Three gathered reads on a loop whose executor runs one thread; the first read's host callable
# calls a read of its own through NESTED_WAY, while it holds the only place a read may run in.
HOST_NESTED = """
import asyncio, concurrent.futures
import main_mod

WAY = {way!r}
nested = []

async def own_read():
    await main_mod.DeviceContext().tavi3_get_device_sn(1)

def read(slave_id, address, count):
    if not nested:
        nested.append("started")
        if WAY == "own loop":
            asyncio.run(own_read())
        else:
            asyncio.run_coroutine_threadsafe(own_read(), outer).result(timeout=30)
        nested.append("returned")
    return [0] * count

main_mod.set_modbus_read_input_callback(read)
main_mod.set_modbus_read_holding_callback(read)

async def burst():
    global outer
    outer = asyncio.get_running_loop()
    outer.set_default_executor(concurrent.futures.ThreadPoolExecutor(1))
    await asyncio.gather(*(main_mod.DeviceContext().tavi3_get_device_sn(1) for _ in range(3)),
                         return_exceptions=True)

asyncio.run(burst())
print(nested)
"""


@pytest.mark.parametrize("way", ["own loop", "caller's loop"])
def test_a_host_callable_that_awaits_the_kit_while_it_holds_the_executors_width_returns(way):
    result = run_python(HOST_NESTED.format(way=way), timeout=60)
    assert result.returncode == 0, (HOST_CALLABLE_MAY_CALL_THE_KIT, result.stderr[-2000:])
    assert result.stdout.strip().splitlines()[-1] == "['started', 'returned']", (
        HOST_CALLABLE_MAY_CALL_THE_KIT, result.stdout[-2000:])
