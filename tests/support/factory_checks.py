"""The factory key as the factory tests use it, and the forms in which a log record or an error
text could give it away: the text itself, a register word in decimal or hex, or three of its
bytes as a byte list."""

from __future__ import annotations

import re

KEY = "Kx!9fQ#zR2vW&7mT$4pL"  # 20 bytes: all ten registers carry key bytes


def packed(text: str) -> list[int]:
    """A text as the hand receives it: UTF-8 bytes two to a register, high byte first, ten
    registers."""
    raw = text.encode("utf-8")[:20].ljust(20, b"\0")
    return [(raw[2 * i] << 8) | raw[2 * i + 1] for i in range(10)]


def _forms() -> list[re.Pattern]:
    forms = [re.compile(re.escape(KEY))]
    for word in packed(KEY):
        forms.append(re.compile(rf"(?<![0-9]){word}(?![0-9])"))
        forms.append(re.compile(f"{word:04X}|{word:04x}"))
    raw = KEY.encode()
    for i in range(len(raw) - 2):
        forms.append(re.compile(re.escape(", ".join(f"{b:02X}" for b in raw[i:i + 3]))))
    return forms


FORMS = _forms()


def shows_key(text: str) -> bool:
    return any(form.search(text) for form in FORMS)


def leaks(texts) -> list[str]:
    return [t for t in texts if shows_key(t)]
