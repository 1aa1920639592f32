"""Over the host's CAN callables, on random schedules, every value a call returns is its hand's
answer to that very request, and no request waits longer than the replies still owed need plus
one call of the host's receive.

Each schedule (from its seed) has three tasks on the loop and a thread with a loop of its own
make reads of 1 to 21 registers, writes, scans and broadcasts through two contexts of master ids
of their own, some stopped by wait_for, by Task.cancel from the loop or from a Python thread.
Hands 0x7E and 0x7F answer each request at once, late (after the host's receive gave up, within
the premise) or not at all; the receive gives up at a bound of 10 ms upward, and drops the frames
of other identifiers it reads, or keeps them for later calls, handing them back oldest or newest
first. Every read's answer carries its request's serial in each word, so a returned value names
the request it answers. A request sent late is the kit's fault unless the machine held the threads
that carried it, or a garbage collection that kept the interpreter from them, as long (the judge
of the run tells, tests/support/fake_schedule.py; it makes such a run again). The seeds are fixed
here; KX_HOST_CAN_SEEDS="FIRST:COUNT" runs others (scripts/host_can_schedules.sh)."""

from __future__ import annotations

import asyncio
import os
import random
import threading
import time
from dataclasses import dataclass, field

import pytest

import main_mod
from main_mod import ZelkoProtocolType
from simulated_hand import moments
from tests.support.timed_can_bus import TimedCanBus, TimedHand

RULE = "a request takes only the answer to itself"
WAIT_RULE = "a request waits no longer than the replies still owed need, plus one receive"
HANDS = (0x7E, 0x7F)
SILENT = 0x7D
# A reply owed is waited for until an attempt time after its request's bound, which is an
# attempt time after its send at the least.
ATTEMPT = 0.1
# The room a judged wait leaves for the kit's own steps and the threads' wake-ups.
SLACK = 0.03

# (name, function, first register, count, the words a returned value carries)
READS = {
    "tavi3_get_global_protect_current": (3, 200, 1, lambda v: [int(v)]),
    "tavi3_get_max_continuous_current": (3, 116, 1, lambda v: [int(v)]),
    "tavi3_get_system_voltage": (4, 1802, 1, lambda v: [v]),
    "tavi3_get_motor_online_status": (4, 3020, 2, lambda v: [v & 0xFFFF, v >> 16]),
    "tavi3_get_all_joint_protect_currents": (3, 201, 21, lambda v: [int(x) for x in v]),
    "tavi3_get_zero_position": (3, 60, 21, lambda v: [round(x * 100) for x in v]),
}
# (keeps other identifiers' frames, hands them back newest first, empties the bus when it gives
# up), and the receive's bounds
HOSTS = {"keeping": (True, False, False), "keeping, newest first": (True, True, False),
         "dropping": (False, False, False), "dropping, emptying": (False, False, True)}
BOUNDS = (0.01, 0.02, 0.05)


def seeds() -> list[int]:
    """The suite's: every kind of host, and four schedules on which a look that lets go the marks
    of identifiers it did not see has a read take a reply owed to an earlier request."""
    chosen = os.environ.get("KX_HOST_CAN_SEEDS")
    if not chosen:
        return [3, 4, 8, 23, 6, 19]
    first, count = (int(part) for part in chosen.split(":"))
    return list(range(first, first + count))


def masters(seed: int) -> tuple[int, int]:
    """Master ids of the schedule's own, which no earlier schedule in the last minutes had, nor
    another test: the kit keeps what replies a master's requests are still owed across tests."""
    first = 3 + 2 * (seed % 120)
    return first, first + 1


@dataclass
class Op:
    name: str
    ctx: int  # index into the schedule's masters
    hand: int
    stop: str  # "", "wait_for", "cancel", "thread cancel"
    after: float  # seconds before a stop
    pause: float  # seconds before the next op
    began: float = 0.0
    ended: float = 0.0
    outcome: object = None


@dataclass
class Schedule:
    seed: int
    bound: float
    host: str
    masters: tuple[int, int]
    actors: list[list[Op]] = field(default_factory=list)

    def __str__(self) -> str:
        return f"seed {self.seed} (host bound {self.bound * 1000:.0f} ms, {self.host})"


