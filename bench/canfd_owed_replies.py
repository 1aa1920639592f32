"""What a CAN FD link's owed replies cost and keep, over the host's CAN callables, several builds
measured side by side in one interleaved run.

- "read": one hand that answers at once; the time of one register read of a CAN FD context
  (median over a run of 300 reads).
- "scan": one hand at 0x7F that answers at once; the wall time of `scan_canfd_devices` (0x7E
  silent, then 0x7F found).
- "after abandon": a read whose answer comes 40 ms after it, past the receive callable's 10 ms
  bound, then the next read of the same hand. The premise lets the late answer come until 100 ms
  past the request's bound (the send's return plus 100 ms on this link): prints how long after
  the abandoned read went out the next one did, against that 200 ms, and whether it took its own
  value. "after silence": the same where the first answer never comes, so the whole 200 ms are
  owed.
- "after broadcast B": `tavi3_get_slave_id(0)` answered by the hand under its own id 2 ms after
  it (so the broadcast's own receive gives up at the host's bound B), then a read of the hand:
  how long after the broadcast returned the read went out, beside what the premise needs (until
  100 ms past the broadcast's bound, the later of its return and its send plus 100 ms). A look is a
  whole call of the host's receive, so the read may go out up to one bound B after that.
- "after stop B": a read stopped by `asyncio.wait_for` after 50 ms whose answer comes 300 ms after
  it, then a read of the hand: how long after the stopped read went out the next one did, beside
  what the premise needs (its exchange ends when the host's receive returns; then its mark, if
  the answer was not taken, until 100 ms past its bound).

Each run is a child process of its own. Run from the checkout:
`python3 bench/canfd_owed_replies.py --module-dir build/<dir> [--module-dir <other>] [--rounds N]`.
"""

from __future__ import annotations

import asyncio
import statistics
import time

import case_rounds

PROTECT_CURRENT = 200
OWN = 3127


def bus(delay, bound=0.1, returns=None):
    import main_mod
    from tests.support.timed_can_bus import TimedCanBus, TimedHand

    hand = TimedHand(0x7F, delay, {PROTECT_CURRENT: OWN, 108: 0x7F})
    can = TimedCanBus([hand], bound)
    sent: list[float] = []
    tx = can.tx

    def counting_tx(slave, can_id, frame):
        sent.append(time.monotonic())
        return tx(slave, can_id, frame)

    def noting_rx(slave, can_id, flag):
        got = can.rx(slave, can_id, flag)
        if returns is not None:
            returns.append((time.monotonic(), got[0] != 0))
        return got

    main_mod.set_can_tx_callback(counting_tx)
    main_mod.set_can_rx_callback(noting_rx)
    return hand, sent


def read() -> dict:
    import main_mod

    bus(0.0)

    async def reads():
        ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd)
        took = []
        for _ in range(300):
            start = time.perf_counter()
            assert await ctx.tavi3_get_global_protect_current(0x7F) == OWN
            took.append(time.perf_counter() - start)
        return statistics.median(took)

    return {"read": asyncio.run(reads())}


def scan() -> dict:
    import main_mod

    bus(0.0, bound=0.02)
    main_mod.tavi3_set_skip_device_info_query(True)

    async def scanned():
        ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd)
        start = time.perf_counter()
        found = await main_mod.scan_canfd_devices(ctx)
        return time.perf_counter() - start, found

    took, found = asyncio.run(scanned())
    return {"scan": took, "found": found == 0x7F}


def after_abandon(late: float = 0.04) -> dict:
    import main_mod

    hand, sent = bus(late, bound=0.01)

    async def reads():
        ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd)
        try:
            await ctx.tavi3_get_global_protect_current(0x7F)
        except RuntimeError:
            pass
        hand.delay = 0.001
        try:
            return await ctx.tavi3_get_global_protect_current(0x7F)
        except RuntimeError:
            return None

    value = asyncio.run(reads())
    return {"gap": sent[1] - sent[0], "own": value == OWN}


def after_broadcast(bound: float) -> dict:
    import main_mod

    hand, sent = bus(0.002, bound=bound)

    async def reads():
        ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd)
        try:
            await ctx.tavi3_get_slave_id(0)
        except RuntimeError:
            pass
        returned = time.monotonic()
        value = await ctx.tavi3_get_global_protect_current(0x7F)
        return returned, value

    returned, value = asyncio.run(reads())
    needed = max(returned, sent[0] + 0.1) + 0.1 - returned
    return {"gap": sent[1] - returned, "needed": needed, "own": value == OWN}


def after_stop(bound: float) -> dict:
    import main_mod

    returns: list[tuple[float, bool]] = []
    hand, sent = bus(0.3, bound=bound, returns=returns)

    async def reads():
        ctx = main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd)
        try:
            await asyncio.wait_for(ctx.tavi3_get_global_protect_current(0x7F), 0.05)
        except (RuntimeError, asyncio.TimeoutError):
            pass
        hand.delay = 0.001
        return await ctx.tavi3_get_global_protect_current(0x7F)

    value = asyncio.run(reads())
    ended, answered = returns[0]
    needed = ended if answered else max(ended, sent[0] + 0.1) + 0.1
    return {"gap": sent[1] - sent[0], "needed": needed - sent[0], "own": value == OWN}


CASES = {"read": read, "scan": scan, "after abandon": after_abandon,
         "after silence": lambda: after_abandon(late=10.0)}
for _bound in (0.1, 0.3, 1.0):
    CASES[f"after broadcast {_bound * 1000:.0f} ms"] = lambda b=_bound: after_broadcast(b)
    CASES[f"after stop {_bound * 1000:.0f} ms"] = lambda b=_bound: after_stop(b)


def report(d: str, case: str, results: list[dict]) -> None:
    if case == "read":
        us = [r["read"] * 1e6 for r in results]
        print(f"{d} read over the host's CAN callables: median {statistics.median(us):.1f} us "
              f"(runs' medians {min(us):.1f}..{max(us):.1f})")
    elif case == "scan":
        ms = [r["scan"] * 1000 for r in results]
        found = sum(r["found"] for r in results)
        print(f"{d} scan_canfd_devices: median {statistics.median(ms):.1f} ms "
              f"({min(ms):.1f}..{max(ms):.1f}), found 0x7F in {found}/{len(results)}")
    elif "needed" in results[0]:
        gap = [r["gap"] * 1000 for r in results]
        needed = [r["needed"] * 1000 for r in results]
        own = sum(r["own"] for r in results)
        print(f"{d} {case}: the next read went out after {statistics.median(gap):.0f} ms "
              f"(median; {min(gap):.0f}..{max(gap):.0f}), the premise needing "
              f"{statistics.median(needed):.0f} ms; its own value in {own}/{len(results)}")
    else:
        gap = [r["gap"] * 1000 for r in results]
        own = sum(r["own"] for r in results)
        print(f"{d} {case}: the next read went out {statistics.median(gap):.0f} ms "
              f"(median; {min(gap):.0f}..{max(gap):.0f}) after it, the premise needing up to "
              f"200 ms; its own value in {own}/{len(results)}")


if __name__ == "__main__":
    case_rounds.main(__file__, CASES, report, timeout=120)
