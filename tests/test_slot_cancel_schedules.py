"""Calls that wait for a place in the loop's executor width, cancelled there, never run: seeded
schedules of gathered reads on port-less contexts (some sharing one context's lock), plain,
under `asyncio.wait_for` or cancelled with `Task.cancel`, over a loop whose executor runs 1 to 3
threads. The host read callable is held at a gate the schedule opens, so the schedule knows when
every place is taken by a held read: a call cancelled then, or whose `wait_for` ran out while no
read was let go, must never reach the callable (a robot must never get a command its caller
gave up), and must end once, cancelled; every other call reads once and returns, and no more
reads run at once than the executor's width. The seeds are fixed here; KX_SLOT_CANCEL_SEEDS=
"FIRST:COUNT" runs others (scripts/slot_cancel_schedules.sh runs many)."""

from __future__ import annotations

import json
import os

import pytest

from tests.support.python_process import run_python
from tests.support.rules import CANCELLED_WAITING_CALL_NEVER_RUNS

pytestmark = pytest.mark.bound(120)

SEEDS = [1, 2, 3, 5, 7, 9, 10, 12]


def seeds() -> list[int]:
    chosen = os.environ.get("KX_SLOT_CANCEL_SEEDS")
    if not chosen:
        return SEEDS
    first, count = (int(x) for x in chosen.split(":"))
    return list(range(first, first + count))


# One schedule, drawn from SEED. Prints a JSON verdict: whether the premise held (no step of the
# schedule's own took so long that slots stood still for the kit's stall, which lets a kept body
# past the width), what broke, and the schedule's figures.
SCHEDULE = r"""
import asyncio, concurrent.futures, json, random, sys, threading, time
import main_mod

SEED = int(sys.argv[1])
rng = random.Random(SEED)
WIDTH = rng.choice([1, 2, 3])
CALLS = rng.randint(WIDTH + 3, 14)
SHARED = [main_mod.DeviceContext() for _ in range(2)]
# Slots that stand still this long let a kept body past the width: the schedule moves faster.
STALL = 0.6

mu = threading.Lock()
gates = {}        # call id (its slave id) -> the Event its read waits at
entered = []      # call ids, in the order their reads began
inside = 0
reading = set()   # call ids whose reads have not returned
widest = 0
open_all = False

def read(slave_id, address, count):
    global inside, widest
    with mu:
        entered.append(slave_id)
        reading.add(slave_id)
        inside += 1
        widest = max(widest, inside)
        gate = gates.setdefault(slave_id, threading.Event())
        if open_all:
            gate.set()
    gate.wait(30)
    with mu:
        reading.discard(slave_id)
        inside -= 1
    return [0] * count

main_mod.set_modbus_read_input_callback(read)
main_mod.set_modbus_read_holding_callback(read)

def now_inside():
    with mu:
        return inside

def held_at_gates():
    # Reads that wait at a gate not yet opened: each holds its place for as long as the schedule
    # wants (a read whose gate was opened may be leaving already).
    with mu:
        return sum(1 for i in reading if not gates[i].is_set())

async def awaited(ctx, i):
    return await ctx.tavi3_get_device_sn(i)

async def main():
    global open_all
    loop = asyncio.get_running_loop()
    loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(WIDTH))
    loop_errors = []
    loop.set_exception_handler(lambda l, ctx: loop_errors.append(repr(ctx.get("exception")
                                                                      or ctx.get("message"))))
    tasks, kinds, judged = {}, {}, set()
    releases = 0
    last_move = time.monotonic()
    longest_still = 0.0
    window = {}   # wait_for call id -> releases when it began with every place held
    ended_at = {}  # wait_for call id -> releases when it ended

    def start(i):
        ctx = SHARED[i % 2] if rng.random() < 0.3 else main_mod.DeviceContext()
        if rng.random() < 0.35:
            call = ctx.tavi3_get_device_sn(i)
            kinds[i] = "wait_for"
            if held_at_gates() == WIDTH:
                window[i] = releases
            tasks[i] = asyncio.ensure_future(asyncio.wait_for(call, rng.uniform(0.005, 0.08)))
            # Closes the call's window: how many reads had been let go when it ended.
            tasks[i].add_done_callback(lambda t, i=i: ended_at.setdefault(i, releases))
        elif rng.random() < 0.5:
            kinds[i] = "future"  # the kit's own future, cancelled itself
            tasks[i] = asyncio.ensure_future(ctx.tavi3_get_device_sn(i))
        else:
            kinds[i] = "task"  # a task that makes the call and awaits it, cancelled as
            tasks[i] = asyncio.ensure_future(awaited(ctx, i))  # Task.cancel does

    def release_one():
        nonlocal releases, last_move
        with mu:
            held = [i for i in entered if i in gates and not gates[i].is_set()]
            if held:
                gates[rng.choice(held)].set()
        # With no read held, no place stands still for the schedule's sake.
        releases += bool(held)
        last_move = time.monotonic()

    async def settle():
        # Up to 40 ms for the started reads to take every place.
        until = time.monotonic() + 0.04
        while now_inside() < WIDTH and time.monotonic() < until:
            await asyncio.sleep(0.002)

    next_id = 1
    for _ in range(3 * CALLS):
        longest_still = max(longest_still, time.monotonic() - last_move)
        step = rng.random()
        if step < 0.4 and next_id <= CALLS:
            start(next_id)
            next_id += 1
        elif step < 0.7:
            await settle()
            pending = [i for i, t in tasks.items() if not t.done() and kinds[i] != "wait_for"]
            if pending:
                i = rng.choice(pending)
                with mu:
                    ran = i in entered
                if held_at_gates() == WIDTH and not ran:
                    judged.add(i)
                tasks[i].cancel()
                # The loop turns once (the cancelled future's done callback stops its work)
                # before the schedule lets a read go.
                await asyncio.sleep(0)
        elif step < 0.85:
            release_one()
        else:
            await asyncio.sleep(rng.uniform(0, 0.01))
        if time.monotonic() - last_move > STALL / 2:
            release_one()
    while next_id <= CALLS:
        start(next_id)
        next_id += 1
    await settle()
    longest_still = max(longest_still, time.monotonic() - last_move)
    with mu:
        open_all = True
        for g in gates.values():
            g.set()
    releases += 1
    outcomes = await asyncio.wait_for(asyncio.gather(*tasks.values(), return_exceptions=True), 30)
    # A wait_for that began and ended while every place was held and no read was let go.
    judged |= {i for i in window if ended_at.get(i) == window[i]}
    return tasks, kinds, judged, outcomes, loop_errors, longest_still
"""