def hand_delay(bound: float, rng: random.Random) -> float | None:
    """At once, late (after the receive gave up, within the premise) or never."""
    luck = rng.random()
    if luck < 0.5:
        return rng.uniform(0.0005, 0.006)
    if luck < 0.85:
        return rng.uniform(bound + 0.005, ATTEMPT + 0.08)
    return None


def draw(seed: int) -> Schedule:
    rng = random.Random(seed)
    # Most hosts keep other identifiers' frames: only there can a reply wait unread for a later
    # request.
    host = rng.choice(["keeping", "keeping, newest first"] * 2 + ["dropping", "dropping, emptying"])
    schedule = Schedule(seed, rng.choice(BOUNDS), host, masters(seed))
    for actor in range(4):
        ops = []
        for _ in range(rng.randint(4, 7)):
            luck = rng.random()
            name = ("scan" if luck < 0.05 else "broadcast" if luck < 0.09 else
                    "write" if luck < 0.25 else rng.choice(list(READS)))
            stops = ["", "", "", "wait_for"] + ([] if actor == 3 else ["cancel", "thread cancel"])
            # A third of the pauses let owed replies' time end before the actor's next call.
            ops.append(Op(name, rng.randrange(2), rng.choice(HANDS), rng.choice(stops),
                          rng.uniform(0.002, 0.15), rng.choice([0.0, 0.0, rng.uniform(0.1, 0.3)])))
        schedule.actors.append(ops)
    return schedule


async def run_op(ctx, op: Op, loop_canceller) -> None:
    if op.name == "scan":
        candidates = [SILENT, *HANDS]
        random.Random(op.after).shuffle(candidates)
        call = main_mod.scan_canfd_devices(ctx, candidates, 60)
    elif op.name == "broadcast":
        call = ctx.tavi3_get_slave_id(0)
    elif op.name == "write":
        call = ctx.tavi3_set_global_protect_current(op.hand, float(int(op.after * 1e4)))
    else:
        call = getattr(ctx, op.name)(op.hand)
    op.began = time.monotonic()
    try:
        if op.stop == "wait_for":
            op.outcome = ("value", await asyncio.wait_for(call, op.after))
        elif op.stop:
            task = asyncio.ensure_future(call)
            loop_canceller(task, op)
            op.outcome = ("value", await task)
        else:
            op.outcome = ("value", await call)
    except (asyncio.CancelledError, asyncio.TimeoutError, RuntimeError) as error:
        op.outcome = ("error", error)
    op.ended = time.monotonic()


async def run_actor(contexts, ops: list[Op], loop_canceller) -> None:
    for op in ops:
        await run_op(contexts[op.ctx], op, loop_canceller)
        await asyncio.sleep(op.pause)


async def run(schedule: Schedule, contexts) -> None:
    loop = asyncio.get_running_loop()
    stoppers: list[threading.Timer] = []

    def canceller(task: asyncio.Future, op: Op) -> None:
        if op.stop == "cancel":
            loop.call_later(op.after, task.cancel)
        else:  # from a Python thread
            timer = threading.Timer(op.after, loop.call_soon_threadsafe, (task.cancel,))
            stoppers.append(timer)
            timer.start()

    def no_canceller(task, op) -> None:
        raise AssertionError("the thread's ops are stopped by wait_for only")

    failures: list[BaseException] = []

    def in_thread() -> None:
        try:
            asyncio.run(run_actor(contexts, schedule.actors[3], no_canceller))
        except BaseException as error:  # noqa: BLE001 - raised below
            failures.append(error)

    thread = threading.Thread(target=in_thread)
    thread.start()
    try:
        await asyncio.gather(*(run_actor(contexts, ops, canceller) for ops in schedule.actors[:3]))
    finally:
        await asyncio.to_thread(thread.join)
        for timer in stoppers:
            timer.cancel()
    if failures:
        raise failures[0]


