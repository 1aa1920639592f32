"""Over CAN FD a request takes only the answer to itself: a broadcast's late answers, the late
replies of given-up reads, and the replies of another context's exchanges under the same master
id, never answer a later request. The hands answer through the host's CAN callables, whose receive
drops the frames of other identifiers it reads or keeps them for the later calls that expect
them, as the adapters' receive hooks do."""

from __future__ import annotations

import asyncio
import threading

import pytest

import main_mod
from main_mod import ZelkoProtocolType
from tests.support.timed_can_bus import TimedCanBus, TimedHand

SLAVE_ID_REGISTER = 108
PROTECT_CURRENT = 200
OWN = {0x7E: 3126, 0x7F: 3127}
RULE = "a request takes only the answer to itself"


def hands() -> list[TimedHand]:
    """0x7E answers the broadcast 2 ms after it, 0x7F 120-190 ms after it, within the premise;
    each its own id within 8 ms."""
    return [TimedHand(0x7E, (0.001, 0.008), {SLAVE_ID_REGISTER: 0x7E, PROTECT_CURRENT: OWN[0x7E]},
                      broadcast_delay=0.002),
            TimedHand(0x7F, (0.001, 0.008), {SLAVE_ID_REGISTER: 0x7F, PROTECT_CURRENT: OWN[0x7F]},
                      broadcast_delay=(0.12, 0.19))]


# (receive bound, whether the host empties its bus when it gives up, whether it keeps the frames
# of other identifiers for later calls)
HOSTS = {"100 ms": (0.1, False, False), "100 ms, emptying": (0.1, True, False),
         "10 ms": (0.01, False, False), "100 ms, keeping": (0.1, False, True),
         "10 ms, keeping": (0.01, False, True)}


@pytest.mark.parametrize("host", HOSTS)
async def test_reads_after_a_broadcast_take_their_own_answers(host):
    bound, empties, keeps = HOSTS[host]
    TimedCanBus(hands(), bound, empties, keeps=keeps).install(main_mod)
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd)
    # Both hands answer under their own ids: no answer carries the broadcast's.
    with pytest.raises(RuntimeError, match="No response from slave$"):
        await ctx.tavi3_get_slave_id(0)
    # Reads that span the time the late answer comes.
    for _ in range(8):
        assert await ctx.tavi3_get_global_protect_current(0x7F) == OWN[0x7F], RULE
        assert await ctx.tavi3_get_global_protect_current(0x7E) == OWN[0x7E], RULE
        await asyncio.sleep(0.03)


@pytest.mark.parametrize("keeps", [False, True], ids=["dropping", "keeping"])
async def test_a_broadcast_answered_by_both_hands_at_once_answers_no_later_read(keeps):
    TimedCanBus([TimedHand(0x7E, (0.001, 0.008), {SLAVE_ID_REGISTER: 0x7E,
                                                   PROTECT_CURRENT: OWN[0x7E]},
                           broadcast_delay=0.002),
                 TimedHand(0x7F, (0.001, 0.008), {SLAVE_ID_REGISTER: 0x7F,
                                                   PROTECT_CURRENT: OWN[0x7F]},
                           broadcast_delay=0.002)], keeps=keeps).install(main_mod)
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, 1)
    with pytest.raises(RuntimeError, match="No response from slave$"):
        await ctx.tavi3_get_slave_id(0)
    # Each read looks only at its own hand's identifier: 0x7E's answer to the broadcast is still
    # held when 0x7F has been read.
    assert await ctx.tavi3_get_global_protect_current(0x7F) == OWN[0x7F], RULE
    assert await ctx.tavi3_get_global_protect_current(0x7E) == OWN[0x7E], RULE


@pytest.mark.parametrize("keeps", [False, True], ids=["dropping", "keeping"])
async def test_the_late_reply_of_a_given_up_read_answers_no_later_read(keeps):
    # Both hands answer the identity read 150 ms after it: after the host's receive gave up,
    # within the premise.
    TimedCanBus([TimedHand(slave, (0.001, 0.008), {SLAVE_ID_REGISTER: slave,
                                                    PROTECT_CURRENT: OWN[slave]},
                           slow={SLAVE_ID_REGISTER: 0.15}) for slave in (0x7F, 0x7E)],
                keeps=keeps).install(main_mod)
    ctx = main_mod.init_device_handler(ZelkoProtocolType.CanFd, 1)
    for slave in (0x7F, 0x7E):
        with pytest.raises(RuntimeError, match="No response from slave$"):
            await ctx.tavi3_get_slave_id(slave)
    # The read of 0x7E waits for its own hand's late reply only; 0x7F's stays held for its id.
    assert await ctx.tavi3_get_global_protect_current(0x7E) == OWN[0x7E], RULE
    assert await ctx.tavi3_get_global_protect_current(0x7F) == OWN[0x7F], RULE


async def test_two_contexts_of_one_master_id_read_one_hand_at_once():
    TimedCanBus([TimedHand(0x7F, (0.001, 0.02), {PROTECT_CURRENT: OWN[0x7F],
                                                  SLAVE_ID_REGISTER: 0x7F})]).install(main_mod)
    first = main_mod.init_device_handler(ZelkoProtocolType.CanFd)
    second = main_mod.init_device_handler(ZelkoProtocolType.CanFd)
    wrong: list[str] = []

    async def reads(ctx, read, own):
        for _ in range(15):
            got = await read(ctx)
            if got != own:
                wrong.append(f"{read.__name__} gave {got}")

    async def protect(ctx):
        return await ctx.tavi3_get_global_protect_current(0x7F)

    async def slave_id(ctx):
        return await ctx.tavi3_get_slave_id(0x7F)

    await asyncio.gather(reads(first, protect, OWN[0x7F]), reads(second, slave_id, 0x7F))
    # And from threads, each with a loop of its own.
    errors: list[BaseException] = []

    def in_thread(ctx, read, own):
        try:
            asyncio.run(reads(ctx, read, own))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=in_thread, args=(first, protect, OWN[0x7F])),
               threading.Thread(target=in_thread, args=(second, slave_id, 0x7F))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert not wrong, f"{RULE}: " + "; ".join(wrong)
