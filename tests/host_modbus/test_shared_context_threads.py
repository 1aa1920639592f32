"""One DeviceContext used at once from several threads, each with its own event loop: reads,
cancelled reads, property reads and writes and settings interleave without error or hang.

A method's call holds a shared borrow of the context while it makes its awaitable on the caller's
loop, which runs Python code: another thread may run meanwhile, and its property setter, whose
borrow is exclusive, then meets that one and is refused with "Already borrowed", changing
nothing. That is the one error the threads may see: the setters hold their borrow only for the
store and run no Python code under it, so no read meets theirs."""

from __future__ import annotations

import asyncio
import random
import threading

from main_mod import DeviceContext, TouchVendor, ZelkoHardwareType

# What a setter may meet, and nothing else may.
REFUSED_SETTER = "Already borrowed"


def set_unless_borrowed(ctx, name: str, value, refusals: list[str]) -> bool:
    """Sets the property; whether it was set, or refused for a borrow of another thread's call
    (counted in `refusals`)."""
    try:
        setattr(ctx, name, value)
    except RuntimeError as error:
        if str(error) != REFUSED_SETTER:
            raise
        refusals.append(name)
        return False
    return True


def test_threads_share_one_context(host_modbus_hand):
    host_modbus_hand.set_input(1, 3030, host_modbus_hand.text_words("V1"))
    ctx = DeviceContext()
    errors: list[str] = []
    refusals: list[str] = []

    def worker(seed: int) -> None:
        rnd = random.Random(seed)

        async def run() -> None:
            for _ in range(200):
                r = rnd.random()
                if r < 0.3:
                    assert await ctx.tavi3_get_device_fw_version(1) == "V1"
                elif r < 0.45:
                    pending = ctx.tavi3_get_device_info(rnd.randrange(0, 256))
                    if rnd.random() < 0.5:
                        pending.cancel()
                    try:
                        await pending
                    except asyncio.CancelledError:
                        pass
                elif r < 0.6:
                    set_unless_borrowed(ctx, "slave_id", rnd.randrange(0, 256), refusals)
                    assert 0 <= ctx.slave_id <= 255
                elif r < 0.75:
                    # Every thread sets the one value.
                    if set_unless_borrowed(ctx, "touch_vendor", TouchVendor.Matrix, refusals):
                        assert ctx.touch_vendor is TouchVendor.Matrix
                elif r < 0.9:
                    await ctx.set_hardware_type(rnd.randrange(0, 256), ZelkoHardwareType.Tavi3Dalm)
                else:
                    await ctx.tavi3_set_touch_vendor(rnd.randrange(0, 256), TouchVendor.Pressure)

        try:
            asyncio.run(asyncio.wait_for(run(), 60))
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert not any(t.is_alive() for t in threads)
    assert errors == [], f"{len(refusals)} setter(s) refused for another thread's borrow besides"
