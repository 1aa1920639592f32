"""How the kit's log records reach Python: a call's own records from the thread whose work made
them, before its outcome, the rest from one delivery thread, always holding no kit lock, in each
thread's order, within a bounded queue, and at the interpreter's exit within a bound."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import tty

import pytest

import main_mod
from simulated_hand.fake_hand import FakeHand
from simulated_hand.identity_hand import identity_hand
from simulated_hand.pty_server import FakeRtuPty
from simulated_hand import moments
from tests.support.fake_schedule import ScheduleMissed, made_again, made_again_sync
from tests.support.kit_messages import kit_messages
from tests.support.python_process import CHILD, kit_env, run_python, run_python_watched
from tests.support.rules import (DROPS_COUNTED_IN_ONE_WARN, NOTHING_LOST_AT_EXIT,
                                 RECORDS_BEFORE_THE_OUTCOME, RECORDS_WHILE_THE_WORK_RUNS)
from tests.support.waits import eventually

# A broken lock rule hangs these tests: each ends well within the suite's bound.
pytestmark = pytest.mark.bound(120)

# A firmware update of 2.3 MB over the host CAN callables, in a process of its own, with a
# handler of the kit's records that `HANDLER` defines (none: logging left off).
UPDATE = """
import asyncio, json, logging, pathlib, sys, tempfile, threading, time
{handler}
import main_mod
from tests.support.dfu_peer import DfuPeer, DfuScript
from tests.support.dfu_scenarios import firmware
from tests.support.fixtures import HOST_CAN

sent = []  # when each frame went

def tx(slave, can_id, frame):
    sent.append(time.monotonic())
    return HOST_CAN.tx(slave, can_id, frame)

main_mod.set_can_tx_callback(tx)
main_mod.set_can_rx_callback(HOST_CAN.rx)
HOST_CAN.reset(DfuPeer(DfuScript(chunk_delay={chunk_delay})))
firmware_folder = tempfile.TemporaryDirectory()  # gone as the child exits, with its file
path = pathlib.Path(firmware_folder.name) / "fw.bin"
path.write_bytes(firmware({size}))
ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)

def update():
    async def run():
        return await ctx.tavi3_start_dfu(1, str(path), None, None, None)
    return asyncio.run(run())