def judge(schedule: Schedule, bus: TimedCanBus) -> list[str]:
    """What broke the rules on the schedule."""
    sent = {s.serial: s for s in bus.sent}
    handed = {r.serial for r in bus.receives if r.serial}
    claimed: set[int] = set()
    wrong: list[str] = []

    def released(request) -> float:
        """When a request's replies can no longer come: an attempt time after the later of an
        attempt time after its send returned (before then the kit cannot know it went out) and
        its exchange's end, the first receive of its identifier after it that handed back nothing
        or its own answer."""
        key = (request.slave << 16) | (request.master << 8)
        ends = [r.returned for r in bus.receives if r.key == key and r.began >= request.at
                and r.serial in (None, request.serial)]
        return max(request.returned + ATTEMPT, min(ends, default=request.at)) + ATTEMPT

    for op in (op for ops in schedule.actors for op in ops):
        kind, value = op.outcome
        master = schedule.masters[op.ctx]
        said = f"{op.name}({op.hand:#x}) of master {master}, stop {op.stop or 'none'}"
        if kind != "value":
            continue
        if op.name == "broadcast":
            wrong.append(f"{RULE}: {said} returned {value!r}; no hand answers it under id 0")
            continue
        if op.name == "write":
            if value != ():
                wrong.append(f"{said} returned {value!r}")
            continue
        if op.name == "scan":
            answered = [s for s in sent.values() if s.serial in handed and s.slave == value
                        and s.master == master and op.began <= s.at <= op.ended
                        and (s.function, s.address) == (3, 108)]
            if value is not None and (value == SILENT or not answered):
                wrong.append(f"{RULE}: {said} found {value!r}, which answered none of its reads")
            continue
        function, address, count, words_of = READS[op.name]
        words = words_of(value)
        serial = words[0]
        request = sent.get(serial)
        if len(set(words)) != 1 or request is None:
            wrong.append(f"{RULE}: {said} returned {value!r}, no request's answer")
            continue
        shape = (request.slave, request.master, request.function, request.address, request.count)
        if shape != (op.hand, master, function, address, count) or serial in claimed \
                or not op.began <= request.at <= op.ended:
            wrong.append(f"{RULE}: {said}, made at {op.began:.3f}-{op.ended:.3f}, returned the "
                         f"answer to request {serial} {shape} sent at {request.at:.3f}"
                         + (", already returned by another call" if serial in claimed else ""))
            continue
        claimed.add(serial)
        # The requests before it whose replies it could take, and the other calls of its
        # context, which makes one call at a time: their receives of other identifiers.
        owed = [released(s) for s in bus.sent
                if s.at < request.at and s.master == master and s.slave in (0, op.hand)]
        key = (op.hand << 16) | (master << 8)
        others = [r.returned for r in bus.receives if r.returned <= request.at
                  and (r.key >> 8) & 0xFF == master and r.key != key]
        needed = max([op.began, *owed, *others])
        excess = request.at - needed - schedule.bound - SLACK
        if excess > 0:
            # The machine may have held the threads that carried it, or the interpreter they
            # waited for: the judge of the run tells from its waits whether the kit is to blame.
            carriers = {request.thread} | {
                r.thread for r in bus.receives
                if r.began < request.at and r.returned > needed and (r.key >> 8) & 0xFF == master}
            moments.send_late(said, needed, request.at, excess, carriers)
            wrong.append(f"{WAIT_RULE}: {said} went out at {request.at:.3f}, "
                         f"{(request.at - needed) * 1000:.0f} ms after the owed replies let it "
                         f"(at {needed:.3f}; the host's bound is {schedule.bound * 1000:.0f} ms)")
    return wrong


@pytest.mark.bound(60, rule="no call over the host's CAN callables hangs")
@pytest.mark.parametrize("seed", seeds())
async def test_every_value_is_the_answer_to_its_own_request_on_random_schedules(seed):
    schedule = draw(seed)
    keeps, newest_first, empties = HOSTS[schedule.host]
    rng = random.Random(seed)
    bus = TimedCanBus([TimedHand(hand, 0.0, draw=lambda r: hand_delay(schedule.bound, r))
                       for hand in HANDS], schedule.bound, empties, seed=rng.randrange(1 << 30),
                      keeps=keeps, newest_first=newest_first, coded=True)
    bus.install(main_mod)
    contexts = [main_mod.init_device_handler(ZelkoProtocolType.CanFd, master)
                for master in schedule.masters]
    await run(schedule, contexts)
    wrong = judge(schedule, bus)
    assert not wrong, f"{schedule}: " + "; ".join(wrong)
