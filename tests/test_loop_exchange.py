"""A method that is one register exchange runs on the event loop's own thread when the device lock
is free and the serial line owes no wait: no worker of the bridge runtime takes part. What the caller
sees is what the worker path gives: results, texts, records, time-outs, retries, cancellation and
the order of the device lock. The fake hand's own codec plays the hand on a pty; a case in which
it answered past an attempt's bound (a loaded machine) is made again."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import logging
import os
import re
import time
import weakref

import pytest

import main_mod
from simulated_hand.identity_hand import (
    FIRMWARE_VERSION, HAND_TYPE, SERIAL_NUMBER, SLAVE_ID, Identity, identity_hand)
from tests.support.fake_schedule import judged_on_time, kit_timeouts, made_again, made_again_sync
from tests.support.pty_line import (  # noqa: F401
    LINE_SLAVE, OWN_ANSWER, cancelled_at_the_hand, late_reply_landed, line, line_and_server,
    open_on_pty, reached_the_hand)
from tests.support.waits import eventually
from simulated_hand import rtu_codec as rtu
from simulated_hand.fake_hand import FakeHand
from simulated_hand.pty_server import FakeRtuPty
from tests.support.python_process import run_python

SLAVE = LINE_SLAVE
IDENT = Identity()
DEVICE_CTX = "kx_tavi3_sdk.modbus.device_ctx"
FW_TEXT = f"slave[{SLAVE}] read_input_registers(address: {FIRMWARE_VERSION}, count: 10)"
SLAVE_ID_TEXT = f"slave[{SLAVE}] read_holding_registers(address: {SLAVE_ID}, count: 1)"
ATTEMPT = 0.1  # an attempt's time bound
HAND_ON_TIME = "the fake hand answered within the attempt"
# The rule the paths share: a caller cannot tell which one ran its call.
SAME_ON_BOTH_PATHS = "a call gives the same outcome, records and requests on either path"


def bridge_worker_wakes() -> int:
    """Context switches of the bridge runtime's threads so far: each wake of a worker adds one."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                if comm.read().strip() != "bridge-worker":
                    continue
            with open(f"/proc/self/task/{tid}/status") as status:
                for row in status:
                    if row.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(row.split()[1])
        except FileNotFoundError:
            continue  # the thread ended meanwhile
    return total


# --- which path -------------------------------------------------------------------------------

# An exchange method, a servo command and a single-block command write, and for contrast a method
# of several steps that always runs on a worker: method, arguments after the slave id, result,
# whether a worker takes part.
PATHS = {
    "one exchange": ("tavi3_get_device_fw_version", (), IDENT.firmware_version, False),
    "servo command": ("tavi3_servo_joint", (3, 10.0, 0.0), (), False),
    "command write": ("tavi3_set_motor_position", (3, 10.0), (), False),
    "several steps": ("tavi3_get_device_sn", (), IDENT.serial_number, True),
}


@pytest.mark.parametrize("path", PATHS)
async def test_an_exchange_on_a_free_lock_wakes_no_bridge_worker(line, path):
    hand, ctx = line

    async def body():
        method, args, expected, on_worker = PATHS[path]
        calls = 40
        await getattr(ctx, method)(SLAVE, *args)  # first use: whatever starts once has started
        before = bridge_worker_wakes()
        for _ in range(calls):
            assert await getattr(ctx, method)(SLAVE, *args) == expected
        wakes = bridge_worker_wakes() - before
        if on_worker:
            assert wakes >= calls // 2, (
                f"the bridge's workers woke {wakes} times for {calls} calls")
        else:
            assert wakes < calls // 2, (
                f"an exchange on a free lock runs on its loop's thread, yet the bridge's workers "
                f"woke {wakes} times for {calls} calls")

    await judged_on_time(body)


# --- the same rules on both paths -------------------------------------------------------------


async def call_on_the_loop(hand, ctx, method, args=()):
    return await getattr(ctx, method)(SLAVE, *args)


