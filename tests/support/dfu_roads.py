"""The three roads a firmware update can take to the scripted update peer.

- `PTY`: a Modbus RTU context on a pty, the peer's own codec on the far end.
- `HOST_MODBUS`: the same context with the host Modbus callables installed: reads and the
  single writes go to the callables, the chunk blocks (which never go to the host) over the pty.
- `HOST_CAN`: a CAN FD context whose frames go to the host CAN callables.

Each road is used by the pytest process that installs (or leaves out) its callables.
"""

from __future__ import annotations

import contextlib
import itertools
from dataclasses import dataclass

import main_mod

from .dfu_peer import DfuPeer
from .fixtures import HOST_CAN, HOST_MODBUS
from simulated_hand.pty_server import FakeRtuPty

# Slave ids are process-wide in the update's registry: each update gets one of its own.
_slave_ids = itertools.count(1)


def fresh_slave_id() -> int:
    slave = next(_slave_ids)
    assert slave <= 247, "more updates than slave ids in one process"
    return slave


@dataclass(frozen=True)
class Road:
    name: str
    chunk: int
    window: int

    @contextlib.asynccontextmanager
    async def context(self, peer: DfuPeer):
        if self.name == "host_can":
            HOST_CAN.install(main_mod)
            HOST_CAN.reset(peer)
            try:
                yield main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, 1)
            finally:
                HOST_CAN.reset(None)
            return
        with FakeRtuPty(peer) as pty:
            if self.name == "host_modbus":
                HOST_MODBUS.install(main_mod)
                HOST_MODBUS.target = peer
            ctx = await main_mod.modbus_open(pty.port, main_mod.Baudrate.Baud5Mbps)
            try:
                yield ctx
            finally:
                await ctx.close()
                HOST_MODBUS.target = None

    def first_flow_read_at(self) -> int:
        """The bytes sent when a device that keeps up is first asked for its offset."""
        return (self.window // self.chunk + 1) * self.chunk

    def total(self, size: int) -> int:
        return -(-size // self.chunk) * self.chunk


PTY = Road("pty", 128, 4096)
HOST_MODBUS_ROAD = Road("host_modbus", 128, 4096)
HOST_CAN_ROAD = Road("host_can", 46, 2048)
