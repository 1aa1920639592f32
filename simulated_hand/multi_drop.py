"""Several fake hands on one serial line: each answers its own slave id, and those that answer the
broadcast id answer it as themselves, each after its own time. For `FakeRtuPty`, which puts every
reply on the one line."""

from __future__ import annotations

import time

from . import rtu_codec as rtu
from .fake_hand import KINDS, FakeHand, Request


class MultiDropHands(FakeHand):
    """The hands at the ids of `broadcast_times` (id: seconds after a request to the broadcast id
    that the hand answers it, None for a hand that does not) keep this fake's register banks by
    slave id; each answers a request to its own id `read_time` seconds after it."""

    def __init__(self, broadcast_times: dict[int, float | None], read_time: float = 0.005) -> None:
        super().__init__()
        self.broadcast_times = dict(broadcast_times)
        self.read_time = read_time

    def serve_line(self, frame: bytes) -> list[tuple[bytes, int, float]]:
        """The replies to one request: (bytes, the hand's id, seconds after the request)."""
        decoded = rtu.decode_request(frame)
        req = Request(time.monotonic(), "rtu", KINDS[decoded.function], decoded.slave,
                      decoded.address, decoded.count, list(decoded.values), frame=bytes(frame))
        self.record(req)
        if decoded.slave == 0:
            answering = [(hand, after) for hand, after in self.broadcast_times.items()
                         if after is not None]
        elif decoded.slave in self.broadcast_times:
            answering = [(decoded.slave, self.read_time)]
        else:
            answering = []
        replies = []
        for hand, after in answering:
            as_hand = rtu.RtuRequest(hand, decoded.function, decoded.address, decoded.count,
                                     list(decoded.values))
            own = Request(req.at, "rtu", req.kind, hand, req.address, req.count, req.values)
            replies.append((rtu.reply_for(as_hand, self.execute(own, None)), hand, after))
        return replies
