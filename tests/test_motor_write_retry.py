"""Which motor commands try a write again on a serial line: the retrying ones make a second
attempt after a silent hand and then fail, the others count one silent attempt as done; an
exception reply fails both kinds at once. Played by the fake hand's own RTU codec on a pty; a case
in which the fake answered past the attempt's bound (a loaded machine) is made again."""

from __future__ import annotations

import pytest

from simulated_hand.fake_hand import FakeHand
from tests.support.fake_schedule import kit_timeouts, made_again
from tests.support.pty_line import open_on_pty
from tests.support.waits import eventually

SLAVE = 1
Z21 = [0.0] * 21
LISTS = (Z21, Z21, Z21, Z21, Z21)


# method, arguments, first register of its write, whether it retries.
WRITES = [
    ("tavi3_hand_mit_control", (SLAVE, *LISTS), 1100, True),
    ("tavi3_hand_mit_control_without_retry", (SLAVE, *LISTS), 1100, False),
    ("tavi3_set_all_mit_params", (SLAVE, *LISTS), 1300, True),
    ("tavi3_set_all_mit_params_without_retry", (SLAVE, *LISTS), 1300, False),
    ("tavi3_set_all_mit_kd", (SLAVE, Z21), 1321, True),
    ("tavi3_set_joint_mit_params", (SLAVE, 2, 1.0, 0.1, 0.0, 0.0, 0.0), 1110, True),
    ("tavi3_joint_mit_control", (SLAVE, 2, 1.0, 0.1, 0.0, 0.0, 0.0), 1050, False),
    ("tavi3_set_motor_mit", (SLAVE, 2, 0.0, 0.0, 0.0, 1.0, 0.1), 1050, False),
    ("tavi3_set_motor_position", (SLAVE, 2, 10.0), 1000, False),
    ("tavi3_multi_joint_control", (SLAVE, 0, Z21), 1010, False),
    ("tavi3_finger_control", (SLAVE, 1, 0, [0.0] * 4), 1500, False),
    ("tavi3_thumb_mit_control", (SLAVE, [0.0] * 25), 1550, False),
]


@pytest.fixture
async def line():
    hand = FakeHand()
    async with open_on_pty(hand) as (ctx, _):
        yield hand, ctx


@pytest.mark.parametrize("method, args, address, retries", WRITES, ids=[w[0] for w in WRITES])
async def test_silent_hand(line, method, args, address, retries) -> None:
    hand, ctx = line
    hand.script(kind="write", silence=True, times=None)
    call = getattr(ctx, method)(*args)
    if retries:
        with pytest.raises(RuntimeError) as raised:
            await call
        text = str(raised.value)
        assert text.startswith(f"slave[1] write_multiple_registers(address: {address}, data: [")
        assert text.endswith("]) failed after 2 attempts")
    else:
        assert await call == ()
    # A call that gave up on a silent hand may return before the fake read its last request.
    attempts = 2 if retries else 1
    await eventually(lambda: len(hand.requests_of("write")) >= attempts,
                     what=f"{attempts} write(s) at the hand")
    assert [r.address for r in hand.requests_of("write")] == [address] * attempts


@pytest.mark.parametrize("method, args, address, retries", WRITES, ids=[w[0] for w in WRITES])
async def test_exception_reply_fails_at_once(line, method, args, address, retries) -> None:
    hand, ctx = line
    hand.script(kind="write", exception_code=4, times=None)

    async def case():
        before = len(hand.requests_of("write"))
        with kit_timeouts() as timeouts:
            try:
                outcome = await getattr(ctx, method)(*args)
            except RuntimeError as error:
                outcome = error
        if timeouts.messages:
            return None  # the exception reply came after the attempt gave up
        return outcome, [r.address for r in hand.requests_of("write")[before:]]

    outcome, writes = await made_again(case, "the fake hand answered within the attempt")
    assert isinstance(outcome, RuntimeError), (
        f"an exception reply fails the write, which gave {outcome!r}")
    assert writes == [address], "an exception reply is not tried again"
