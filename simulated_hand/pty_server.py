"""A fake hand on a serial line: a pseudo-terminal whose far end answers Modbus RTU.

`PymodbusPty` puts pymodbus on the far end, an independent Modbus implementation that serves the
happy paths from the fake hand's register banks. `FakeRtuPty` puts the fake's own codec there,
which plays the fault scripts: exception replies, silence, bad CRC, delays and late replies.
Both give `port`, the path the kit opens.
"""

from __future__ import annotations

import asyncio
import collections
import fcntl
import os
import select
import struct
import shutil
import subprocess
import tempfile
import threading
import time
import tty

from . import moments
from . import rtu_codec as rtu
from .fake_hand import KINDS, FakeHand, Request


def _open_pty() -> tuple[int, int, str]:
    master, slave = os.openpty()
    tty.setraw(slave)  # no echo or line editing before the kit configures the port itself
    os.set_blocking(master, False)
    return master, slave, os.ttyname(slave)


# The kernel's termios2 (four flag words, the line discipline, 19 control characters, then the
# input and output speeds) and its read request: any integer speed shows as it was set.
_TERMIOS2 = struct.Struct("4IB19BII")
_TCGETS2 = 0x80000000 | (_TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A


def line_speed(fd: int) -> int:
    """The output speed the terminal of `fd` is set to, in bit/s."""
    raw = fcntl.ioctl(fd, _TCGETS2, bytes(_TERMIOS2.size))
    return _TERMIOS2.unpack(raw)[-1]


class _Pump(threading.Thread):
    """Runs `on_bytes` for whatever arrives on a master descriptor until stopped."""

    def __init__(self, fd: int, on_bytes) -> None:
        super().__init__(daemon=True)
        self.fd = fd
        self.on_bytes = on_bytes
        self._stop_r, self._stop_w = os.pipe()

    def run(self) -> None:
        while True:
            ready, _, _ = select.select([self.fd, self._stop_r], [], [], 1.0)
            if self._stop_r in ready:
                return
            if self.fd in ready:
                try:
                    data = os.read(self.fd, 4096)
                except BlockingIOError:
                    continue
                except OSError:
                    time.sleep(0.01)  # EIO: no one holds the far end open right now
                    continue
                if data:
                    self.on_bytes(data)

    def stop(self) -> None:
        os.write(self._stop_w, b"x")
        self.join(5)
        os.close(self._stop_r)
        os.close(self._stop_w)


class _AtMoment(threading.Timer):
    """A timer that fires at a moment on time.monotonic(), however late its thread started: a
    timer's interval counts from its thread's start, which a loaded machine may hold up."""

    def __init__(self, at: float, function, args: tuple) -> None:
        super().__init__(0.0, function, args)
        self.at = at

    def run(self) -> None:
        while not self.finished.wait(max(0.0, self.at - time.monotonic())):
            if time.monotonic() >= self.at:
                self.function(*self.args)
                break
        self.finished.set()


def _write_all(fd: int, data: bytes) -> None:
    while data:
        try:
            n = os.write(fd, data)
        except BlockingIOError:
            select.select([], [fd], [], 0.1)
            continue
        data = data[n:]


def _described(asked: rtu.RtuRequest) -> str:
    return (f"the {KINDS.get(asked.function, 'request')} of slave {asked.slave} at "
            f"{asked.address}, {asked.count} register(s)")


class FakeRtuPty:
    """The fake hand's own codec on the far end of a pty. `speeds` holds, for each request in the
    order they came, its slave id and the speed the line was set to when it arrived; `answers`,
    for each reply, its slave id and when it went on the line (time.monotonic()), a late one
    included.

    A pty carries bytes whole whatever speed either end set, as a USB CDC-ACM device or a network
    serial bridge does. With `speed_is_physical`, the fake plays a wire instead: a hand answers at
    the speed its request came at, and a reply that goes on the line while the kit's end stands
    at another speed reaches it as noise (as many bytes, none of them a frame).

    Several hands on one line: a hand with a `serve_line(frame)` method answers each request with
    a list of (reply, slave, seconds after the request), the replies of every hand that heard it.

    `slip` is the most that anything the fake timed went on the line later than it meant: a
    loaded machine may hold up its timers, and a test that needs a reply within the line's
    premise makes its case again when the fake missed its time."""

    def __init__(self, hand: FakeHand, speed_is_physical: bool = False) -> None:
        self.hand = hand
        self.speed_is_physical = speed_is_physical
        self.master, self._slave, self.port = _open_pty()
        self.speeds: list[tuple[int, int]] = []
        self.answers: list[tuple[int, float]] = []
        self.slip = 0.0
        self._buf = b""
        self._timers: list[_AtMoment] = []
        self._pump = _Pump(self.master, self._on_bytes)
        moments.line_made()

    def __enter__(self) -> "FakeRtuPty":
        self._pump.start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._pump.stop()
        for t in self._timers:
            t.cancel()
        os.close(self.master)
        os.close(self._slave)

    def send(self, data: bytes, delay: float = 0.0) -> None:
        """Puts bytes on the line now or after `delay` seconds."""
        self._put(data, None, delay, answers="bytes the test put on the line")

    def _put(self, data: bytes, slave: int | None, delay: float,
             speed: int | None = None, since: float | None = None, answers: str = "") -> None:
        """`speed`: the one a reply is sent at; none for bytes that are no reply. `delay` counts
        from `since` (time.monotonic()), by default from now. `answers`: what the bytes answer,
        for the moments the fakes note."""
        meant = (time.monotonic() if since is None else since) + delay
        noted = moments.reply_due(answers, meant)
        if meant <= time.monotonic():
            self._write(data, slave, speed, meant, noted)
            return
        timer = _AtMoment(meant, self._write, (data, slave, speed, meant, noted))
        timer.daemon = True
        self._timers.append(timer)
        timer.start()

    def _on_bytes(self, data: bytes) -> None:
        self._buf += data
        while True:
            n = rtu.request_length(self._buf)
            if n is None or len(self._buf) < n:
                return
            frame, self._buf = self._buf[:n], self._buf[n:]
            speed = line_speed(self._slave)
            self.speeds.append((frame[0], speed))
            came = time.monotonic()
            serve_line = getattr(self.hand, "serve_line", None)
            try:
                if serve_line is not None:
                    replies = serve_line(frame)
                else:
                    reply, fault = self.hand.serve_frame(frame, "rtu")
                    took = fault.answer_due(came) - came if fault is not None else 0.0
                    replies = [] if reply is None else [(reply, frame[0], took)]
                asked = rtu.decode_request(frame)
            except rtu.FrameError as error:
                # Noted: a request the kit meant to send that reached the fake garbled shows so.
                moments.request_came(came, f"bytes that were no request ({error}): "
                                           f"{(frame + self._buf).hex(' ')}")
                self._buf = b""  # resynchronise on garbage, as a hand would after a gap
                return
            for reply, slave, after in replies:
                self._put(reply, slave, after, speed, since=came,
                          answers=f"the reply of slave {slave} to {_described(asked)}")

    def _write(self, data: bytes, slave: int | None, speed: int | None = None,
               meant: float | None = None, noted: moments.Reply | None = None) -> None:
        if meant is not None:
            self.slip = max(self.slip, time.monotonic() - meant)
        if self.speed_is_physical and speed is not None and line_speed(self._slave) != speed:
            data = bytes(len(data))  # slave 0, function 0: no reply has that header
        _write_all(self.master, data)
        moments.reply_left(noted)
        if slave is not None:
            self.answers.append((slave, time.monotonic()))


class PymodbusPty:
    """pymodbus serving the fake hand's banks on the far end of a pty pair bridge.

    pymodbus opens one pty's terminal; the kit opens the other's; the bridge copies bytes
    between them, as a null-modem cable would.
    """

    def __init__(self, hand: FakeHand, slaves: list[int], registers: int = 4096,
                 bridge: str = "threads") -> None:
        """`bridge` "socat" links the two terminals with socat instead of Python threads, so
        that no Python code of this process copies the bytes (for measurements)."""
        self.hand = hand
        self.slaves = slaves
        self.registers = registers
        self._socat: subprocess.Popen | None = None
        # The replies pymodbus owes, for the moments the fakes note: each leaves with the first
        # bytes that reach the kit after its request came (where this process copies them).
        self._owed: collections.deque[moments.Reply | None] = collections.deque()
        self._fds: list[int] = []
        self._pumps: list[_Pump] = []
        if bridge == "socat":
            self._tmp = tempfile.TemporaryDirectory()
            self.port = os.path.join(self._tmp.name, "kit")
            self._srv_port = os.path.join(self._tmp.name, "srv")
            self._socat = subprocess.Popen(
                [shutil.which("socat") or "socat", "pty,raw,echo=0,link=" + self.port,
                 "pty,raw,echo=0,link=" + self._srv_port],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not (os.path.exists(self.port) and os.path.exists(self._srv_port)):
                if time.monotonic() > deadline:
                    raise RuntimeError("socat did not make its terminals")
                time.sleep(0.01)
        else:
            kit_master, kit_slave, self.port = _open_pty()
            srv_master, srv_slave, self._srv_port = _open_pty()
            self._fds = [kit_master, kit_slave, srv_master, srv_slave]
            self._pumps = [_Pump(kit_master, lambda d: _write_all(srv_master, d)),
                           _Pump(srv_master, lambda d: self._to_kit(kit_master, d))]
        moments.line_made()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server = None
        self._thread: threading.Thread | None = None
        self._ready = threading.Event()

    def _device(self, slave: int):
        from pymodbus.simulator import DataType, SimData, SimDevice

        def bits():
            return [SimData(0, count=16, datatype=DataType.BITS)]

        def regs():
            return [SimData(0, count=self.registers, datatype=DataType.REGISTERS)]

        async def action(function_code, start, address, count, registers, set_values):
            kind = KINDS.get(function_code)
            if kind is None:
                return None
            if set_values is not None:
                kind = "write_single" if function_code == rtu.WRITE_SINGLE else "write"
            req = Request(time.monotonic(), "rtu", kind, slave, address, count,
                          list(set_values or []))
            fault = self.hand.record(req)
            if self._socat is None:
                self._owed.append(moments.reply_due(f"pymodbus's reply to the {req}", req.at))
            if kind.startswith("read"):
                words = self.hand.execute(req, fault)
                registers[address - start : address - start + len(words)] = words
            else:
                self.hand.execute(req, fault)
            return None

        return SimDevice(id=slave, simdata=(bits(), bits(), regs(), regs()), action=action)

    def _to_kit(self, fd: int, data: bytes) -> None:
        _write_all(fd, data)
        if self._owed:
            moments.reply_left(self._owed.popleft())

    def __enter__(self) -> "PymodbusPty":
        from pymodbus.server import ModbusSerialServer

        devices = [self._device(s) for s in self.slaves]

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            async def main():
                self._server = ModbusSerialServer(devices, port=self._srv_port, baudrate=1_000_000)
                await self._server.serve_forever(background=True)
                self._ready.set()

            loop.run_until_complete(main())
            loop.run_forever()
            loop.close()

        for pump in self._pumps:
            pump.start()
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("pymodbus server did not start")
        return self

    def __exit__(self, *exc) -> None:
        if self._loop is not None:
            fut = asyncio.run_coroutine_threadsafe(self._server.shutdown(), self._loop)
            try:
                fut.result(30)
            finally:
                self._loop.call_soon_threadsafe(self._loop.stop)
                self._thread.join(30)
            # A server still running would serve whatever line later reuses its descriptors.
            if self._thread.is_alive():
                raise RuntimeError("the pymodbus server did not stop")
        for pump in self._pumps:
            pump.stop()
        for fd in self._fds:
            os.close(fd)
        if self._socat is not None:
            self._socat.terminate()
            self._socat.wait(5)
            self._tmp.cleanup()
