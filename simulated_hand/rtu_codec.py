"""A Modbus RTU codec of the tests' own: CRC-16/MODBUS, request decoding and reply encoding.

Written from the protocol, independent of the kit's C++ codec, so the two check each other.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

READ_HOLDING = 3
READ_INPUT = 4
WRITE_SINGLE = 6
WRITE_MULTIPLE = 16


def crc16(data: bytes) -> int:
    """CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body: bytes) -> bytes:
    return body + struct.pack("<H", crc16(body))


@dataclass
class RtuRequest:
    slave: int
    function: int
    address: int
    count: int = 0
    values: list[int] = field(default_factory=list)


class FrameError(ValueError):
    pass


def request_length(buf: bytes) -> int | None:
    """Length of the request at the head of `buf`, or None while it is still incomplete."""
    if len(buf) < 2:
        return None
    if buf[1] == WRITE_MULTIPLE:
        return None if len(buf) < 7 else 9 + buf[6]
    return 8


def decode_request(frame: bytes) -> RtuRequest:
    """Decodes one request frame, checking its CRC and layout."""
    if len(frame) < 8:
        raise FrameError(f"request too short: {len(frame)} bytes")
    n = request_length(frame)
    body, crc = frame[: n - 2], frame[n - 2 : n]
    if struct.unpack("<H", crc)[0] != crc16(body):
        raise FrameError("request CRC mismatch")
    slave, function, address = body[0], body[1], struct.unpack(">H", body[2:4])[0]
    if function in (READ_HOLDING, READ_INPUT):
        return RtuRequest(slave, function, address, struct.unpack(">H", body[4:6])[0])
    if function == WRITE_SINGLE:
        value = struct.unpack(">H", body[4:6])[0]
        return RtuRequest(slave, function, address, 1, [value])
    if function == WRITE_MULTIPLE:
        count, byte_count = struct.unpack(">H", body[4:6])[0], body[6]
        if byte_count != (2 * count) & 0xFF or len(body) != 7 + byte_count:
            raise FrameError("write-multiple byte count mismatch")
        values = list(struct.unpack(f">{count}H", body[7 : 7 + 2 * count]))
        return RtuRequest(slave, function, address, count, values)
    raise FrameError(f"unsupported function code {function}")


def read_reply(slave: int, function: int, words: list[int]) -> bytes:
    payload = b"".join(struct.pack(">H", w & 0xFFFF) for w in words)
    return with_crc(bytes([slave, function, len(payload) & 0xFF]) + payload)


def write_reply(request: RtuRequest) -> bytes:
    second = request.values[0] if request.function == WRITE_SINGLE else request.count
    return with_crc(struct.pack(">BBHH", request.slave, request.function, request.address, second))


def exception_reply(slave: int, function: int, code: int) -> bytes:
    return with_crc(bytes([slave, function | 0x80, code]))


def reply_for(request: RtuRequest, words: list[int] | None) -> bytes:
    """The normal reply: register words for a read, the echo for a write."""
    if request.function in (READ_HOLDING, READ_INPUT):
        return read_reply(request.slave, request.function, words or [])
    return write_reply(request)


def corrupt_crc(frame: bytes) -> bytes:
    return frame[:-2] + bytes([frame[-2] ^ 0xFF, frame[-1]])


# CAN FD data lengths above 8 bytes.
_CAN_FD_LENGTHS = (12, 16, 20, 24, 32, 48, 64)


def can_fd_padded_length(n: int) -> int:
    if n <= 8:
        return n
    return next(length for length in _CAN_FD_LENGTHS if length >= n)


def can_id(slave: int, master: int, length: int) -> int:
    return (slave << 16) | (master << 8) | length
