"""A hand found by a scan answers its user with its own values, however late it answered the
scan's presence probes.

The hand sits at 0x7E and answers every presence probe (the broadcast one too, as itself) late,
past the probe's 100 ms attempt; every other read after a few milliseconds. It answers at every
speed, or at its own only (1 Mbit/s), on a line whose speed is not physical (a pseudo-terminal
carries a reply whole at any speed) or is (a reply sent while the kit's end stands at another
speed reaches it as noise). A scan of the port, broadcast on or off, with the identity read or
without it, is followed at once by the user's connect: `init_from_detected` when the scan found
the hand, else `modbus_open` at a speed the hand answers at. The scan's record and the connect's
first reads (reads of one holding register, the probe's shape, and one of ten input registers)
must give the hand's own values: a probe's late reply answers no read after the scan.

A scan's probe that goes out within the quiet time of an earlier probe's mark may take that
probe's late reply as its own (a true answer: the hand is there) while its own reply is still on
its way; the line holds back every request that reply could pass for until it can no longer
come (serial/late_replies.hpp)."""

from __future__ import annotations

import asyncio
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest

import main_mod
from main_mod import Baudrate, TouchVendor
from simulated_hand import rtu_codec as rtu
from simulated_hand.fake_hand import FakeHand, Fault
from simulated_hand.identity_hand import SLAVE_ID, Identity, identity_hand
from simulated_hand.pty_server import FakeRtuPty, line_speed
from tests.support.fixtures import skip_identity  # noqa: F401  (a fixture)
from tests.support.pty_line import OWN_ANSWER, failure_names

HAND = 0x7E
# Matrix sensors: a vendor word (2) that no probe's reply (0x7E) and no other read gives.
IDENT = Identity(serial_number="KXUTR0000055", vendor_word=2)
OWN_SPEED = 1_000_000
RATES = {1_000_000: Baudrate.Baud1Mbps, 2_000_000: Baudrate.Baud2Mbps,
         3_000_000: Baudrate.Baud3Mbps, 5_000_000: Baudrate.Baud5Mbps}
# How long after its request the hand answers any read that is not a presence probe.
READ_TIME = 0.01


@dataclass
class Reply:
    """A reply the hand put on the line: to what, with which words, and when."""

    request: str
    kind: str
    count: int
    words: list[int]
    at: float  # time.monotonic() of the request, plus the time the hand took


class LateProbesHand(FakeHand):
    """The hand at HAND: while `probing`, answers each presence probe `lateness(slave)` seconds
    after it (`slave`: the id the probe asked, 0 for the broadcast one, which it answers as
    itself); every other read after READ_TIME. With `speed`, it hears only requests that come at
    that speed. Records every reply it sends in `sent`."""

    def __init__(self, lateness: Callable[[int], float], speed: int | None) -> None:
        super().__init__()
        identity_hand(HAND, IDENT, self)
        self.present = {HAND}
        self.lateness = lateness
        self.speed = speed
        self.server: FakeRtuPty | None = None
        self.sent: list[Reply] = []
        self.probing = True
        # A probe waits for no READ_TIME: its lateness is all the time it takes.
        self.script(kind="read_holding", address=SLAVE_ID, times=None)
        self.script(delay=READ_TIME, times=None)

    def stop_probing(self) -> None:
        """The scan is over: the reads that follow are the user's, all answered after READ_TIME
        (a presence probe's late reply may still be on its way)."""
        self.probing = False
        self.clear_script()
        self.script(delay=READ_TIME, times=None)

    def serve_frame(self, frame: bytes, transport: str, can_id: int | None = None):
        at_speed = line_speed(self.server._slave)
        if self.speed is not None and at_speed != self.speed:
            return None, None  # a request at another speed is noise to the hand
        request = rtu.decode_request(frame)
        probe = self.probing and (request.function, request.address) == (rtu.READ_HOLDING,
                                                                          SLAVE_ID)
        if request.slave == 0:
            frame = rtu.with_crc(bytes([HAND]) + frame[1:-2])
        if not probe:
            reply, fault = super().serve_frame(frame, transport, can_id)
            name = f"a read of {request.count} register(s) at {request.address}"
        else:
            late = self.lateness(request.slave)
            reply, _ = super().serve_frame(frame, transport, can_id)
            fault = Fault(late=late)
            name = (f"the presence probe of 0x{request.slave:02X} at {at_speed // 1_000_000} "
                    f"Mbit/s, answered {late * 1000:.0f} ms late")
        if reply is not None:
            asked = self.requests[-1]
            took = (fault.late or fault.delay) if fault is not None else 0.0
            self.sent.append(Reply(name, asked.kind, asked.count, self.execute(asked, None),
                                   asked.at + took))
        return reply, fault


def vendor_of(words: list[int]) -> TouchVendor:
    return {1: TouchVendor.Pressure, 2: TouchVendor.Matrix}.get(words[0] & 0xFF,
                                                                 TouchVendor.Unknown)


def text_of(words: list[int]) -> str:
    raw = b"".join(w.to_bytes(2, "big") for w in words)
    return raw.split(b"\0", 1)[0].decode("latin-1")


@dataclass
class FirstRead:
    """One of the connect's first reads: its method, the shape of its request, the value it
    gives from the words of a reply, and the hand's own value."""

    method: str
    kind: str
    count: int
    value_of: Callable[[list[int]], object]
    expected: object = field(init=False)

    def __post_init__(self) -> None:
        own = {"tavi3_get_touch_vendor": [IDENT.vendor_word], "tavi3_get_slave_id": [HAND],
               "tavi3_get_device_sn": FakeHand.text_words(IDENT.serial_number)}[self.method]
        self.expected = self.value_of(own)


