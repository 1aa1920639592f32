"""A CAN FD bus behind the host's CAN callables with hands on it that answer late.

Each hand answers every request to its id, and to the broadcast id, under its own slave byte
after a delay of its own (or of the register asked), from a register bank of its own. The receive
callable takes the first frame whose slave and master bytes are the request's and gives up at its
own bound; the frames of other identifiers it reads meanwhile it drops, as a receive loop that
keeps nothing does (emptying the bus when it gives up, or not), or keeps for the later calls that
expect them, as the adapters' receive hooks do.
Sends and receives may come from several threads at once.

The bus notes its moments for the judge of every test (simulated_hand/moments.py): each request,
each answer's time and when a receive took it, and each receive that gave up at its bound.
"""

from __future__ import annotations

import random
import threading
import time
from dataclasses import dataclass, field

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

    def after(self, rng: random.Random, broadcast: bool, address: int) -> float:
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


class TimedCanBus:
    def __init__(self, hands: list[TimedHand], bound: float = 0.1, empties: bool = False,
                 seed: int = 0, keeps: bool = False) -> None:
        self.hands = {hand.slave: hand for hand in hands}
        self.bound = bound
        self.empties = empties
        self.keeps = keeps
        self._rng = random.Random(seed)
        self._cond = threading.Condition()
        self._in_flight: list[_Frame] = []
        self._arrived: list[tuple[int, bytes]] = []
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
        with self._cond:
            for hand in self.hands.values():
                if request.slave not in (0, hand.slave):
                    continue
                if request.function in (rtu.READ_HOLDING, rtu.READ_INPUT):
                    words = [hand.holding.get(request.address + i, 0) for i in range(request.count)]
                    reply = rtu.read_reply(hand.slave, request.function, words)
                else:
                    for i, value in enumerate(request.values):
                        hand.holding[request.address + i] = value
                    reply = rtu.write_reply(rtu.RtuRequest(hand.slave, request.function,
                                                           request.address, request.count,
                                                           list(request.values)))
                padded = reply.ljust(rtu.can_fd_padded_length(len(reply)), b"\0")
                arrival = now + hand.after(self._rng, request.slave == 0, request.address)
                # On the bus at its time, whether a receive takes it then, later or never.
                noted = moments.reply_due(f"slave {hand.slave}'s answer to the {asked}", arrival)
                moments.reply_left(noted, arrival)
                self._in_flight.append(_Frame(arrival, rtu.can_id(hand.slave, master, len(reply)),
                                              padded, noted))
            self._cond.notify_all()

    def _take(self, since: float, until: float, key: int | None = None) -> tuple[int, bytes] | None:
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
                self._arrived.extend((f.can_id, f.data) for f in due)
                for i, (can_id, _) in enumerate(self._arrived):
                    if key is None or (can_id & 0x00FFFF00) == key:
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
                moments.reply_left(moments.reply_due(
                    f"the receive for id {expected_can_id:#x} giving up at its bound", until))
                if self.empties:
                    with self._cond:
                        self._arrived.clear()
                return (0, b"")
            if (got[0] & 0x00FFFF00) == (expected_can_id & 0x00FFFF00):
                return got
