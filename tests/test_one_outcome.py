"""An awaitable gets one outcome at most, and its future is set only while it can take one: not
once it is done (cancelled, or completed by Python code that ran while its result was made), and
not once its loop is closed, whose callbacks could never run again. Nothing of that is a failure
to deliver, so nothing is printed.

The endings below are those of a host program: `asyncio.run` ends while reads are gathered on a
hand, some of them taken over by the kit's workers while the loop was busy, beside loops of
another thread that stall and close with reads of the same context in flight. The rule cases pin
each road down on the test copy of the module, whose work delivers its outcomes when told."""

from __future__ import annotations

import asyncio
import subprocess
import sys

import pytest

from tests.support.probe_module import load_probe, needs_probe
from tests.support.python_process import kit_env, run_python
from tests.support.waits import eventually, eventually_sync

probe = load_probe()

# --- asyncio.run endings on a hand ------------------------------------------------------------

# One batch of endings in a process of its own: each `asyncio.run` leaves gathered reads behind
# ("task": a task awaits the gather, and asyncio.run cancels it; "gather": the gather itself is
# left pending as the loop closes) after blocking its loop for up to 0.15 s, so that workers take
# exchanges over and queue their outcomes for a loop that is about to end. A helper thread's
# loops start reads of the same context, stop (open) for a while and close, some at once.
ENDINGS = """
import asyncio, random, threading, time
import main_mod
from simulated_hand.identity_hand import identity_hand
from simulated_hand.pty_server import FakeRtuPty

main_mod.init_logging(main_mod.LogLevel.Error)  # the pty refuses the low-latency flag
ENDINGS, LEFT, SLAVE = {endings}, {left!r}, 1
READS = ("tavi3_get_hand_type", "tavi3_get_device_fw_version", "tavi3_get_device_sn")

def reads(ctx, rng, count):
    return [getattr(ctx, rng.choice(READS))(SLAVE) for _ in range(count)]

async def one_ending(ctx, rng):
    if LEFT == "task":
        async def gathering():
            await asyncio.gather(*reads(ctx, rng, 4))
        asyncio.ensure_future(gathering())
    else:
        asyncio.gather(*reads(ctx, rng, 4))
    await asyncio.sleep(rng.uniform(0, 0.003))
    time.sleep(rng.uniform(0, 0.15))

def stalled_and_closed_loops(ctx, stop):
    rng = random.Random(2)
    while not stop.is_set():
        loop = asyncio.new_event_loop()
        try:
            async def begin():
                gathered = asyncio.gather(*reads(ctx, rng, 3))
                await asyncio.sleep(rng.uniform(0, 0.01))
                return gathered
            loop.run_until_complete(begin())
            time.sleep(rng.uniform(0, 0.15))  # stopped, not closed
            if rng.random() < 0.5:
                loop.run_until_complete(asyncio.sleep(rng.uniform(0, 0.02)))
        finally:
            loop.close()

async def opened(port):
    return await main_mod.modbus_open(port, main_mod.Baudrate.Baud1Mbps)

async def closed(ctx):
    await ctx.close()

with FakeRtuPty(identity_hand(SLAVE)) as server:
    ctx = asyncio.run(opened(server.port))
    stop = threading.Event()
    helper = threading.Thread(target=stalled_and_closed_loops, args=(ctx, stop))
    helper.start()
    rng = random.Random(1)
    for _ in range(ENDINGS):
        asyncio.run(one_ending(ctx, rng))
    stop.set()
    helper.join(30)
    asyncio.run(closed(ctx))
print("ended", ENDINGS)
"""

ENDINGS_PER_BATCH = 120