SCHEDULE += r"""
tasks, kinds, judged, outcomes, loop_errors, longest_still = asyncio.run(main())
broken = []
ids = list(tasks)
for i, outcome in zip(ids, outcomes):
    ran = entered.count(i)
    cancelled = isinstance(outcome, (asyncio.CancelledError, asyncio.TimeoutError))
    if ran > 1:
        broken.append(f"call {i} read {ran} times")
    if i in judged and cancelled and ran:
        broken.append(f"call {i} ({kinds[i]}) was cancelled while every place was held, and "
                      "its read ran later")
    if i in judged and not cancelled:
        broken.append(f"call {i} ({kinds[i]}) was cancelled while it waited, and ended with "
                      f"{outcome!r}")
    if not cancelled and (isinstance(outcome, BaseException) or ran != 1):
        broken.append(f"call {i} ({kinds[i]}) ended with {outcome!r} after {ran} reads")
if loop_errors:
    broken.append(f"the loop reported {loop_errors[:3]}")
premise = longest_still < STALL
if premise and widest > WIDTH:
    broken.append(f"{widest} reads ran at once on an executor of {WIDTH}")
print(json.dumps({"premise": premise, "broken": broken, "width": WIDTH, "calls": len(ids),
                  "judged": len(judged), "longest_still": round(longest_still, 3)}))
"""


@pytest.mark.parametrize("seed", seeds())
def test_a_call_cancelled_while_it_waits_for_a_place_never_runs(seed):
    # A run whose own steps stood still past the kit's stall says nothing: made again, four at
    # most.
    for _ in range(4):
        result = run_python(f"import sys; sys.argv[1:] = [{seed!r}]\n" + SCHEDULE, timeout=90)
        assert result.returncode == 0, (f"seed {seed}", result.stderr[-3000:])
        verdict = json.loads(result.stdout.strip().splitlines()[-1])
        if verdict["premise"]:
            assert not verdict["broken"], (CANCELLED_WAITING_CALL_NEVER_RUNS, f"seed {seed}",
                                           verdict)
            return
    pytest.fail(f"premise not kept: seed {seed}: the schedule's steps stood still past the "
                f"stall in every run ({verdict})")
