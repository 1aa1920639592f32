"""The messages of the kit's log records, kept as their handlers get them."""

from __future__ import annotations

import contextlib
import logging
from typing import Iterator


class KeptMessages(logging.Handler):
    def __init__(self, level: int) -> None:
        super().__init__(level)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


@contextlib.contextmanager
def kit_messages(level: int = logging.DEBUG) -> Iterator[KeptMessages]:
    """A handler on the kit's logger, from `level` up, for as long as the block runs."""
    kept = KeptMessages(level)
    logger = logging.getLogger("kx_tavi3_sdk")
    logger.addHandler(kept)
    try:
        yield kept
    finally:
        logger.removeHandler(kept)