async def call_on_a_worker(hand, ctx, method, args=()):
    """The lock is busy when the call is made: it waits its turn and runs on a worker."""
    hand.script(kind="read_input", address=SERIAL_NUMBER, delay=0.05)
    before = len(hand.requests)
    holder = asyncio.ensure_future(ctx.tavi3_get_device_sn(SLAVE))
    await reached_the_hand(hand, before + 1)
    try:
        return await getattr(ctx, method)(SLAVE, *args)
    finally:
        # What the holder read, unless the hand answered it too late (a loaded machine), which
        # leaves a time-out record that the_hand_was_late finds.
        with contextlib.suppress(RuntimeError):
            assert await holder == IDENT.serial_number


ON = {"loop": call_on_the_loop, "worker": call_on_a_worker}

# The servo command of joint 3 with the default gains (kp 1.0, kd 0.1) toward 10 degrees, and a
# command toward 100 degrees that the joint's limit clamps, each one block written once; a lost
# answer counts as done, an exception reply fails the command.
SERVO = ("tavi3_servo_joint", (3, 10.0, 0.0))
SERVO_TEXT = f"slave[{SLAVE}] write_multiple_registers(address: 1050, data: [3, 100, 10, 1000, 0, 0])"
POSITION = ("tavi3_set_motor_position", (3, 100.0))
POSITION_TEXT = re.compile(rf"slave\[{SLAVE}\] write_multiple_registers\(address: 1000, data: "
                           r"\[3, 0, \d+\]\)")

# method and its arguments after the slave id, op text (or its pattern), faults of its attempts,
# requests made, what the call gives (a value, or the error's text)
RULES = {
    "silence": (("tavi3_get_device_fw_version", ()), FW_TEXT, [dict(silence=True)], 1,
                RuntimeError(f"{FW_TEXT} failed")),
    "late": (("tavi3_get_device_fw_version", ()), FW_TEXT, [dict(late=0.15)], 1,
             RuntimeError(f"{FW_TEXT} failed")),
    "exception": (("tavi3_get_device_fw_version", ()), FW_TEXT, [dict(exception_code=2)], 1,
                  RuntimeError(f"{FW_TEXT} failed")),
    "bad crc": (("tavi3_get_device_fw_version", ()), FW_TEXT, [dict(bad_crc=True)], 1,
                RuntimeError(f"{FW_TEXT} failed")),
    "short": (("tavi3_get_device_fw_version", ()), FW_TEXT, [dict(short=10)], 1,
              RuntimeError(f"{FW_TEXT} failed")),
    "retry after silence": (("tavi3_get_slave_id", ()), SLAVE_ID_TEXT, [dict(silence=True)], 2,
                            SLAVE),
    "retry after exception": (("tavi3_get_slave_id", ()), SLAVE_ID_TEXT,
                              [dict(exception_code=4)], 2, SLAVE),
    "silent twice": (("tavi3_get_slave_id", ()), SLAVE_ID_TEXT, [dict(silence=True)] * 2, 2,
                     RuntimeError(f"Failed, {SLAVE_ID_TEXT} failed after 2 attempts")),
    "servo answered": (SERVO, SERVO_TEXT, [], 1, ()),
    "servo answer lost": (SERVO, SERVO_TEXT, [dict(silence=True)], 1, ()),
    "servo refused by the hand": (SERVO, SERVO_TEXT, [dict(exception_code=4)], 1,
                                  RuntimeError("Server device failure")),
    "servo with a bad echo": (SERVO, SERVO_TEXT, [dict(bad_crc=True)], 1, ()),
    "clamped position answered": (POSITION, POSITION_TEXT, [], 1, ()),
    "clamped position refused": (POSITION, POSITION_TEXT, [dict(exception_code=2)], 1,
                                 RuntimeError("Illegal data address")),
}


def request_kind(text: str) -> str:
    if "write_multiple" in text:
        return "write"
    return "read_input" if "input" in text else "read_holding"


