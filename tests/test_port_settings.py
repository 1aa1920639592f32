"""Another program that opens the kit's serial port with settings of its own and closes it again
breaks no later read and slows none: a read that finds no byte is no hang-up, a read whose reply's
bytes were there while its wait ran out is a sign too, and the kit puts its own settings back
with one Warn record that names what was changed. The fake hand plays the hand on a pty."""

from __future__ import annotations

import subprocess
import sys
import termios

import pytest

from simulated_hand.identity_hand import Identity, identity_hand
from tests.support.pty_line import LINE_SLAVE, open_on_pty

IDENT = Identity()


def setting_vmin(vmin: int) -> str:
    return ("import os, sys, termios\n"
            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
            "attrs = termios.tcgetattr(fd)\n"
            f"attrs[6][termios.VMIN] = {vmin}\n"
            "attrs[6][termios.VTIME] = 0\n"
            "termios.tcsetattr(fd, termios.TCSANOW, attrs)\n"
            "os.close(fd)\n")


# Run in a process of their own on the port's name: (program, what the Warn record names).
OTHER_PROGRAMS = {
    "pyserial's defaults": ("import serial, sys\nserial.Serial(sys.argv[1]).close()\n",
                            "VMIN 0 / VTIME 0 instead of 1 / 0"),
    "VMIN 0 / VTIME 0": (setting_vmin(0), "VMIN 0 / VTIME 0 instead of 1 / 0"),
    # A descriptor turns readable only once 40 bytes wait: a shorter reply would wait out its
    # whole bound on the loop, with no exchange failing and no read finding nothing.
    "VMIN 40 / VTIME 0": (setting_vmin(40), "VMIN 40 / VTIME 0 instead of 1 / 0"),
}
# Each read of ten input registers: made on the loop's own thread, or by a body on a worker.
PATHS = {
    "on the event loop": ("tavi3_get_device_fw_version", IDENT.firmware_version),
    "on a worker": ("tavi3_get_device_sn", IDENT.serial_number),
}
RULE = "the kit's reads do not depend on settings another program can change"


def vmin_vtime(server) -> tuple[int, int]:
    """What the port's terminal is set to now, seen through the fake's own descriptor on it."""
    cc = termios.tcgetattr(server._slave)[6]
    return cc[termios.VMIN], cc[termios.VTIME]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("program", OTHER_PROGRAMS)
async def test_another_program_on_the_port_breaks_and_slows_no_later_read(program, path, caplog):
    code, change = OTHER_PROGRAMS[program]
    read, expected = PATHS[path]
    hand = identity_hand(LINE_SLAVE)
    async with open_on_pty(hand) as (ctx, server):
        assert await getattr(ctx, read)(LINE_SLAVE) == expected
        subprocess.run([sys.executable, "-c", code, server.port], check=True, timeout=30)
        # The first read waits for its answer, as a read of a hand often does: a read that found
        # its answer there at once lost no time to the settings, and need not have seen them.
        hand.script(kind="read_input", delay=0.03)
        outcomes, settings = [], []
        for _ in range(6):
            try:
                outcomes.append(await getattr(ctx, read)(LINE_SLAVE) == expected)
            except RuntimeError as error:
                outcomes.append(str(error))
            settings.append(vmin_vtime(server))
    assert all(ok is True for ok in outcomes[1:]), f"{RULE}: {outcomes}"
    # Put back by the first read, which waited: every later read takes its usual time.
    assert settings == [(1, 0)] * len(settings), (
        f"{RULE}: the port's VMIN / VTIME after each read were {settings}")
    warned = [r.getMessage() for r in caplog.records
              if r.levelname == "WARNING" and "settings were changed" in r.getMessage()]
    assert len(warned) == 1, f"{RULE}: one Warn record names the change, got {warned}"
    assert change in warned[0], warned[0]
