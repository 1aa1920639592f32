"""A process forked while the kit's threads run (multiprocessing's "fork" start method, os.fork):
the child starts the kit's runtimes afresh and makes calls on contexts of its own; a context it
inherited with an open transport fails at once with a clear error, and one inherited without a
transport works. Nothing in the child waits for a thread that only the parent has."""

from __future__ import annotations

import asyncio
import json
import multiprocessing

import pytest

import main_mod

from simulated_hand.identity_hand import identity_hand
from simulated_hand.pty_server import FakeRtuPty
from tests.support.pty_line import LINE_SLAVE, open_on_pty
from tests.support.python_process import run_python

INHERITED = (
    "RuntimeError: Device context was inherited through fork and must be opened again in this "
    "process"
)
CHILDREN = 3
FORKS = 500  # a child that wakes what its parent's threads left behind fails about 1 in 100
BOUND = 10  # seconds: a call in a child that takes longer counts as hung

# From 3.12 on, forking a process that runs threads warns that the child may deadlock: the kit's
# threads are what these tests fork past.
pytestmark = pytest.mark.filterwarnings(
    "ignore:This process .* is multi-threaded:DeprecationWarning")


async def outcome(awaitable) -> str:
    """'done', 'hung' past BOUND, or the error the call ended with."""
    try:
        await asyncio.wait_for(awaitable, BOUND)
        return "done"
    except asyncio.TimeoutError:
        return "hung"
    except Exception as e:  # noqa: BLE001 (the error is the outcome)
        return f"{type(e).__name__}: {e}"


def blocking_outcome(call) -> str:
    try:
        call()
        return "done"
    except Exception as e:  # noqa: BLE001
        return f"{type(e).__name__}: {e}"


def report_from_child(send, work, args) -> None:
    """The child's body: runs `work(*args)` on an event loop of its own and sends what it
    returned (or the error that ended it)."""
    try:
        report = asyncio.run(work(*args))
    except BaseException as e:  # noqa: BLE001
        report = repr(e)
    send.send(report)


def child_end(process) -> str:
    """How a forked child ended, for a failure message: its exit code, or the signal that ended
    it."""
    code = process.exitcode
    if code is None:
        return "still running"
    return f"killed by signal {-code}" if code < 0 else f"exit code {code}"


def fork_child(work, *args):
    """Forks a child that runs `work(*args)`, at once, on this thread; gives a function that
    waits for the child's report (failing the test when none comes in time)."""
    fork = multiprocessing.get_context("fork")
    receive, send = fork.Pipe(duplex=False)
    child = fork.Process(target=report_from_child, args=(send, work, args))
    child.start()
    send.close()

    def report():
        try:
            if not receive.poll(4 * BOUND):
                pytest.fail("the forked child never reported: it hangs")
            try:
                return receive.recv()
            except EOFError:
                child.join(BOUND)
                pytest.fail(f"the forked child ended without its report: {child_end(child)}")
        finally:
            child.join(BOUND)
            if child.is_alive():
                child.kill()
                child.join()

    return report


async def calls_in_child(inherited) -> dict[str, str]:
    """New contexts of the child, then the context inherited from the parent."""
    report = {"new context close": await outcome(main_mod.DeviceContext().close())}
    with FakeRtuPty(identity_hand(LINE_SLAVE)) as server:
        own = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
        report["own line read"] = await outcome(own.tavi3_get_device_info(LINE_SLAVE))
        report["own line close"] = await outcome(own.close())
    report["inherited read"] = await outcome(inherited.tavi3_get_device_info(LINE_SLAVE))
    report["inherited blocking"] = blocking_outcome(
        lambda: inherited.tavi3_uses_motor_api(LINE_SLAVE))
    report["inherited close"] = await outcome(inherited.close())
    report["inherited close again"] = await outcome(main_mod.modbus_close(inherited))
    report["inherited read after close"] = await outcome(
        inherited.tavi3_get_device_info(LINE_SLAVE))
    return report


@pytest.fixture
def records_from_warnings():
    """Only the kit's warnings and errors reach Python meanwhile. A record that a thread of the
    parent is writing when the fork comes leaves its stream's lock held in the child, which then
    waits for it at its first write: a hazard of Python's own streams when forking past threads
    that write, whatever they run."""
    main_mod.init_logging(main_mod.LogLevel.Warn)
    yield
    main_mod.init_logging(main_mod.LogLevel.Debug)  # the import's level, for the other tests


