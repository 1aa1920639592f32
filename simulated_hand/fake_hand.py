"""A fake Tavi3 hand for tests without hardware.

It holds holding and input register banks per slave id, records every request with a time
stamp, and can be scripted: register values, delays, failures, short replies, bad CRC, exception
replies, silence, late replies, and gates that hold a call until the test releases it.

The same fake answers on every road the kit can take: the host Modbus callables
(`HostModbusRouter`), the host CAN callables with its own RTU codec (`HostCanRouter`), and a
serial line (`simulated_hand/pty_server.py`).
"""

from __future__ import annotations

import threading
import time
from collections import defaultdict, deque
from dataclasses import dataclass, field

from . import moments
from . import rtu_codec as rtu
from .rtu_codec import RtuRequest

KINDS = {
    rtu.READ_HOLDING: "read_holding",
    rtu.READ_INPUT: "read_input",
    rtu.WRITE_SINGLE: "write_single",
    rtu.WRITE_MULTIPLE: "write",
}


@dataclass
class Request:
    """One request as the fake saw it."""

    at: float  # time.monotonic()
    transport: str  # "host_modbus", "can" or "rtu"
    kind: str  # "read_holding", "read_input", "write", "write_single"
    slave: int
    address: int
    count: int
    values: list[int] = field(default_factory=list)
    can_id: int | None = None
    frame: bytes | None = None  # the raw request bytes (CAN and RTU)

    def __str__(self) -> str:
        return (f"{self.transport} {self.kind} of slave {self.slave} at {self.address}, "
                f"{self.count} register(s)")


class Gate:
    """Holds the calls it is scripted on until `release()`; `entered` is set when one waits, and
    `gave_up` once a wait ended without a release. `opened` is when it was released."""

    def __init__(self) -> None:
        self.entered = threading.Event()
        self._open = threading.Event()
        self.gave_up = False
        self.opened: float | None = None

    def release(self) -> None:
        self.opened = time.monotonic()
        self._open.set()

    def wait(self, timeout: float = 10.0) -> None:
        self.entered.set()
        if not self._open.wait(timeout):
            self.gave_up = True
            raise TimeoutError("gate was never released")


@dataclass
class Fault:
    """A scripted deviation for the next matching requests.

    kind / slave / address: which requests it applies to (None: any).
    times: how many requests it applies to (None: all until removed).
    One action or a combination: `delay` seconds before answering; `gate` to wait on;
    `raise_exc` (host callables) raised instead of answering; `exception_code` for a Modbus
    exception reply (CAN and RTU; on host callables a RuntimeError); `silence` for no answer;
    `short` registers fewer than asked; `words` as the read's answer; `bad_crc`; `late`
    seconds after which a silent answer still arrives (RTU) or the answer is handed to the next
    receive (CAN); `raw` bytes sent verbatim (CAN, RTU); `result` returned verbatim by a host
    read or CAN receive callable.
    """

    kind: str | None = None
    slave: int | None = None
    address: int | None = None
    times: int | None = 1
    delay: float = 0.0
    gate: Gate | None = None
    raise_exc: BaseException | None = None
    exception_code: int | None = None
    silence: bool = False
    short: int = 0
    words: list[int] | None = None
    bad_crc: bool = False
    late: float | None = None
    raw: bytes | None = None
    result: object = None
    has_result: bool = False

    def answer_due(self, came: float) -> float:
        """When the answer to a request that came at `came` is due: after the gate opened, its
        delay, then its lateness."""
        opened = self.gate.opened if self.gate is not None else None
        return max(came, opened or came) + self.delay + (self.late or 0.0)

    def matches(self, req: Request) -> bool:
        return (
            (self.kind is None or self.kind == req.kind)
            and (self.slave is None or self.slave == req.slave)
            and (self.address is None or self.address == req.address)
        )


def _caller() -> int:
    """The lane of a reply a host callable gives: the thread that called it. One thread's calls
    return in the order they were made; calls of several threads keep no order between them."""
    return threading.get_ident()


