"""Another program that opens the kit's serial port with settings of its own and closes it again
breaks no later read: a read that finds no byte is no hang-up, and the kit puts its own settings
back with one Warn record that names what was changed. The fake hand plays the hand on a pty."""

from __future__ import annotations

import subprocess
import sys

import pytest

from simulated_hand.identity_hand import Identity, identity_hand
from tests.support.pty_line import LINE_SLAVE, open_on_pty

IDENT = Identity()

# Run in a process of their own on the port's name.
OTHER_PROGRAMS = {
    "pyserial's defaults": "import serial, sys\nserial.Serial(sys.argv[1]).close()\n",
    "VMIN 0 / VTIME 0": (
        "import os, sys, termios\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "attrs = termios.tcgetattr(fd)\n"
        "attrs[6][termios.VMIN] = 0\n"
        "attrs[6][termios.VTIME] = 0\n"
        "termios.tcsetattr(fd, termios.TCSANOW, attrs)\n"
        "os.close(fd)\n"),
}
RULE = "the kit's reads do not depend on settings another program can change"


@pytest.mark.parametrize("program", OTHER_PROGRAMS)
async def test_another_program_on_the_port_breaks_no_later_read(program, caplog):
    async with open_on_pty(identity_hand(LINE_SLAVE)) as (ctx, server):
        assert await ctx.tavi3_get_device_fw_version(LINE_SLAVE) == IDENT.firmware_version
        subprocess.run([sys.executable, "-c", OTHER_PROGRAMS[program], server.port],
                       check=True, timeout=30)
        # On the loop's thread and on a worker, in turn.
        outcomes = []
        for read, expected in [("tavi3_get_device_fw_version", IDENT.firmware_version),
                               ("tavi3_get_device_sn", IDENT.serial_number)] * 3:
            try:
                outcomes.append(await getattr(ctx, read)(LINE_SLAVE) == expected)
            except RuntimeError as error:
                outcomes.append(str(error))
    assert all(ok is True for ok in outcomes[1:]), f"{RULE}: {outcomes}"
    warned = [r.getMessage() for r in caplog.records
              if r.levelname == "WARNING" and "settings were changed" in r.getMessage()]
    assert len(warned) == 1, f"{RULE}: one Warn record names the change, got {warned}"
    assert "VMIN 0 / VTIME 0 instead of 1 / 0" in warned[0], warned[0]