async def outcome_and_records(hand, ctx, caplog, on, call, text, faults):
    text_pattern = text if isinstance(text, re.Pattern) else re.compile(re.escape(text))
    address = int(re.search(r"address: (\d+)", text_pattern.pattern.replace("\\", "")).group(1))
    for fault in faults:
        hand.script(kind=request_kind(text_pattern.pattern), address=address, **fault)
    caplog.clear()
    with kit_timeouts() as timeouts:
        try:
            outcome = await ON[on](hand, ctx, *call)
        except RuntimeError as error:
            outcome = RuntimeError(str(error))
    records = [(r.levelno, r.getMessage()) for r in caplog.records
               if r.name == DEVICE_CTX and text_pattern.match(r.getMessage())]
    requests = [(r.kind, r.address, r.values or r.count) for r in hand.requests
                if r.address == address]
    # A short reply leaves the kit waiting for the rest of its frame until the attempt's bound.
    silenced = any(fault.get("silence") or fault.get("late") or fault.get("short")
                   for fault in faults)
    # An attempt timed out that the case did not make silent: the fake hand, a thread of this
    # process, answered after the attempt's time bound, as it may on a loaded machine.
    late = any(not (silenced and text_pattern.match(m)) for m in timeouts.messages)
    return (outcome, records, requests), late


@pytest.mark.parametrize("rule", RULES)
async def test_attempts_give_the_same_texts_and_records_on_both_paths(line_and_server, caplog, rule):
    hand, ctx, server = line_and_server
    call, text, faults, requests, expected = RULES[rule]

    # A pair of calls in which the hand was late says nothing of the paths: it is made again.
    async def pair():
        seen, late = {}, False
        for on in ("loop", "worker"):
            hand.requests.clear()
            seen[on], late_on = await outcome_and_records(hand, ctx, caplog, on, call, text,
                                                          faults)
            late = late or late_on
            if any("late" in fault for fault in faults):
                await late_reply_landed(server)  # and the next call drops it
        return None if late else seen

    seen = await made_again(pair, HAND_ON_TIME)
    outcome, records, sent = seen["loop"]
    if isinstance(expected, Exception):
        broken = ("a hand's exception reply fails the call"
                  if any("exception_code" in fault for fault in faults) else OWN_ANSWER)
        assert isinstance(outcome, RuntimeError), (
            f"{broken}: the {rule} case gave {outcome!r}, not a failure")
        assert str(outcome) == str(expected)
        assert records, "a failed attempt leaves a record"
    else:
        assert outcome == expected, f"the {rule} case gave {outcome!r}"
    assert len(sent) == requests, f"{len(sent)} requests, not {requests}: {sent}"
    if faults and faults[0].get("silence") and call is SERVO:
        assert records == [(logging.WARNING, f"{SERVO_TEXT} timeout")], "a lost answer is noted"
    worker_outcome, worker_records, worker_sent = seen["worker"]
    assert (type(worker_outcome), str(worker_outcome)) == (type(outcome), str(outcome)), (
        SAME_ON_BOTH_PATHS)
    assert worker_records == records, SAME_ON_BOTH_PATHS
    assert worker_sent == sent, SAME_ON_BOTH_PATHS


async def test_a_smoothed_servo_stream_sends_the_same_writes_on_both_paths():
    """With the first-order filter the slave's first command reads the hand's positions to seed
    it (on a worker, whichever path the call would take), and each command after it sends the
    filter's output: the same writes, in the same order, on either path."""

    async def body():
        sent = {}
        for on in ON:
            hand = identity_hand(SLAVE)
            async with open_on_pty(hand) as (ctx, _):
                await ctx.tavi3_set_servo_filter_mode(1)
                await ctx.tavi3_set_servo_lpf_alpha(0.5)
                hand.requests.clear()
                for target in (10.0, 20.0, 40.0):
                    assert await ON[on](hand, ctx, "tavi3_servo_joint", (3, target, 0.0)) == ()
                sent[on] = [(r.kind, r.address, r.values or r.count) for r in hand.requests
                            if r.address != SERIAL_NUMBER]
        seed, *writes = sent["loop"]
        assert seed[0] == "read_input" and len(writes) == 3
        assert [w[2][3] for w in writes] == [500, 1250, 2625]  # x 100: halfway toward each target
        assert sent["worker"] == sent["loop"]

    await judged_on_time(body)


# --- the line's descriptor between calls ------------------------------------------------------

FW_REPLY = rtu.read_reply(SLAVE, rtu.READ_INPUT, FakeHand.text_words(IDENT.firmware_version, 10))
# Where the reply is cut: inside the header, right after it, and in several places.
SPLITS = {"after the slave id": [1], "after the header": [3], "in four": [2, 3, 10]}


