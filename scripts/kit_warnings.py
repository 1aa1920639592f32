"""The kit's warnings and errors while a part of the main job runs, gathered for its report
instead of scattered over the terminal."""

from __future__ import annotations

import contextlib
import logging

KIT_LOGGER = "kx_tavi3_sdk"


class _Gather(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.counts: dict[tuple[str, str, str], int] = {}

    def emit(self, record: logging.LogRecord) -> None:
        key = (record.levelname, record.name, record.getMessage())
        self.counts[key] = self.counts.get(key, 0) + 1


@contextlib.contextmanager
def gathered_warnings():
    """Yields a list that holds, once the block ends, each distinct warning or error of the kit
    logged inside it, with how often it came."""
    handler = _Gather()
    logger = logging.getLogger(KIT_LOGGER)
    logger.addHandler(handler)
    found: list[dict] = []
    try:
        yield found
    finally:
        logger.removeHandler(handler)
        found.extend({"level": level, "logger": name, "message": message, "count": count}
                     for (level, name, message), count in handler.counts.items())