@pytest.mark.usefixtures("records_from_warnings")
async def test_children_call_their_own_contexts_and_refuse_an_inherited_line():
    """Several children in a row, each forked while the parent has calls in flight on a context
    open on a pty: the child's own contexts work; the inherited one fails at once with the clear
    error and closes; the parent's calls and its line go on untouched."""
    async with open_on_pty(identity_hand(LINE_SLAVE)) as (ctx, server):
        await ctx.tavi3_get_device_info(LINE_SLAVE)  # the pools and this loop at work
        for _ in range(CHILDREN):
            requests = len(server.hand.requests)
            # The first read's request is on the line, its reply awaited by this loop's thread,
            # which forks; the others wait for the context's lock.
            in_flight = asyncio.gather(
                *(ctx.tavi3_get_all_motor_positions(LINE_SLAVE) for _ in range(4)))
            report = await asyncio.to_thread(fork_child(calls_in_child, ctx))
            assert report == {
                "new context close": "done",
                "own line read": "done",
                "own line close": "done",
                "inherited read": INHERITED,
                "inherited blocking": INHERITED,
                "inherited close": "done",
                "inherited close again": "done",
                "inherited read after close": INHERITED,
            }
            assert len(await asyncio.wait_for(in_flight, BOUND)) == 4
            # The child closed only its copy of the descriptor and sent nothing on the line.
            await asyncio.wait_for(ctx.tavi3_get_all_motor_positions(LINE_SLAVE), BOUND)
            assert len(server.hand.requests) - requests == 5


def test_children_take_over_host_contexts_whose_lock_a_parent_thread_held():
    """The parent forks while a kit thread of its own holds a host-callable context's lock (its
    read callable waits) and a data collector runs on another one. In each child the inherited
    contexts work: the held lock is free there, the inherited collector's wait ends at once, a
    burst of calls completes and a collector of the child's own collects."""
    result = run_python(f"""
        import asyncio, json, multiprocessing, threading, time, warnings
        import main_mod
        warnings.simplefilter("ignore", DeprecationWarning)  # forking past the kit's threads

        HELD = 2                    # the slave whose reads wait while the gate is closed
        gate = threading.Event()
        waiting = threading.Event()
        def read_input(slave, address, count):
            if slave == HELD and not gate.is_set():
                waiting.set()
                gate.wait({BOUND})
            return [0] * count
        main_mod.set_modbus_read_input_callback(read_input)

        async def outcome(awaitable):
            try:
                await asyncio.wait_for(awaitable, {BOUND})
                return "done"
            except asyncio.TimeoutError:
                return "hung"
            except Exception as e:
                return f"{{type(e).__name__}}: {{e}}"

        def child(send, held_ctx, collector):
            gate.set()  # this process's own gate
            async def work():
                report = {{"held context": await outcome(
                    held_ctx.tavi3_get_all_motor_positions(HELD))}}
                burst = [held_ctx.tavi3_get_all_motor_positions(HELD) for _ in range(20)]
                report["burst"] = await outcome(asyncio.gather(*burst))
                collector.stop()
                started = time.monotonic()
                collector.wait()
                report["inherited collector wait ended"] = time.monotonic() - started < 1
                buffer = main_mod.Tavi3MotorStatusBuffer(10)
                own = main_mod.DataCollector.new_tavi3_basic(
                    main_mod.DeviceContext(), buffer, 1, 1000)
                report["own collector started"] = own.start()
                deadline = time.monotonic() + {BOUND}
                while buffer.sequence() < 5 and time.monotonic() < deadline:
                    await asyncio.sleep(0.01)
                own.stop()
                own.wait()
                report["own collector collected"] = buffer.sequence() >= 5
                return report
            send.send(asyncio.run(work()))

        async def parent():
            collector = main_mod.DataCollector.new_tavi3_basic(
                main_mod.DeviceContext(), main_mod.Tavi3MotorStatusBuffer(10), 1, 1000)
            assert collector.start()
            fork = multiprocessing.get_context("fork")
            for _ in range({CHILDREN}):
                gate.clear()
                waiting.clear()
                held_ctx = main_mod.DeviceContext()
                held = asyncio.ensure_future(held_ctx.tavi3_get_all_motor_positions(HELD))
                await asyncio.to_thread(waiting.wait, {BOUND})
                receive, send = fork.Pipe(duplex=False)
                process = fork.Process(target=child, args=(send, held_ctx, collector))
                process.start()
                send.close()
                ready = await asyncio.to_thread(receive.poll, {4 * BOUND})
                try:
                    report = receive.recv() if ready else "no report: the child hangs"
                except EOFError:
                    report = None
                process.join({BOUND})
                if process.is_alive():
                    process.kill()
                    process.join()
                if report is None:
                    code = process.exitcode
                    report = ("no report: the child ended, "
                              + (f"killed by signal {{-code}}" if code < 0
                                 else f"exit code {{code}}"))
                print(json.dumps(report), flush=True)
                gate.set()
                await asyncio.wait_for(held, {BOUND})
            collector.stop()
            collector.wait()

        asyncio.run(parent())
    """, timeout=CHILDREN * 6 * BOUND)
    assert result.returncode == 0, result.stderr[-2000:]
    reports = [json.loads(line) for line in result.stdout.splitlines()]
    assert reports == [{
        "held context": "done",
        "burst": "done",
        "inherited collector wait ended": True,
        "own collector started": True,
        "own collector collected": True,
    }] * CHILDREN, result.stderr[-2000:]