def test_asyncio_run_endings_print_no_delivery_failure():
    """Both batches run side by side; each must end cleanly with nothing on stderr (a failed
    delivery prints its exception there, an InvalidStateError or a closed loop's RuntimeError)."""
    batches = {left: subprocess.Popen(
        [sys.executable, "-c", ENDINGS.format(endings=ENDINGS_PER_BATCH, left=left)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=kit_env())
        for left in ("task", "gather")}
    ended = {}
    for left, batch in batches.items():
        try:
            ended[left] = batch.communicate(timeout=120) + (batch.wait(),)
        finally:
            batch.kill()
    failures = {left: sum(line.endswith(("Error: invalid state", "Error: Event loop is closed"))
                          for line in err.splitlines())
                for left, (_, err, _) in ended.items()}
    assert all(err == "" for _, err, _ in ended.values()), (
        f"failures printed per batch: {failures}\n"
        + "\n".join(err[-1500:] for _, err, _ in ended.values()))
    for out, _, returncode in ended.values():
        assert returncode == 0
        assert out.split() == ["ended", str(ENDINGS_PER_BATCH)]


# --- the rule, road by road -------------------------------------------------------------------


def delivered_since(ctx, before: int, count: int = 1) -> None:
    eventually_sync(lambda: ctx.probe_delivered() >= before + count, what="the outcome delivered")


@needs_probe
def test_a_second_outcome_of_one_awaitable_goes_nowhere():
    done = run_python("""
        import asyncio
        from tests.support.probe_module import load_probe
        async def main():
            ctx = load_probe().DeviceContext()
            twice = ctx.probe_deliver_twice(1, 2)
            print(await twice)
            print(await ctx.probe_deliver_twice(3, 4))
        asyncio.run(main())
    """, timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.split() == ["1", "3"]


@needs_probe
async def test_a_future_cancelled_before_its_outcome_comes_stays_cancelled(capfd):
    ctx = probe.DeviceContext()
    before, begun = ctx.probe_delivered(), ctx.probe_begun()
    fut = ctx.probe_deliver_after(20, 7)
    gathered = asyncio.gather(fut, return_exceptions=True)
    # Cancelled once its work runs: a call cancelled before that never runs at all.
    await eventually(lambda: ctx.probe_begun() > begun, what="the work begun")
    fut.cancel()
    await eventually(lambda: ctx.probe_delivered() > before, what="the outcome delivered")
    # A later outcome comes through the same queue: the cancelled one is behind the loop then.
    assert await ctx.probe_deliver_after(0, 8) == 8
    assert fut.cancelled()
    assert isinstance((await gathered)[0], asyncio.CancelledError)
    assert capfd.readouterr().err == ""


@needs_probe
async def test_python_code_that_cancels_the_future_while_its_result_is_made_wins(capfd):
    """A finaliser (or another thread) may run while the result is made: the future is asked
    again right before it is set."""
    ctx = probe.DeviceContext()
    made = []
    ctx.probe_on_conversion(lambda: made[0].cancel())
    try:
        fut = ctx.probe_hooked(5)
        made.append(fut)
        with pytest.raises(asyncio.CancelledError):
            await asyncio.gather(fut)
        assert await ctx.probe_deliver_after(0, 8) == 8
    finally:
        ctx.probe_on_conversion(None)
    assert fut.cancelled()
    assert capfd.readouterr().err == ""


# The outcome comes this long after its call, when its loop has long stopped.
LATE_MS = 100


def started_then_closed(ctx, before_close) -> asyncio.Future:
    """On a loop of its own, which has served one call already (it watches its wake-up
    descriptor): an outcome LATE_MS away, gathered, then the loop stops; `before_close()` runs
    and the loop closes. Gives the future."""
    loop = asyncio.new_event_loop()
    try:
        async def begin():
            assert await ctx.probe_deliver_after(0, 0) == 0
            fut = ctx.probe_deliver_after(LATE_MS, 7)
            return fut, asyncio.gather(fut)
        fut, _ = loop.run_until_complete(begin())
        before_close()
    finally:
        loop.close()
    return fut


# How the outcome meets the closing of its loop: queued while the loop was stopped (the loop's
# close drops the queue), or delivered once the loop is closed (it is refused there).
CLOSINGS = {
    "queued while the loop was stopped": lambda ctx, before: delivered_since(ctx, before),
    "delivered after the loop closed": lambda ctx, before: None,
}


@needs_probe
@pytest.mark.parametrize("closing", CLOSINGS)
def test_an_outcome_for_a_closed_loop_sets_nothing(closing, capfd):
    ctx = probe.DeviceContext()
    before = ctx.probe_delivered() + 1  # the warm-up call's
    fut = started_then_closed(ctx, lambda: CLOSINGS[closing](ctx, before))
    delivered_since(ctx, before)
    assert not fut.done()
    assert capfd.readouterr().err == ""


@needs_probe
def test_a_pending_future_that_refuses_its_value_gets_the_refusal():
    class RefusingFuture(asyncio.Future):
        def set_result(self, result):
            raise ValueError(f"refused {result}")

    class RefusingLoop(asyncio.SelectorEventLoop):
        def create_future(self):
            return RefusingFuture(loop=self)

    async def refused():
        ctx = probe.DeviceContext()
        with pytest.raises(ValueError, match="refused 7"):
            await ctx.probe_deliver_after(0, 7)

    loop = RefusingLoop()
    try:
        loop.run_until_complete(refused())
    finally:
        loop.close()