class FakeHand:
    def __init__(self, default_value: int = 0) -> None:
        self._lock = threading.Lock()
        self.default_value = default_value
        self.holding: dict[int, dict[int, int]] = defaultdict(dict)
        self.input: dict[int, dict[int, int]] = defaultdict(dict)
        self.requests: list[Request] = []
        self._faults: deque[Fault] = deque()
        # Every slave id answers unless `present` names the ones that do.
        self.present: set[int] | None = None
        moments.fake_made()

    # --- register banks ------------------------------------------------------------------
    def set_holding(self, slave: int, address: int, values: list[int]) -> None:
        with self._lock:
            for i, v in enumerate(values):
                self.holding[slave][address + i] = v & 0xFFFF

    def set_input(self, slave: int, address: int, values: list[int]) -> None:
        with self._lock:
            for i, v in enumerate(values):
                self.input[slave][address + i] = v & 0xFFFF

    def holding_words(self, slave: int, address: int, count: int) -> list[int]:
        with self._lock:
            bank = self.holding[slave]
            return [bank.get(address + i, self.default_value) for i in range(count)]

    def input_words(self, slave: int, address: int, count: int) -> list[int]:
        with self._lock:
            bank = self.input[slave]
            return [bank.get(address + i, self.default_value) for i in range(count)]

    @staticmethod
    def text_words(text: str, count: int = 10) -> list[int]:
        """A text as a hand stores it: two 8-bit characters per register, high byte first."""
        raw = text.encode("latin-1")[: 2 * count].ljust(2 * count, b"\0")
        return [(raw[2 * i] << 8) | raw[2 * i + 1] for i in range(count)]

    # --- scripting -----------------------------------------------------------------------
    def script(self, **kwargs) -> Fault:
        """Adds a fault for the next matching request(s); see `Fault`."""
        if "result" in kwargs:
            kwargs["has_result"] = True
        fault = Fault(**kwargs)
        with self._lock:
            self._faults.append(fault)
        return fault

    def gate(self, **match) -> Gate:
        gate = Gate()
        self.script(gate=gate, **match)
        return gate

    def clear_script(self) -> None:
        with self._lock:
            self._faults.clear()

    def requests_of(self, kind: str | None = None, transport: str | None = None) -> list[Request]:
        with self._lock:
            return [
                r
                for r in self.requests
                if (kind is None or r.kind == kind) and (transport is None or r.transport == transport)
            ]

    # --- serving -------------------------------------------------------------------------
    def record(self, req: Request) -> Fault | None:
        """Records `req` and takes the first fault that matches it."""
        moments.request_came(req.at, str(req))
        with self._lock:
            self.requests.append(req)
            for fault in self._faults:
                if fault.matches(req):
                    if fault.times is not None:
                        fault.times -= 1
                        if fault.times <= 0:
                            self._faults.remove(fault)
                    return fault
        return None

    def answers(self, slave: int) -> bool:
        return self.present is None or slave in self.present

    def execute(self, req: Request, fault: Fault | None) -> list[int]:
        """Applies the request to the banks: the words of a read, [] for a write."""
        if req.kind in ("write", "write_single"):
            self.set_holding(req.slave, req.address, req.values)
            return []
        if fault is not None and fault.words is not None:
            words = list(fault.words)
        elif req.kind == "read_holding":
            words = self.holding_words(req.slave, req.address, req.count)
        else:
            words = self.input_words(req.slave, req.address, req.count)
        if fault is not None and fault.short:
            words = words[: max(0, len(words) - fault.short)]
        return words

    @staticmethod
    def wait_out(fault: Fault | None, since: float) -> float:
        """Waits out the fault's gate and delay; gives when the answer is due: `delay` after the
        request came at `since`, or after the gate opened."""
        if fault is None:
            return since
        if fault.gate is not None:
            fault.gate.wait()
        due = fault.answer_due(since) - (fault.late or 0.0)
        if fault.delay:
            time.sleep(max(0.0, due - time.monotonic()))
        return due

    # --- host Modbus callables -----------------------------------------------------------
    def host_read(self, kind: str, slave: int, address: int, count: int):
        req = Request(time.monotonic(), "host_modbus", kind, slave, address, count)
        fault = self.record(req)
        answer = moments.reply_due(str(req), self.wait_out(fault, req.at), lane=_caller())
        try:
            return self._read_answer(req, fault)
        finally:
            moments.reply_left(answer)

    def _read_answer(self, req: Request, fault: Fault | None):
        slave = req.slave
        if fault is not None:
            if fault.raise_exc is not None:
                raise fault.raise_exc
            if fault.exception_code is not None:
                raise RuntimeError(f"Modbus exception {fault.exception_code}")
            if fault.has_result:
                return fault.result
        if not self.answers(slave):
            raise TimeoutError("no answer")
        return self.execute(req, fault)

    def host_write(self, slave: int, address: int, values: list[int]) -> None:
        kind = "write_single" if len(values) == 1 else "write"
        req = Request(time.monotonic(), "host_modbus", kind, slave, address, len(values), list(values))
        fault = self.record(req)
        answer = moments.reply_due(str(req), self.wait_out(fault, req.at), lane=_caller())
        try:
            if fault is not None and fault.raise_exc is not None:
                raise fault.raise_exc
            self.execute(req, fault)
        finally:
            moments.reply_left(answer)

    # --- RTU frames (CAN and serial line) ------------------------------------------------
    def serve_frame(self, frame: bytes, transport: str, can_id: int | None = None):
        """Answers one RTU request frame. Returns (reply bytes or None, fault)."""
        decoded = rtu.decode_request(frame)
        req = Request(
            time.monotonic(),
            transport,
            KINDS[decoded.function],
            decoded.slave,
            decoded.address,
            decoded.count,
            list(decoded.values),
            can_id=can_id,
            frame=bytes(frame),
        )
        fault = self.record(req)
        self.wait_out(fault, req.at)
        if fault is not None:
            if fault.raw is not None:
                return fault.raw, fault
            if fault.silence and fault.late is None:
                return None, fault
            if fault.exception_code is not None:
                return rtu.exception_reply(decoded.slave, decoded.function, fault.exception_code), fault
        if not self.answers(decoded.slave):
            return None, fault
        reply = rtu.reply_for(decoded, self.execute(req, fault))
        if fault is not None and fault.bad_crc:
            reply = rtu.corrupt_crc(reply)
        return reply, fault


