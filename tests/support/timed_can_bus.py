"""A CAN FD bus behind the host's CAN callables with hands on it that answer late.

Each hand answers every request to its id, and to the broadcast id, under its own slave byte
after a delay of its own (or of the register asked), from a register bank of its own. The receive
callable takes the first frame whose slave and master bytes are the request's and gives up at its
own bound; the frames of other identifiers it reads meanwhile it drops, as a receive loop that
keeps nothing does (emptying the bus when it gives up, or not), or keeps for the later calls that
expect them, as the adapters' receive hooks do, handing them back oldest or newest first.
A hand may leave a request unanswered. A coded bus answers each read with words that name the
request (its serial, in every word) and notes every request, and every receive with what it
handed back, so that a test can tell which request a returned value answers and when it went out,
and the thread of each call, whose waits for a processor the judge of the run knows.
Sends and receives may come from several threads at once.

The bus notes its moments for the judge of every test (simulated_hand/moments.py): each request,
each answer's time and when a receive took it, and each receive that gave up at its bound.
"""

from __future__ import annotations

import random
import threading
import time
from dataclasses import dataclass, field
from typing import Callable

from simulated_hand import moments
from simulated_hand import rtu_codec as rtu
from simulated_hand.fake_hand import KINDS


@dataclass
class TimedHand:
    slave: int
    # Seconds after the request: a fixed delay, or a range drawn from; a request to the broadcast
    # id may be answered after another.
    delay: float | tuple[float, float]
    holding: dict[int, int] = field(default_factory=dict)
    broadcast_delay: float | tuple[float, float] | None = None
    # The delay of the answers to requests at these registers, in place of `delay`.
    slow: dict[int, float] = field(default_factory=dict)
    # Draws each answer's delay, or None for a request left unanswered, in place of the above.
    draw: Callable[[random.Random], float | None] | None = None

    def after(self, rng: random.Random, broadcast: bool, address: int) -> float | None:
        if self.draw is not None:
            return self.draw(rng)
        delay = self.broadcast_delay if broadcast and self.broadcast_delay is not None else self.delay
        delay = self.slow.get(address, delay)
        if isinstance(delay, tuple):
            return rng.uniform(*delay)
        return delay


@dataclass
class _Frame:
    arrival: float
    can_id: int
    data: bytes
    noted: moments.Reply | None
    serial: int = 0


@dataclass
class Sent:
    """A request as it reached the bus, numbered from 1."""

    serial: int
    at: float
    slave: int
    master: int
    function: int
    address: int
    count: int
    # The native id of the thread that handed it to the bus.
    thread: int = 0
    # When the send callable returned: before then its caller cannot know the request went out.
    returned: float = 0.0


@dataclass
class Receive:
    """One call of the receive callable: when it began and returned, the identifier asked, and
    the serial of the request whose answer it handed back (None: none; 0: not a coded read's)."""

    began: float
    returned: float
    key: int
    serial: int | None
    # The native id of the thread that called it.
    thread: int = 0


class TimedCanBus:
    def __init__(self, hands: list[TimedHand], bound: float = 0.1, empties: bool = False,
                 seed: int = 0, keeps: bool = False, newest_first: bool = False,
                 coded: bool = False) -> None:
        self.hands = {hand.slave: hand for hand in hands}
        self.bound = bound
        self.empties = empties
        self.keeps = keeps
        self.newest_first = newest_first
        self.coded = coded
        self.sent: list[Sent] = []
        self.receives: list[Receive] = []
        self._rng = random.Random(seed)
        self._cond = threading.Condition()
        self._in_flight: list[_Frame] = []
        self._arrived: list[_Frame] = []
        moments.fake_made()

    def install(self, module) -> None:
        module.set_can_tx_callback(self.tx)
        module.set_can_rx_callback(self.rx)

    def tx(self, slave, can_id, frame):
        request = rtu.decode_request(bytes(frame[: can_id & 0xFF]))
        master = (can_id >> 8) & 0xFF
        now = time.monotonic()
        asked = f"{KINDS[request.function]} of slave {request.slave} at {request.address}"
        moments.request_came(now, f"CAN FD {asked}")
        sent = None
        with self._cond:
            serial = len(self.sent) + 1
            if self.coded:
                sent = Sent(serial, now, request.slave, master, request.function, request.address,
                            request.count, threading.get_native_id())
                self.sent.append(sent)
            for hand in self.hands.values():
                if request.slave not in (0, hand.slave):
                    continue
                after = hand.after(self._rng, request.slave == 0, request.address)
                if after is None:
                    continue
                if request.function in (rtu.READ_HOLDING, rtu.READ_INPUT):
                    words = ([serial] * request.count if self.coded else
                             [hand.holding.get(request.address + i, 0)
                              for i in range(request.count)])
                    reply = rtu.read_reply(hand.slave, request.function, words)
                else:
                    for i, value in enumerate(request.values):
                        hand.holding[request.address + i] = value
                    reply = rtu.write_reply(rtu.RtuRequest(hand.slave, request.function,
                                                           request.address, request.count,
                                                           list(request.values)))
                padded = reply.ljust(rtu.can_fd_padded_length(len(reply)), b"\0")
                arrival = now + after
                # On the bus at its time, whether a receive takes it then, later or never.
                noted = moments.reply_due(f"slave {hand.slave}'s answer to the {asked}", arrival)
                moments.reply_left(noted, arrival)
                self._in_flight.append(_Frame(arrival, rtu.can_id(hand.slave, master, len(reply)),
                                              padded, noted,
                                              serial if self.coded and request.slave else 0))
            self._cond.notify_all()
        if sent is not None:
            sent.returned = time.monotonic()

    def _take(self, since: float, until: float, key: int | None = None) -> _Frame | None:
        """The first frame that has arrived (under `key`'s slave and master bytes only, when
        given), waiting until `until` for one."""
        with self._cond:
            while True:
                now = time.monotonic()
                due = sorted((f for f in self._in_flight if f.arrival <= now),
                             key=lambda f: f.arrival)
                self._in_flight = [f for f in self._in_flight if f.arrival > now]
                for frame in due:
                    # But a receive that waited for it since before then, and woke late, gave
                    # it late.
                    if frame.noted is not None and frame.arrival >= since:
                        frame.noted.left = now
                self._arrived.extend(due)
                order = range(len(self._arrived))
                for i in reversed(order) if self.newest_first else order:
                    if key is None or (self._arrived[i].can_id & 0x00FFFF00) == key:
                        return self._arrived.pop(i)
                if now >= until:
                    return None
                wake = min([until] + [f.arrival for f in self._in_flight])
                self._cond.wait(max(0.0, wake - now))

    def rx(self, slave, expected_can_id, flag):
        since = time.monotonic()
        until = since + self.bound
        key = expected_can_id & 0x00FFFF00
        while True:
            got = self._take(since, until, key if self.keeps else None)
            if got is None:
                # Each receive gives up on a lane of its own: receives of several threads that
                # give up at once return in either order.
                moments.reply_left(moments.reply_due(
                    f"the receive for id {expected_can_id:#x} giving up at its bound", until,
                    lane=object()))
                if self.empties:
                    with self._cond:
                        self._arrived.clear()
                self._received(since, key, None)
                return (0, b"")
            if (got.can_id & 0x00FFFF00) == key:
                self._received(since, key, got.serial)
                return (got.can_id, got.data)

    def _received(self, began: float, key: int, serial: int | None) -> None:
        if self.coded:
            with self._cond:
                self.receives.append(Receive(began, time.monotonic(), key, serial,
                                             threading.get_native_id()))