async def woken_before_the_bound(call):
    """What the read that `call` starts gave, if it ended before its attempt's time bound could
    have passed: moments taken before the kit's attempt began and after it ended enclose it, so
    a shorter span proves an earlier end. None when a loaded machine let the bound pass: a call
    woken only at its bound would read what had come by then and give the same value."""
    began = time.monotonic()
    try:
        value = await call()
    except RuntimeError as error:
        value = error
    return (value,) if time.monotonic() - began < ATTEMPT else None


@pytest.mark.parametrize("split", SPLITS)
async def test_a_reply_that_arrives_in_pieces_is_put_together(line_and_server, split):
    hand, ctx, server = line_and_server

    async def read_in_pieces():
        hand.script(kind="read_input", address=FIRMWARE_VERSION, silence=True)
        before = len(hand.requests)
        call = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(SLAVE))
        await reached_the_hand(hand, before + 1)
        cuts = [0, *SPLITS[split], len(FW_REPLY)]
        for start, end in zip(cuts, cuts[1:]):
            await asyncio.sleep(0.002)
            server.send(FW_REPLY[start:end])
        return await call

    # Each piece wakes the call: it ends with the last one, not at its attempt's time bound.
    got = await made_again(lambda: woken_before_the_bound(read_in_pieces),
                           "the pieces came and the call ended within the attempt")
    assert got == (IDENT.firmware_version,)


async def test_a_line_opened_again_on_the_same_loop_is_watched_again():
    # The new port most likely gets the descriptor number of the one closed before it.
    hand = identity_hand(SLAVE)
    with FakeRtuPty(hand) as server:
        for _ in range(3):
            ctx = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
            for _ in range(2):
                # Woken by the reply, not by the attempt's time bound.
                got = await made_again(
                    lambda: woken_before_the_bound(
                        lambda: ctx.tavi3_get_device_fw_version(SLAVE)),
                    "the call ended within the attempt")
                assert got == (IDENT.firmware_version,)
            await ctx.close()


# A reply refused by its header ends the call at once; the rest of that frame is stale input,
# dropped and counted before the next request goes out. (A whole frame of another request is
# skipped instead: only a header that no reply has is refused.)
REFUSED = {
    "other slave": rtu.with_crc(bytes([SLAVE + 1, 0x2B]) + bytes(20)),
    "own slave": rtu.with_crc(bytes([SLAVE, 0x2B]) + bytes(20)),
}


@pytest.mark.parametrize("reply", REFUSED)
async def test_the_rest_of_a_refused_reply_is_dropped_and_counted_before_the_next_request(
        line_and_server, caplog, reply):
    hand, ctx, server = line_and_server

    async def body():
        frame = REFUSED[reply]
        hand.script(kind="read_input", address=FIRMWARE_VERSION, raw=frame)
        caplog.set_level(logging.DEBUG, logger=DEVICE_CTX)
        caplog.clear()
        answered = len(server.answers)
        with pytest.raises(RuntimeError, match=re.escape(f"{FW_TEXT} failed")):
            await ctx.tavi3_get_device_fw_version(SLAVE)
        await eventually(lambda: len(server.answers) > answered,
                         what="the whole frame on the line")
        assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version, OWN_ANSWER
        dropped = [r.getMessage() for r in caplog.records
                   if r.getMessage().startswith("dropped ")]
        assert dropped == [
            f"dropped {len(frame) - 2} byte(s) of stale input before the request"], (
            f"{OWN_ANSWER}: the rest of the refused reply is dropped before the next request")

    await judged_on_time(body)


async def test_input_that_no_call_waits_for_does_not_keep_the_loop_busy(line_and_server):
    hand, ctx, server = line_and_server

    async def body():
        assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version
        server.send(b"\x55\xaa\x55")  # noise on an idle line
        spent = time.thread_time()
        await asyncio.sleep(0.3)
        assert time.thread_time() - spent < 0.1, (
            "input that no call waits for kept the loop busy")
        assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version, OWN_ANSWER

    await judged_on_time(body)


# --- cancellation and the device lock ---------------------------------------------------------


