"""A CAN FD bus behind the host's CAN callables with hands on it that answer late.

Each hand answers every request to its id, and to the broadcast id, under its own slave byte
after a delay of its own, from a register bank of its own. The receive callable works as the
adapters' receive loop does: it takes the first frame whose slave and master bytes are the
request's, drops the others it reads, and gives up at its own bound, emptying the bus then or not.
Sends and receives may come from several threads at once.
"""

from __future__ import annotations

import random
import threading
import time
from dataclasses import dataclass, field

from simulated_hand import rtu_codec as rtu


@dataclass
class TimedHand:
    slave: int
    # Seconds after the request: a fixed delay, or a range drawn from; a request to the broadcast
    # id may be answered after another.
    delay: float | tuple[float, float]
    holding: dict[int, int] = field(default_factory=dict)
    broadcast_delay: float | tuple[float, float] | None = None

    def after(self, rng: random.Random, broadcast: bool) -> float:
        delay = self.broadcast_delay if broadcast and self.broadcast_delay is not None else self.delay
        if isinstance(delay, tuple):
            return rng.uniform(*delay)
        return delay


class TimedCanBus:
    def __init__(self, hands: list[TimedHand], bound: float = 0.1, empties: bool = False,
                 seed: int = 0) -> None:
        self.hands = {hand.slave: hand for hand in hands}
        self.bound = bound
        self.empties = empties
        self._rng = random.Random(seed)
        self._cond = threading.Condition()
        self._in_flight: list[tuple[float, int, bytes]] = []  # (arrival, can id, data)
        self._arrived: list[tuple[int, bytes]] = []

    def install(self, module) -> None:
        module.set_can_tx_callback(self.tx)
        module.set_can_rx_callback(self.rx)

    def tx(self, slave, can_id, frame):
        request = rtu.decode_request(bytes(frame[: can_id & 0xFF]))
        master = (can_id >> 8) & 0xFF
        now = time.monotonic()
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
                self._in_flight.append((now + hand.after(self._rng, request.slave == 0),
                                        rtu.can_id(hand.slave, master, len(reply)), padded))
            self._cond.notify_all()

    def _take(self, until: float) -> tuple[int, bytes] | None:
        with self._cond:
            while True:
                now = time.monotonic()
                due = sorted(f for f in self._in_flight if f[0] <= now)
                self._in_flight = [f for f in self._in_flight if f[0] > now]
                self._arrived.extend((can_id, data) for _, can_id, data in due)
                if self._arrived:
                    return self._arrived.pop(0)
                if now >= until:
                    return None
                wake = min([until] + [f[0] for f in self._in_flight])
                self._cond.wait(max(0.0, wake - now))

    def rx(self, slave, expected_can_id, flag):
        until = time.monotonic() + self.bound
        while True:
            got = self._take(until)
            if got is None:
                if self.empties:
                    with self._cond:
                        self._arrived.clear()
                return (0, b"")
            if (got[0] & 0x00FFFF00) == (expected_can_id & 0x00FFFF00):
                return got
