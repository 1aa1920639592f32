"""A hand's firmware-update registers on the fake hand: a scripted update peer.

It takes the commands at 500 (1 start, 3 finish, 4 abort), the padded size at 502..503, the target
at 508 and the chunk blocks at 506, and reports its status at 501 and the bytes it has taken at
504..505. Scripts: a delay before it is ready, an offset that lags behind what it took, status
codes from some byte on, an offset that stops growing, a status that stops answering, a finish
command it refuses, a device that does not read its target back, and a pause per chunk (a slow
device).

Its requests reach it as the fake hand's do (host Modbus callables, host CAN callables, a pty), so
one peer serves every road; `image` gathers the chunks' file bytes in the order they came.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass

from simulated_hand.fake_hand import Fault, FakeHand, Request

OTA_CMD = 500
OTA_STATUS = 501
OTA_SIZE = 502
OTA_BLOCK = 506
OTA_TARGET = 508
CLEAR_MOTOR_ERROR = 117

START, FINISH, ABORT = 1, 3, 4
READY, WRITING = 1, 2

STATE_NAMES = ["Idle", "Starting", "Started", "Transfer", "Completed", "Aborted"]
IDLE, STARTING, STARTED, TRANSFER, COMPLETED, ABORTED = range(6)


@dataclass
class DfuScript:
    ready_delay: float = 0.0  # seconds from the start command to Ready
    init_status: int | None = None  # reported instead of Ready during the ready wait
    offset_lag: int = 0  # the offset reported lags this many bytes until it took everything
    status_from: tuple[int, int] | None = None  # (byte, status): reported once it took `byte`
    stall_at: int | None = None  # the offset stops growing here
    silent_from: int | None = None  # status reads go unanswered once it took this many bytes
    refuse_finish: bool = False  # the finish command gets an exception reply
    echoes_target: bool = True  # reads of 508 give the target written, else 0
    chunk_delay: float = 0.0  # seconds each chunk block takes


class DfuPeer(FakeHand):
    def __init__(self, script: DfuScript | None = None) -> None:
        super().__init__()
        self.dfu = script or DfuScript()
        self._ota_lock = threading.Lock()
        self.commands: list[int] = []
        self.blocks: list[list[int]] = []
        self.total: int | None = None
        self.target: int | None = None
        self.taken = 0
        self.started_at: float | None = None

    # --- what the device saw ---------------------------------------------------------------
    @property
    def image(self) -> bytes:
        """The chunks' data bytes, in the order they came."""
        with self._ota_lock:
            blocks = list(self.blocks)
        return b"".join(b"".join(w.to_bytes(2, "big") for w in block[4:]) for block in blocks)

    def reported_offset(self) -> int:
        caught_up = self.total is not None and self.taken >= self.total
        offset = self.taken if caught_up else max(0, self.taken - self.dfu.offset_lag)
        if self.dfu.stall_at is not None:
            offset = min(offset, self.dfu.stall_at)
        return offset

    def status(self) -> int:
        if self.started_at is None:
            return 0
        if self.dfu.status_from is not None and self.taken >= self.dfu.status_from[0]:
            return self.dfu.status_from[1]
        if time.monotonic() - self.started_at < self.dfu.ready_delay:
            return 0
        if self.dfu.init_status is not None:
            return self.dfu.init_status
        return READY if not self.blocks else WRITING

    # --- serving -----------------------------------------------------------------------------
    def record(self, req: Request) -> Fault | None:
        fault = super().record(req)
        with self._ota_lock:
            if req.kind in ("write", "write_single") and req.address == OTA_CMD:
                # Seen by the device whether it then takes the command or refuses it.
                self.commands.append(req.values[0])
                if req.values[0] == START:
                    self.started_at = time.monotonic()
        if fault is not None:
            return fault
        with self._ota_lock:
            silent = (self.dfu.silent_from is not None and self.taken >= self.dfu.silent_from
                      and req.kind == "read_holding" and req.address == OTA_STATUS)
            refused = (self.dfu.refuse_finish and req.address == OTA_CMD
                       and req.values == [FINISH])
        if silent:
            return Fault(silence=True, raise_exc=TimeoutError("no answer"))
        if refused:
            if req.transport == "host_modbus":
                return Fault(raise_exc=RuntimeError("Modbus exception 4"))
            return Fault(exception_code=4)
        if req.kind.startswith("write") and req.address == OTA_BLOCK and self.dfu.chunk_delay:
            # A scripted delay as any other: the fakes' moments count the block's answer due
            # once it passed.
            return Fault(delay=self.dfu.chunk_delay)
        return None

    def execute(self, req: Request, fault: Fault | None) -> list[int]:
        if req.kind in ("write", "write_single") and req.address in (OTA_CMD, OTA_SIZE,
                                                                     OTA_BLOCK, OTA_TARGET):
            self._write(req)
            return super().execute(req, fault) if req.address != OTA_BLOCK else []
        if req.kind == "read_holding" and req.address == OTA_STATUS:
            with self._ota_lock:
                offset = self.reported_offset()
                words = [self.status(), (self.total or 0) >> 16, (self.total or 0) & 0xFFFF,
                         offset >> 16, offset & 0xFFFF]
            if req.count == 1 and words[0] == WRITING:
                words[0] = READY
            return words[: req.count]
        if req.kind == "read_holding" and req.address == OTA_TARGET:
            with self._ota_lock:
                return [self.target if self.dfu.echoes_target and self.target is not None else 0]
        return super().execute(req, fault)

    def _write(self, req: Request) -> None:
        with self._ota_lock:
            if req.address == OTA_SIZE:
                self.total = (req.values[0] << 16) | req.values[1]
            elif req.address == OTA_TARGET:
                self.target = req.values[0]
            elif req.address == OTA_BLOCK:
                self.blocks.append(list(req.values))
                self.taken += req.values[0]


def firmware(size: int, seed: int = 7) -> bytes:
    """A firmware image of `size` bytes, none of them alike for a long stretch."""
    return bytes((i * 31 + seed + (i >> 8)) & 0xFF for i in range(size))


def state_line(slave: int, state: int) -> str:
    return f"\n[DFU] slave_id={slave} state={STATE_NAMES[state]}\n"


def progress_line(slave: int, percent: str) -> str:
    return f"\r[DFU] slave_id={slave} progress={percent}%      "


class Heard:
    """The host callbacks of one update: what they heard, and on which thread."""

    def __init__(self) -> None:
        self.states: list[tuple[int, int]] = []
        self.progress: list[tuple[int, float]] = []
        self.threads: set[int] = set()
        self.on_state = None  # called with the state after it is recorded

    def state(self, slave, state):
        self.threads.add(threading.get_ident())
        self.states.append((slave, state))
        if self.on_state is not None:
            self.on_state(state)

    def progress_cb(self, slave, progress):
        self.threads.add(threading.get_ident())
        self.progress.append((slave, progress))

    def state_values(self) -> list[int]:
        return [s for _, s in self.states]