def test_children_stop_a_collector_inherited_mid_run():
    """The parent forks again and again while a data collector runs. Each child first runs calls
    of its own, whose threads take the stacks the parent's threads left behind, then stops the
    inherited collector: the stop leaves the parent's run alone (its thread and the waits that
    thread registered are not in the child), and the wait ends at once. Every child exits
    cleanly; one that woke the parent's waits would run whatever its own threads wrote there."""
    result = run_python(f"""
        import asyncio, collections, json, os, time, warnings
        import main_mod
        warnings.simplefilter("ignore", DeprecationWarning)  # forking past the kit's threads

        main_mod.set_modbus_read_input_callback(lambda slave, address, count: [0] * count)
        collector = main_mod.DataCollector.new_tavi3_basic(
            main_mod.DeviceContext(), main_mod.Tavi3MotorStatusBuffer(10), 1, 1000)
        assert collector.start()
        time.sleep(0.05)

        async def calls_of_its_own():
            ctx = main_mod.DeviceContext()
            await asyncio.gather(*(ctx.tavi3_get_all_motor_positions(2) for _ in range(20)))

        ends = collections.Counter()
        for i in range({FORKS}):
            pid = os.fork()
            if pid == 0:
                asyncio.run(calls_of_its_own())
                collector.stop()
                started = time.monotonic()
                collector.wait()
                os._exit(0 if time.monotonic() - started < 1 else 3)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            ends["clean" if status == 0 else
                 f"killed by signal {{-status}}" if status < 0 else f"exit code {{status}}"] += 1
            time.sleep(0.0003 * (i % 11))  # forks at every point of the collector's cycle
        collector.stop()
        collector.wait()
        print(json.dumps(ends))
    """, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout) == {"clean": FORKS}, result.stderr[-2000:]


# A script whose log handler forks once, on the first record it takes; the child returns from the
# handler and goes on. The parent reports the child's status (or "hung"), the pids that handed
# records over, and its own pid. `ROAD`: where the handler runs.
FORK_IN_A_HANDLER = """
import json, logging, os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)
ROAD = {road!r}
read_end, write_end = os.pipe()
child = []

class ForksOnce(logging.Handler):
    def emit(self, record):
        os.write(write_end, f"{{os.getpid()}}\\n".encode())
        if not child:
            child.append(os.fork())

log = logging.getLogger("kx_tavi3_sdk")
log.setLevel(logging.DEBUG)
log.addHandler(ForksOnce(logging.DEBUG))
import main_mod
if ROAD == "the delivery thread":  # motions set going and forgotten, which fail at once
    for slave in (1, 2):
        main_mod.DeviceContext().tavi3_move_hand(slave, [0] * 6, 0.2, 0.01)
    # Until the first record reached the handler (in the child too: it returns from the fork).
    deadline = time.monotonic() + 10
    while not child and time.monotonic() < deadline:
        time.sleep(0.01)
elif ROAD == "the calling thread":  # a synchronous call's own records
    main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1, 1,
                                 main_mod.ZelkoHardwareType.Tavi3Vexar)
else:  # a pure-Python thread
    thread = threading.Thread(target=lambda: [log.info("python %d", i) for i in range(3)])
    thread.start()
    thread.join()
if child and child[0] != 0:
    status = "hung"
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pid, ended = os.waitpid(child[0], os.WNOHANG)
        if pid:
            status = os.waitstatus_to_exitcode(ended)
            break
        time.sleep(0.02)
    else:
        os.kill(child[0], 9)
    os.close(write_end)
    pids = set(os.read(read_end, 1 << 16).split())
    print(json.dumps({{"status": status, "parent": os.getpid(),
                      "handed over by": sorted(int(p) for p in pids)}}), flush=True)
sys.exit(5)
"""


def fork_in_a_handler(road: str) -> dict:
    result = run_python(FORK_IN_A_HANDLER.format(road=road), timeout=60)
    assert result.returncode == 5, result.stderr[-2000:]
    return json.loads(result.stdout.splitlines()[-1])


# Where the handler runs, and how the child ends: as the child of a pure-Python thread that logs
# (its thread ends, and with it the child), or, on the thread that runs the script, with the
# script's own status.
FORK_ROADS = {"the delivery thread": "as a pure-Python thread's", "the calling thread": 5}


@pytest.mark.parametrize("road, status", FORK_ROADS.items(), ids=FORK_ROADS.keys())
def test_a_child_forked_in_a_handler_ends_and_hands_no_parents_record_over(road, status):
    seen = fork_in_a_handler(road)
    if status == "as a pure-Python thread's":
        status = fork_in_a_handler("a pure-Python thread")["status"]
    assert seen["status"] == status, "a child forked in a handler ends as a pure-Python one would"
    assert seen["handed over by"] == [seen["parent"]], \
        "a forked child hands none of its parent's records over"
