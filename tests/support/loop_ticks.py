"""A ticker on the running event loop: the longest gap between its ticks tells how long the loop
stood still meanwhile."""

from __future__ import annotations

import asyncio
import time


class LoopTicks:
    """`async with LoopTicks() as ticks:` ticks every `period` seconds until the block ends;
    `ticks.longest` is the longest gap seen, `ticks.longest_span` its moments (time.monotonic())."""

    def __init__(self, period: float = 0.01) -> None:
        self.period = period
        self.spans: list[tuple[float, float]] = []
        self._task: asyncio.Future | None = None

    async def _tick(self) -> None:
        last = time.monotonic()
        while True:
            await asyncio.sleep(self.period)
            now = time.monotonic()
            self.spans.append((last, now))
            last = now

    async def __aenter__(self) -> LoopTicks:
        self._task = asyncio.ensure_future(self._tick())
        return self

    async def __aexit__(self, *exc) -> None:
        self._task.cancel()

    @property
    def longest_span(self) -> tuple[float, float]:
        return max(self.spans, key=lambda span: span[1] - span[0], default=(0.0, 0.0))

    @property
    def longest(self) -> float:
        since, to = self.longest_span
        return to - since