FIRST_READS = [
    FirstRead("tavi3_get_touch_vendor", "read_holding", 1, vendor_of),
    FirstRead("tavi3_get_slave_id", "read_holding", 1, lambda words: words[0]),
    FirstRead("tavi3_get_touch_vendor", "read_holding", 1, vendor_of),
    FirstRead("tavi3_get_device_sn", "read_input", 10, text_of),
]


def what_was_taken(read: FirstRead, got: object, hand: LateProbesHand,
                   during: tuple[float, float] | None = None) -> str:
    """The replies the hand sent (`during` the read, when given) whose words give what the read
    returned."""
    takers = [r.request for r in hand.sent
              if (r.kind, r.count) == (read.kind, read.count) and read.value_of(r.words) == got
              and (during is None or during[0] <= r.at <= during[1])]
    return f"the reply to {' or '.join(dict.fromkeys(takers))}" if takers else "no reply it knows"


@dataclass
class Line:
    physical: bool  # whether the line's speed is physical, as the fake plays it
    hand_speed: int | None  # the one speed the hand answers at; none: every speed


LINES = {
    "a pseudo-terminal, the hand at every speed": Line(False, None),
    "a pseudo-terminal, the hand at 1 Mbit/s only": Line(False, OWN_SPEED),
    "a wire, the hand at every speed": Line(True, None),
    "a wire, the hand at 1 Mbit/s only": Line(True, OWN_SPEED),
}
# How late the hand answers the presence probe of an id (0: the broadcast id): past the probe's
# 100 ms attempt, and within its attempt and a quiet time, the longest a given-up request's mark
# holds back a later request (the line's premise), with room for the fake's timers on a loaded
# machine.
LATENESS: dict[str, Callable[[int], float]] = {
    "probes answered 105 ms late": lambda slave: 0.105,
    "probes answered 150 ms late": lambda slave: 0.150,
    "probes answered 180 ms late": lambda slave: 0.180,
    # The reply to the probe of its own id comes in the middle of the first read that follows
    # the quiet time of the broadcast's reply, taken as that probe's answer.
    "the broadcast answered 150 ms late, its own id 155 ms": (
        lambda slave: 0.150 if slave == 0 else 0.155),
}


def scan_and_connect(line: Line, lateness: Callable[[int], float], broadcast: bool):
    """The scan, then at once the connect and its first reads: (the hand, what the scan found,
    the values the reads gave, each with the moments it began and ended). A read that failed
    fails the case."""
    hand = LateProbesHand(lateness, line.hand_speed)
    with FakeRtuPty(hand, line.physical) as server:
        hand.server = server

        async def scan_and_read():
            found = await main_mod.tavi3_auto_detect(
                port=server.port, protocol=main_mod.ZelkoProtocolType.Modbus,
                broadcast=broadcast)
            hand.stop_probing()
            if found:
                ctx = await main_mod.init_from_detected(found[0])
            else:
                ctx = await main_mod.modbus_open(server.port, RATES[line.hand_speed or OWN_SPEED])
            got = []
            try:
                for read in FIRST_READS:
                    start = time.monotonic()
                    value = await getattr(ctx, read.method)(HAND)
                    got.append((value, (start, time.monotonic())))
            except RuntimeError as error:
                got.append(error)
            finally:
                await ctx.close()
            return found, got
        found, got = asyncio.run(scan_and_read())
    if got and isinstance(got[-1], RuntimeError):
        raise got[-1]
    return hand, found, got


@pytest.mark.parametrize("identity", ["identity read", "identity skipped"])
@pytest.mark.parametrize("broadcast", [True, False], ids=["broadcast on", "broadcast off"])
@pytest.mark.parametrize("lateness", LATENESS)
@pytest.mark.parametrize("line", LINES)
def test_the_connect_after_a_scan_reads_the_hands_own_values(line, lateness, broadcast, identity,
                                                             request):
    if identity == "identity skipped":
        request.getfixturevalue("skip_identity")
    with failure_names():
        hand, found, got = scan_and_connect(LINES[line], LATENESS[lateness], broadcast)

    for device in found:
        # The scan reports a hand only where it answers.
        assert device.slave_id == HAND, f"a scan found a hand at 0x{device.slave_id:02X}"
        if LINES[line].hand_speed is not None:
            assert device.baudrate == RATES[LINES[line].hand_speed], (
                f"a scan found the hand at {device.baudrate}, where it does not answer")
        if identity == "identity read":
            record = (device.serial_number, device.firmware_version, device.hardware_version,
                      device.touch_vendor)
            assert record == (IDENT.serial_number, IDENT.firmware_version,
                              IDENT.hardware_version, TouchVendor.Matrix), (
                f"{OWN_ANSWER}: the scan's identity read gave serial number, versions and touch "
                f"vendor {record}; its touch vendor read took "
                f"{what_was_taken(FIRST_READS[0], device.touch_vendor, hand)}")
    wrong = [f"{read.method}({HAND:#x}) gave {value!r}, the hand holds {read.expected!r}: it "
             f"took {what_was_taken(read, value, hand, during)}"
             for read, (value, during) in zip(FIRST_READS, got) if value != read.expected]
    assert not wrong, f"{OWN_ANSWER}: after the scan, " + "; ".join(wrong)