def report(figures):
    # On a line of its own, last: the kit writes the update's states and progress to stdout.
    print("\\n" + json.dumps(figures), flush=True)

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
"""

COUNTING = """
class Counting(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.writes, self.others, self.dropped = 0, 0, []
        self.gate = threading.Event()
        self.gate.set()
    def emit(self, record):
        self.gate.wait()
        message = record.getMessage()
        if "log records were dropped" in message:
            self.dropped.append(message)
        elif message.startswith("CAN write"):
            self.writes += 1
        else:
            self.others += 1
handler = Counting()
kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(handler)
"""


EXIT_LINE = re.compile(r"kx-tavi3-sdk: (\d+) log records were not handed to Python logging "
                       r"before exit")


def figures(stdout: str) -> dict:
    """What the script reported: its last line of JSON (an update still running after the report
    may go on writing its progress)."""
    reports = [line for line in stdout.splitlines() if line.startswith("{")]
    assert reports, ("the script ended without its report", stdout[-2000:])
    return json.loads(reports[-1])


def update_script(handler: str, body: str, size: int = 2_300_000, chunk_delay: float = 0.0) -> str:
    return UPDATE.format(handler=handler, size=size, chunk_delay=chunk_delay) + textwrap.dedent(body)


# Two updates of 2.3 MB, each bounded at 240 s for a loaded machine: past the file's bound.
@pytest.mark.bound(300)
def test_a_large_update_at_debug_holds_a_bounded_queue_and_counts_what_it_drops():
    """The 2.3 MB update (some 150,000 records at Debug) with logging off, and with a handler
    that takes nothing until the update is well past what the queue holds (until its end, the
    awaiting thread would wait for the handler's lock, as with Python's own records): the queue
    stays within its cap, what did not fit is counted in one Warn once the handler catches up,
    and nothing else is lost."""
    off = run_python(update_script("", """
        before = peak_kib()
        update()
        report({"grown": peak_kib() - before, "frames": len(sent)})
    """), timeout=240)
    assert off.returncode == 0, off.stderr[-2000:]
    blocked = run_python(update_script(COUNTING, """
        handler.gate.clear()
        def open_gate():
            # Past some 25,000 records the queue is full.
            while len(sent) < 40_000:
                time.sleep(0.01)
            handler.gate.set()
        threading.Thread(target=open_gate, daemon=True).start()
        before = peak_kib()
        update()
        grown = peak_kib() - before
        deadline = time.monotonic() + 60
        while not handler.dropped and time.monotonic() < deadline:
            time.sleep(0.05)
        report({"grown": grown, "frames": len(sent), "writes": handler.writes,
                "others": handler.others, "dropped": handler.dropped})
    """), timeout=240)
    assert blocked.returncode == 0, blocked.stderr[-2000:]
    off, blocked = figures(off.stdout), figures(blocked.stdout)
    # A frame the fake hand missed goes again, so the two runs need not send equally many.
    assert off["frames"] > 50_000 and blocked["frames"] > 50_000, "the update ran whole"
    assert blocked["grown"] - off["grown"] < 8 * 1024, "KiB of peak resident growth"
    assert len(blocked["dropped"]) == 1, (DROPS_COUNTED_IN_ONE_WARN, blocked)
    counted = re.fullmatch(r"(\d+) log records were dropped: the log handlers did not keep up",
                           blocked["dropped"][0])
    assert counted, (DROPS_COUNTED_IN_ONE_WARN, blocked["dropped"][0])
    dropped = int(counted[1])
    assert 0 < blocked["writes"] < blocked["frames"], "a full queue drops, it does not grow"
    assert blocked["writes"] + blocked["others"] + dropped >= blocked["frames"], \
        "every record is handed over or counted as dropped"


def test_exit_delivers_what_waits_and_leaves_no_handler_behind_it():
    """A script that ends while an update runs in a daemon thread, once 300 frames have gone (each
    frame's record is made before it goes): every record of those frames reached the handler or is
    counted in the exit's line (a report registered before the kit's import runs after the kit's
    exit hook), and the process ends."""
    result = run_python(textwrap.dedent("""
        import atexit, json, time
        def at_exit():
            report({"left_with": left_with, "writes": handler.writes})
        atexit.register(at_exit)
    """) + update_script(COUNTING, """
        threading.Thread(target=update, daemon=True).start()
        deadline = time.monotonic() + 60
        while len(sent) < 300 and time.monotonic() < deadline:
            time.sleep(0.005)
        left_with = len(sent)
    """, chunk_delay=0.0005), timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    seen = figures(result.stdout)
    counted = [int(m[1]) for m in map(EXIT_LINE.search, result.stderr.splitlines()) if m]
    assert seen["left_with"] >= 300
    assert seen["writes"] + sum(counted) >= seen["left_with"], (NOTHING_LOST_AT_EXIT, seen, counted)


def test_a_slow_handler_holds_the_exit_for_a_bounded_while_and_what_it_missed_is_counted():
    """A handler that takes a second per record: the interpreter ends some 3 s after the script
    (the kit's 2 s, and the handler's record in hand that logging's shutdown waits for)."""
    code = update_script("""
class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(1.0)
kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(Slow(logging.DEBUG))
""", """
        threading.Thread(target=update, daemon=True).start()
        deadline = time.monotonic() + 60
        while len(sent) < 100 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("\\nleaving", flush=True)
    """)
    process = subprocess.Popen([*CHILD, sys.executable, "-c", code], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=kit_env())
    try:
        assert "leaving\n" in iter(process.stdout.readline, "")
        left = time.monotonic()
        _, stderr = process.communicate(timeout=60)
        ended = time.monotonic()
    finally:
        process.kill()
    assert process.returncode == 0, stderr[-2000:]
    assert ended - left < 8, "seconds from the script's end to the interpreter's"
    lines = [l for l in stderr.splitlines() if l.startswith("kx-tavi3-sdk: ")]
    missed = r"kx-tavi3-sdk: [1-9]\d* log records were not handed to Python logging before exit"
    assert len(lines) == 1 and re.fullmatch(missed, lines[0]), (NOTHING_LOST_AT_EXIT, lines)


# A quick scan of a port where nothing answers, awaited on a loop in a daemon thread; the script
# ends as soon as the fake hand has taken the first probe. The probe's "Trying slave_id" record, of
# the process's first ones, is made right before the probe goes, and kept a little while for the
# scan's call by its worker, which waits on the line meanwhile: it is kept or on its way when the
# exit comes. A report registered before the kit's import runs after the kit's exit hook.
SCAN_AT_EXIT = """
import asyncio, atexit, json, logging, threading, time
trying = 0

@atexit.register
def report():
    print(json.dumps({"trying": trying, "probes": probes}), flush=True)

import main_mod
from simulated_hand.fake_hand import FakeHand
from simulated_hand.pty_server import FakeRtuPty

class Counts(logging.Handler):
    def emit(self, record):
        global trying
        if record.getMessage().startswith("Trying slave_id"):
            trying += 1

kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(Counts(logging.DEBUG))
hand = FakeHand()
hand.present = set()
server = FakeRtuPty(hand).__enter__()

def scan():
    async def run():
        try:
            await main_mod.tavi3_auto_detect_modbus(server.port, True)
        except RuntimeError:
            pass
    asyncio.run(run())

threading.Thread(target=scan, daemon=True).start()
deadline = time.monotonic() + 30
while not hand.requests and time.monotonic() < deadline:
    time.sleep(0.0002)
probes = len(hand.requests)
"""


def test_a_scans_record_kept_for_its_call_at_the_exit_is_handed_over_or_counted():
    """Every "Trying slave_id" record made before the script's end (one per probe the fake took)
    reached the handler or is counted in the exit's line, also one its worker kept for the scan's
    call when the exit came."""
    result = run_python(SCAN_AT_EXIT, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    seen = figures(result.stdout)
    counted = [int(m[1]) for m in map(EXIT_LINE.search, result.stderr.splitlines()) if m]
    assert seen["probes"] >= 1
    assert seen["trying"] + sum(counted) >= seen["probes"], (NOTHING_LOST_AT_EXIT, seen, counted)


# --- handlers that call the kit ---------------------------------------------------------------


class CallsOnce(logging.Handler):
    """Calls `call` on the first record of `logger` whose message starts with `text`."""

    def __init__(self, logger: str, text: str, call) -> None:
        super().__init__(logging.DEBUG)
        self.logger, self.text, self.call = logger, text, call
        self.called = threading.Event()
        self.returned = threading.Event()

    def emit(self, record: logging.LogRecord) -> None:
        if self.called.is_set() or record.name != self.logger:
            return
        if not record.getMessage().startswith(self.text):
            return
        self.called.set()
        self.call()
        self.returned.set()


@pytest.fixture
def silent_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    yield os.ttyname(slave)
    os.close(master)
    os.close(slave)


def open_zqwl(port: str) -> None:
    try:
        main_mod.init_zqwl_canfd(port)
    finally:
        main_mod.close_zqwl()


# The adapter's record made under its own lock, the handler's call that takes that lock, and
# the call that makes the record.
ADAPTER_RECORDS = [
    ("kx_tavi3_sdk.can.zqwl", "ZQWL device opened: ", main_mod.close_zqwl, open_zqwl),
    ("kx_tavi3_sdk.can.socketcan", "SocketCAN device closed", main_mod.close_socketcan,
     lambda port: main_mod.close_socketcan()),
]


@pytest.mark.parametrize("logger, text, handler_call, maker", ADAPTER_RECORDS,
                         ids=["zqwl open", "socketcan close"])
def test_a_handler_that_calls_the_adapter_on_its_own_record_ends(silent_pty, logger, text,
                                                                  handler_call, maker):
    handler = CallsOnce(logger, text, handler_call)
    kit = logging.getLogger("kx_tavi3_sdk")
    kit.addHandler(handler)
    try:
        made = threading.Thread(target=maker, args=(silent_pty,), daemon=True)
        made.start()
        made.join(30)
        assert not made.is_alive(), "the call that made the record never returned"
        assert handler.returned.wait(30), "the handler's call never returned"
    finally:
        kit.removeHandler(handler)


# --- order -------------------------------------------------------------------------------------

PER_THREAD = 60
HW_TYPE = re.compile(r"^(?:init_device_handler: )?Set (?:hw_type|hardware type) for slave (\d+): ")


class LogsWhileHandling(logging.Handler):
    """Keeps the slave of each record; on every tenth of the first thread's, logs through Python
    and makes a kit record of its own (slave 240 and up)."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.slaves: list[int] = []
        self.python_records = 0

    def emit(self, record: logging.LogRecord) -> None:
        if record.name == "tests.log_delivery":
            self.python_records += 1
            return
        found = HW_TYPE.match(record.getMessage())
        if not found:
            return
        slave = int(found[1])
        self.slaves.append(slave)
        if slave < PER_THREAD and slave % 10 == 0:
            logging.getLogger("tests.log_delivery").warning("handling %d", slave)
            main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1, 240 + slave // 10,
                                         main_mod.ZelkoHardwareType.Tavi3Vexar)


def test_each_threads_records_arrive_in_its_order_while_a_handler_logs():
    """Four threads, each on an event loop of its own, set hardware types on one context: each
    record is made under the context's lock, which passes from thread to thread."""
    handler = LogsWhileHandling()
    kit = logging.getLogger("kx_tavi3_sdk")
    ours = logging.getLogger("tests.log_delivery")
    kit.addHandler(handler)
    ours.addHandler(handler)
    ctx = main_mod.DeviceContext()

    def sets(first: int) -> None:
        async def run():
            for slave in range(first, first + PER_THREAD):
                await ctx.set_hardware_type(slave, main_mod.ZelkoHardwareType.Tavi3Vexar)
        asyncio.run(run())

    try:
        threads = [threading.Thread(target=sets, args=(t * PER_THREAD,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        deadline = time.monotonic() + 30
        while len(handler.slaves) < 4 * PER_THREAD + 6 and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        kit.removeHandler(handler)
        ours.removeHandler(handler)
    for t in range(4):
        mine = [s for s in handler.slaves if t * PER_THREAD <= s < (t + 1) * PER_THREAD]
        assert mine == list(range(t * PER_THREAD, (t + 1) * PER_THREAD)), t
    assert [s for s in handler.slaves if s >= 240] == list(range(240, 246))
    assert handler.python_records == 6


# --- a call's own records are handed over where its work ran, before its outcome --------------


class SeesWhereAndWhen(logging.Handler):
    """On the record that starts with `text`, notes the thread it runs on and whether the caller
    had seen its call end."""

    def __init__(self, text: str) -> None:
        super().__init__(logging.DEBUG)
        self.text = text
        self.call_ended = threading.Event()
        self.seen: list[tuple[int, bool]] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.getMessage().startswith(self.text):
            self.seen.append((threading.get_ident(), self.call_ended.is_set()))


async def set_hardware_type():
    await main_mod.DeviceContext().set_hardware_type(9, main_mod.ZelkoHardwareType.Tavi3Vexar)


async def close_canfd_adapters():
    await main_mod.close_device_handler(
        main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1))


# The call, the start of the record it makes, and whether the work that makes it runs on the
# loop's thread: a record made there waits for the call's end there; one made in a body on a
# worker is handed over by that worker (or by the delivery thread while the body still runs),
# never by the loop's thread.
OWN_RECORD_CALLS = [
    (set_hardware_type, "Set hardware type for slave 9: ", True),
    (close_canfd_adapters, "Kestrix and ZQWL CANFD devices closed", False),
]


@pytest.mark.parametrize("call, text, on_the_loop", OWN_RECORD_CALLS,
                         ids=["on the loop", "on a worker"])
async def test_a_calls_record_is_handled_where_its_work_ran_before_its_outcome(call, text,
                                                                                on_the_loop):
    """As Python's logging runs a record's handlers on the thread that logs it: the call's own
    record reaches its handler before the await returns, on the loop's thread when the work ran
    there and on a worker when it ran on one."""
    handler = SeesWhereAndWhen(text)
    kit = logging.getLogger("kx_tavi3_sdk")
    kit.addHandler(handler)
    on_loop = 0
    try:
        for _ in range(5):
            handler.seen.clear()
            await call()
            handler.call_ended.set()
            [(thread, call_had_ended)] = handler.seen
            handler.call_ended.clear()
            assert not call_had_ended, "a call's records are handed over before its outcome"
            on_loop += thread == threading.get_ident()
    finally:
        kit.removeHandler(handler)
    assert on_loop == (5 if on_the_loop else 0), \
        "the loop's thread runs handlers only for records of work done on it"


# --- a worker's records reach their handlers as the work goes on -------------------------------


class Arrivals(logging.Handler):
    """Notes when each record whose message starts with `text` reaches its handler."""

    def __init__(self, text: str) -> None:
        super().__init__(logging.DEBUG)
        self.text = text
        self.at: list[float] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.getMessage().startswith(self.text):
            self.at.append(time.monotonic())


async def test_a_scans_records_reach_their_handler_while_it_probes():
    """A quick scan of a port where nothing answers probes 8 ids, each for 100 ms, on a kit worker
    that waits on the line meanwhile: its first "Trying slave_id" record reaches the handler while
    the scan still probes, before the last probe the fake took (the fake's own moment), as a Python
    thread's record that logs and waits would, not at the scan's end; all 8 before the scan
    returns. Judged on a run in which the fake took at least two of the probes (a loaded machine
    may garble one)."""

    async def case():
        hand = FakeHand()
        hand.present = set()
        arrivals = Arrivals("Trying slave_id")
        kit = logging.getLogger("kx_tavi3_sdk")
        kit.addHandler(arrivals)
        try:
            with FakeRtuPty(hand) as server:
                with pytest.raises(RuntimeError, match="Failed to detect"):
                    await main_mod.tavi3_auto_detect_modbus(server.port, True)
        finally:
            kit.removeHandler(arrivals)
        probes = [r.at for r in hand.requests]
        return (probes, arrivals.at) if len(probes) >= 2 else None

    probes, arrived = await made_again(case, "the fake took at least two of the scan's probes")
    assert len(arrived) == 8, (RECORDS_BEFORE_THE_OUTCOME, len(arrived))
    assert arrived[0] < probes[-1], (RECORDS_WHILE_THE_WORK_RUNS, arrived[0] - probes[0],
                                     probes[-1] - probes[0])


async def test_a_detectors_find_comes_after_the_records_its_scan_made_before_it():
    """Two hands on one line, each found in turn by the detector's scan, which goes on after its
    first find: when an `__anext__` returns a find, the scan's records of that find (the find,
    the joint limits read with the identity) have reached their handler, as the records of a
    Python thread that logs before it hands its result over have."""
    hand = identity_hand(0x7E)
    identity_hand(0x7F, hand=hand)
    with kit_messages() as kept, FakeRtuPty(hand) as server:
        detector = main_mod.Tavi3AutoDetector(port=server.port,
                                              protocol=main_mod.ZelkoProtocolType.Modbus,
                                              broadcast=False,
                                              modbus_baudrate=main_mod.Baudrate.Baud1Mbps)
        finds = []
        async for found in detector:
            seen = list(kept.messages)
            finds.append(found.slave_id)
            for text in (f"slave_id=0x{found.slave_id:02X}",
                         f"Updated joint position limits cache for slave {found.slave_id}"):
                assert any(text in m for m in seen), (RECORDS_BEFORE_THE_OUTCOME, text, seen[-5:])
    assert finds == [0x7E, 0x7F]


# --- a call never waits for another's records -------------------------------------------------

# A flood of records on one context (gathers of awaited calls that each make a record) goes to a
# handler; a second context, whose calls make no record, is used meanwhile. `HANDLE` is the
# handler's work on a record.
QUIET_BESIDE_A_FLOOD = """
import asyncio, json, logging, statistics, threading, time
import main_mod

class Handler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = 0
        self.busy = threading.Event()
    def emit(self, record):
        self.seen += 1
        self.busy.set()
{handle}
handler = Handler()
kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(handler)
main_mod.set_modbus_read_input_callback(lambda slave, address, count: [0x5631] + [0] * (count - 1))

flooding = True
def flood():
    ctx = main_mod.DeviceContext()
    async def run():
        while flooding:
            await asyncio.gather(*(ctx.set_hardware_type(slave % 200 + 1,
                                                         main_mod.ZelkoHardwareType.Tavi3Vexar)
                                   for slave in range(300)))
    asyncio.run(run())
threading.Thread(target=flood, daemon=True).start()
handler.busy.wait(30)

quiet = main_mod.DeviceContext()
async def read():
    await quiet.tavi3_get_device_fw_version(1)
async def gather():
    await asyncio.gather(*(quiet.tavi3_get_device_fw_version(1) for _ in range(8)))
async def synchronous():
    main_mod.get_sdk_version()
    await asyncio.sleep(0)

async def slowest(call):
    times = []
    for _ in range(5):
        started = time.monotonic()
        await call()
        times.append(time.monotonic() - started)
    return max(times)

async def main():
    return {{"read": await slowest(read), "gather": await slowest(gather),
             "synchronous": await slowest(synchronous), "seen": handler.seen}}
figures = asyncio.run(main())
flooding = False
print(json.dumps(figures), flush=True)
"""

FLOODED_HANDLERS = {
    "1 ms per record": "        time.sleep(0.001)",
    "blocks 2 s on its first record": "        if self.seen == 1: time.sleep(2)",
}


@pytest.mark.parametrize("handle", FLOODED_HANDLERS.values(), ids=FLOODED_HANDLERS.keys())
def test_a_quiet_contexts_calls_never_wait_for_another_threads_records(handle):
    """An awaited read (its result from a kit worker), a gather of 8 reads and a synchronous
    call: none waits for the flood's records, which keep the handler busy for seconds."""
    result = run_python(QUIET_BESIDE_A_FLOOD.format(handle=handle), timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    seen = figures(result.stdout)
    assert seen["seen"] > 0
    for call in ("read", "gather", "synchronous"):
        assert seen[call] < 0.3, (call, seen)


class Keeps(logging.Handler):
    """Keeps the slave of each hardware-type record, taking a millisecond over each."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.slaves: list[int] = []

    def emit(self, record: logging.LogRecord) -> None:
        time.sleep(0.001)
        if found := HW_TYPE.match(record.getMessage()):
            self.slaves.append(int(found[1]))


def on_a_loop(slaves):
    ctx = main_mod.DeviceContext()

    async def run():
        for slave in slaves:
            await ctx.set_hardware_type(slave, main_mod.ZelkoHardwareType.Tavi3Vexar)
    asyncio.run(run())


def in_a_gather(slaves):
    ctx = main_mod.DeviceContext()

    async def run():
        await asyncio.gather(*(ctx.set_hardware_type(s, main_mod.ZelkoHardwareType.Tavi3Vexar)
                               for s in slaves))
    asyncio.run(run())


def synchronously(slaves):
    for slave in slaves:
        main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1, slave,
                                     main_mod.ZelkoHardwareType.Tavi3Vexar)


def in_threads(slaves):
    """Four threads, each with asyncio.run of its own."""
    threads = [threading.Thread(target=on_a_loop, args=(slaves[t::4],)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)


OWN_RECORDS = {"on the loop": (on_a_loop, 8), "gather of 64": (in_a_gather, 64),
               "synchronous": (synchronously, 8), "asyncio.run in threads": (in_threads, 16)}


@pytest.mark.parametrize("calls, count", OWN_RECORDS.values(), ids=OWN_RECORDS.keys())
def test_a_calls_own_records_are_in_the_handlers_hands_when_it_returns(calls, count):
    handler = Keeps()
    kit = logging.getLogger("kx_tavi3_sdk")
    kit.addHandler(handler)
    try:
        slaves = list(range(100, 100 + count))
        calls(slaves)
        assert sorted(handler.slaves) == slaves, RECORDS_BEFORE_THE_OUTCOME
    finally:
        kit.removeHandler(handler)


# --- a call that makes a record never waits behind anyone else's --------------------------------

# Beside a flood that the delivery thread carries (motions set going and forgotten on other
# contexts, two records each), with a handler that takes 1 ms per record: a quiet context's calls
# that make one record of their own, each timed, with whether its record was handled when it
# returned; and a 10 ms ticker on the loop of the awaited calls, with its longest gap.
OWN_RECORD_BESIDE_A_FLOOD = """
import asyncio, json, logging, threading, time
import main_mod
from tests.support.loop_ticks import LoopTicks

class Handler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.flood = 0
        self.own = []
    def emit(self, record):
        time.sleep(0.001)
        message = record.getMessage()
        if "slave 9" in message or "slave_id=9" in message or "devices closed" in message:
            self.own.append(message)
        else:
            self.flood += 1
handler = Handler()
kit = logging.getLogger("kx_tavi3_sdk")
kit.setLevel(logging.DEBUG)
kit.addHandler(handler)

flooding = True
def flood():
    contexts = [main_mod.DeviceContext() for _ in range(4)]
    while flooding:
        for ctx in contexts:
            ctx.tavi3_move_hand(1, [0] * 6, 0.2, 0.01)
        time.sleep(0.001)
threading.Thread(target=flood, daemon=True).start()
while handler.flood < 50:
    time.sleep(0.01)

quiet = main_mod.DeviceContext()
async def awaited():
    await quiet.set_hardware_type(9, main_mod.ZelkoHardwareType.Tavi3Vexar)
async def gathered():
    await asyncio.gather(quiet.set_hardware_type(9, main_mod.ZelkoHardwareType.Tavi3Vexar),
                         asyncio.sleep(0))
async def on_a_worker():
    await main_mod.close_device_handler(
        main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1))
async def synchronous():
    main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1, 9,
                                 main_mod.ZelkoHardwareType.Tavi3Vexar)

async def timed(call):
    spans, handled = [], []
    for _ in range(6):
        before = len(handler.own)
        started = time.monotonic()
        await call()
        spans.append((started, time.monotonic()))
        handled.append(len(handler.own) > before)
    span = max(spans, key=lambda span: span[1] - span[0])
    return {"slowest": span[1] - span[0], "span": span, "handled": all(handled)}

async def main():
    async with LoopTicks() as ticks:
        await asyncio.sleep(0.05)
        figures = {name: await timed(call) for name, call in
                   [("awaited", awaited), ("gathered", gathered), ("on a worker", on_a_worker),
                    ("synchronous", synchronous)]}
    figures["longest tick"] = {"slowest": ticks.longest, "span": ticks.longest_span}
    figures["flood"] = handler.flood
    return figures
figures = asyncio.run(main())
flooding = False
print(json.dumps(figures), flush=True)
"""


CALLS = ("awaited", "gathered", "on a worker", "synchronous")
SLOWEST = 0.15


def machine_held(book: moments.Book, span: tuple[float, float]) -> float:
    """The longest that any one thread of the watched child waited for a processor within
    `span`: a call or a tick that long past its bound may be the machine's doing."""
    return max((book.waited_by(thread, *span) for thread in {w[3] for w in book.waits}),
               default=0.0)


def test_a_call_that_makes_a_record_never_waits_behind_a_flood_nor_stalls_its_loop():
    """Each call returns within its own record's handling and a few milliseconds, its record
    handled; the loop's ticker is stalled by no more than that."""
    def case() -> dict:
        result, book = run_python_watched(OWN_RECORD_BESIDE_A_FLOOD, timeout=100)
        assert result.returncode == 0, result.stderr[-2000:]
        seen = figures(result.stdout)
        for name in (*CALLS, "longest tick"):
            past = seen[name]["slowest"] - SLOWEST
            held = machine_held(book, seen[name]["span"])
            if past >= 0 and past <= held:
                raise ScheduleMissed(f"{name}: {past * 1000:.0f} ms past its bound, while a thread "
                                     f"of the child waited {held * 1000:.0f} ms for a processor "
                                     f"then: {seen}")
        return seen

    seen = made_again_sync(case, "the machine ran the child on time")
    assert seen["flood"] > 50
    for call in CALLS:
        assert seen[call]["handled"], (call, "a call's records are handled before its outcome")
        assert seen[call]["slowest"] < SLOWEST, (call, seen, "a call waits behind no one's records")
    assert seen["longest tick"]["slowest"] < SLOWEST, (seen, "a loop waits behind no one's records")