async def test_cancelled_exchange_leaves_a_late_reply_expected_and_the_next_call_gets_its_own_answer(
        line, caplog):
    hand, ctx = line

    async def body():
        gate = hand.gate(kind="read_input", address=FIRMWARE_VERSION)
        await cancelled_at_the_hand(hand, lambda: ctx.tavi3_get_device_fw_version(SLAVE))
        # The lock is free at once, and the cancelled request's answer comes now, late.
        caplog.clear()
        gate.release()
        assert await ctx.tavi3_get_hand_type(SLAVE) == 1, OWN_ANSWER
        assert await ctx.tavi3_get_device_fw_version(SLAVE) == IDENT.firmware_version, OWN_ANSWER
        dropped = [r.getMessage() for r in caplog.records
                   if re.fullmatch(r"dropped \d+ byte\(s\) of stale input before the request",
                                   r.getMessage())]
        assert dropped, "the late answer was dropped before the next request"

    await judged_on_time(body)


@pytest.mark.parametrize("end", ["answered", "cancelled"])
async def test_a_call_on_the_loop_lets_go_of_its_future_when_it_ends(line_and_server, end):
    hand, ctx, server = line_and_server

    async def body():
        # Nothing but the loop's thread takes part: a reference it put aside for another thread to
        # drop would stay until some worker happened to take the interpreter lock.
        await ctx.tavi3_get_device_fw_version(SLAVE)
        # The request goes out as the call is made, before its future exists: the hand's script
        # for it comes first. A cancelled call's answer is held until the call was cancelled.
        gate = (hand.gate(kind="read_input", address=FIRMWARE_VERSION) if end == "cancelled"
                else None)
        sent, replies = len(hand.requests) + 1, len(server.answers)
        future = ctx.tavi3_get_device_fw_version(SLAVE)
        gone = weakref.ref(future)
        if gate is None:
            assert await future == IDENT.firmware_version
        else:
            await reached_the_hand(hand, sent)
            future.cancel()
            with pytest.raises(asyncio.CancelledError):
                await future
            gate.release()
            # The answer comes late, and is on the line before the collection below, which holds
            # the interpreter the fake needs to send it.
            await eventually(lambda: len(server.answers) > replies, what="the late answer")
        del future
        await asyncio.sleep(0)
        gc.collect()
        assert gone() is None, "a call on the loop keeps no reference to its future once it ended"

    await judged_on_time(body)


# The calls in the order they are made; the hand must see their requests in that order.
ORDERS = {
    "first on the loop": [("tavi3_get_device_fw_version", FIRMWARE_VERSION),
                          ("tavi3_get_device_sn", SERIAL_NUMBER),
                          ("tavi3_get_hand_type", HAND_TYPE),
                          ("tavi3_get_device_fw_version", FIRMWARE_VERSION)],
    "first on a worker": [("tavi3_get_device_sn", SERIAL_NUMBER),
                          ("tavi3_get_device_fw_version", FIRMWARE_VERSION),
                          ("tavi3_get_hand_type", HAND_TYPE),
                          ("tavi3_get_device_sn", SERIAL_NUMBER)],
}


@pytest.mark.parametrize("order", ORDERS)
async def test_calls_made_while_the_lock_is_busy_keep_their_order(line, order):
    hand, ctx = line
    calls = ORDERS[order]
    first_method, first_address = calls[0]

    async def in_turn():
        hand.script(address=first_address, delay=0.05)
        hand.requests.clear()
        with kit_timeouts() as timeouts:
            results = await asyncio.gather(*(getattr(ctx, method)(SLAVE) for method, _ in calls),
                                           return_exceptions=True)
        return None if timeouts.messages else (results, [r.address for r in hand.requests])

    results, addresses = await made_again(in_turn, HAND_ON_TIME)
    assert addresses == [address for _, address in calls], "the lock serves its callers in turn"
    expected = {FIRMWARE_VERSION: IDENT.firmware_version, SERIAL_NUMBER: IDENT.serial_number,
                HAND_TYPE: 1}
    assert results == [expected[address] for _, address in calls]


