"""A ticker on the running event loop: the longest gap between its ticks tells how long the loop
stood still meanwhile."""

from __future__ import annotations

import asyncio
import time


class LoopTicks:
    """`async with LoopTicks() as ticks:` ticks every `period` seconds until the block ends;
    `ticks.longest` is the longest gap seen."""

    def __init__(self, period: float = 0.01) -> None:
        self.period = period
        self.gaps: list[float] = []
        self._task: asyncio.Future | None = None

    async def _tick(self) -> None:
        last = time.monotonic()
        while True:
            await asyncio.sleep(self.period)
            now = time.monotonic()
            self.gaps.append(now - last)
            last = now

    async def __aenter__(self) -> LoopTicks:
        self._task = asyncio.ensure_future(self._tick())
        return self

    async def __aexit__(self, *exc) -> None:
        self._task.cancel()

    @property
    def longest(self) -> float:
        return max(self.gaps, default=0.0)