def seen(hand: FakeHand, since: int = 0) -> list[tuple]:
    """The requests from index `since` on: (kind, address, values) for writes and
    (kind, address, count) for reads."""
    return [
        (r.kind, r.address, r.values if r.kind.startswith("write") else r.count)
        for r in hand.requests[since:]
    ]


class HostModbusRouter:
    """The three host Modbus callables, installed once per process, answering from `target`."""

    def __init__(self) -> None:
        self.target: FakeHand | None = None

    def _hand(self) -> FakeHand:
        if self.target is None:
            raise RuntimeError("no fake hand attached")
        return self.target

    def read_input(self, slave, address, count):
        return self._hand().host_read("read_input", slave, address, count)

    def read_holding(self, slave, address, count):
        return self._hand().host_read("read_holding", slave, address, count)

    def write(self, slave, address, values):
        return self._hand().host_write(slave, address, values)

    def install(self, module) -> None:
        module.set_modbus_read_input_callback(self.read_input)
        module.set_modbus_read_holding_callback(self.read_holding)
        module.set_modbus_write_callback(self.write)


class HostCanRouter:
    """The host CAN send and receive callables, installed once per process.

    A sent frame is decoded with the tests' own codec and answered by `target`; the answer waits
    for the next receive call. `sent` keeps every (slave, can_id, frame) as sent.
    """

    def __init__(self) -> None:
        self.target: FakeHand | None = None
        self.sent: list[tuple[int, int, bytes]] = []
        self.receives: list[tuple[int, int, int]] = []
        self._pending: deque = deque()
        self._lock = threading.Lock()

    def reset(self, target: FakeHand | None) -> None:
        with self._lock:
            self.target = target
            self.sent.clear()
            self.receives.clear()
            self._pending.clear()

    def tx(self, slave, can_id, frame):
        hand = self.target
        if hand is None:
            raise RuntimeError("no fake hand attached")
        with self._lock:
            self.sent.append((slave, can_id, bytes(frame)))
        length = can_id & 0xFF
        master = (can_id >> 8) & 0xFF
        came = time.monotonic()
        reply, fault = hand.serve_frame(bytes(frame[:length]), "can", can_id)
        # The answer waits for the next receive, but for a late one, which waits for the one
        # after: it is due as soon as the fake has waited out its delay.
        answer_time = None
        if fault is None or fault.late is None:
            due = came if fault is None else fault.answer_due(came)
            answer_time = moments.reply_due(f"the answer to the CAN frame of slave {slave}", due,
                                              lane=_caller())
        try:
            return self._queue_answer(reply, fault, frame, master)
        finally:
            moments.reply_left(answer_time)

    def _queue_answer(self, reply, fault, frame, master) -> None:
        if fault is not None and fault.raise_exc is not None:
            raise fault.raise_exc
        answer = None
        if fault is not None and fault.has_result:
            answer = ("result", fault.result)
        elif reply is not None:
            padded = reply.ljust(rtu.can_fd_padded_length(len(reply)), b"\0")
            answer = ("frame", (rtu.can_id(frame[0], master, len(reply)), padded))
        with self._lock:
            if fault is not None and fault.late is not None and answer is not None:
                # Nothing now; the stale answer is what the next receive finds first.
                self._pending.append(("none", None))
                self._pending.append(answer)
            else:
                self._pending.append(answer or ("none", None))
        return None

    def rx(self, slave, expected_can_id, flag):
        with self._lock:
            self.receives.append((slave, expected_can_id, flag))
            what, value = self._pending.popleft() if self._pending else ("none", None)
        if what == "result":
            return value
        if what == "frame":
            return value
        return (0, b"")

    def install(self, module) -> None:
        module.set_can_tx_callback(self.tx)
        module.set_can_rx_callback(self.rx)