# When the blocking method runs on the loop's thread: once the loop's call is on its way, or
# while its future is being made (a loop whose create_future runs Python code), after its
# request went out but before the call has an awaitable to complete.
BLOCKING_MOMENTS = {
    "after the awaitable is made": ("""
                read = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(1))
                # The loop stays blocked: its call holds the lock once the request is out.
                eventually_sync(lambda: len(hand.requests) > before, what="the request at the hand")
                print(ctx.tavi3_uses_motor_api(1))
    """, IDENT.firmware_version, 1),
    "while the awaitable is made": ("""
                loop.hook = lambda: print(ctx.tavi3_uses_motor_api(1))
                read = asyncio.ensure_future(ctx.tavi3_get_device_fw_version(1))
    """, IDENT.firmware_version, 1),
    # A log handler is Python code that the call's own records run: here the record of a first
    # attempt that got no answer, made while the call goes on to its second attempt.
    "from a record of a failed attempt": ("""
                hand.script(kind="read_holding", address=SLAVE_ID, silence=True)
                class Once(logging.Handler):
                    def emit(self, record):
                        logger.removeHandler(self)
                        print(ctx.tavi3_uses_motor_api(1))
                logger = logging.getLogger("kx_tavi3_sdk.modbus.device_ctx")
                logger.addHandler(Once(level=logging.WARNING))
                read = asyncio.ensure_future(ctx.tavi3_get_slave_id(1))
    """, "1", 2),
}


@pytest.mark.parametrize("moment", BLOCKING_MOMENTS)
def test_a_blocking_call_on_the_loop_thread_does_not_wait_for_its_own_loop(moment):
    """The loop runs an exchange that holds the lock when a blocking method on the same thread
    waits for that lock: the exchange goes on without waiting for the loop."""
    code, read, requests = BLOCKING_MOMENTS[moment]
    # The one attempt the case makes silent times out; any other time-out is the fake's lateness.
    silent = requests - 1

    def case():
        done = in_a_process(code)
        assert done.returncode == 0, done.stderr
        *shown, timeouts = done.stdout.split()
        return None if int(timeouts) > silent else shown

    assert made_again_sync(case, HAND_ON_TIME) == ["True", read, str(requests)]


def in_a_process(code: str):
    return run_python(
        """
        import asyncio, logging
        import main_mod
        from simulated_hand.identity_hand import FIRMWARE_VERSION, SLAVE_ID, identity_hand
        from simulated_hand.pty_server import FakeRtuPty
        from tests.support.fake_schedule import kit_timeouts
        from tests.support.waits import eventually_sync

        class Loop(asyncio.SelectorEventLoop):
            hook = None

            def create_future(self):
                hook, self.hook = self.hook, None
                if hook:
                    hook()
                return super().create_future()

        async def main():
            loop = asyncio.get_running_loop()
            hand = identity_hand(1)
            with FakeRtuPty(hand) as server, kit_timeouts() as timeouts:
                ctx = await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)
                hand.script(kind="read_input", address=FIRMWARE_VERSION, delay=0.03)
                before = len(hand.requests)
""" + code + """
                try:
                    print(await read)
                except RuntimeError as error:
                    print(repr(str(error)))
                await asyncio.sleep(0.1)  # a request made by mistake would be on the line by now
                print(len(hand.requests) - before)
                await ctx.close()
            print(len(timeouts.messages))

        with asyncio.Runner(loop_factory=Loop) as runner:
            runner.run(main())
        """,
        timeout=30,
    )


def test_a_loop_closed_mid_exchange_frees_the_lock_and_leaves_a_late_reply_expected(caplog):
    hand = identity_hand(SLAVE)
    with FakeRtuPty(hand) as server:
        first = asyncio.new_event_loop()

        async def open_line():
            return await main_mod.modbus_open(server.port, main_mod.Baudrate.Baud1Mbps)

        ctx = first.run_until_complete(open_line())
        gate = hand.gate(kind="read_input", address=FIRMWARE_VERSION)

        async def start_and_leave():
            pending = ctx.tavi3_get_device_fw_version(SLAVE)
            await reached_the_hand(hand, 1)
            return pending

        hand.requests.clear()
        first.run_until_complete(start_and_leave())
        first.close()  # the call is dropped with its loop
        gate.release()

        async def next_calls():
            caplog.clear()
            values = (await ctx.tavi3_get_hand_type(SLAVE),
                      await ctx.tavi3_get_device_fw_version(SLAVE))
            await ctx.close()
            return values

        assert asyncio.run(asyncio.wait_for(next_calls(), 5)) == (1, IDENT.firmware_version), (
            OWN_ANSWER)
        assert any(r.getMessage().startswith("dropped ") for r in caplog.records), (
            f"{OWN_ANSWER}: the late reply was dropped before the next request")
