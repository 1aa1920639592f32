"""Register reads over CAN FD through the host CAN callables, answered by the fake hand with its
own RTU codec: identifiers, padding, response checks and result conversion."""

import pytest

import main_mod
from simulated_hand import rtu_codec as rtu


FW_VERSION_REGISTER = 3030


def canfd_context(master_id=0):
    return main_mod.init_device_handler(main_mod.ZelkoProtocolType.CanFd, master_id)


async def test_read_request_identifier_and_frame(host_can_hand):
    hand, router = host_can_hand
    hand.set_input(0x7E, FW_VERSION_REGISTER, hand.text_words("FW9"))
    assert await canfd_context().tavi3_get_device_fw_version(0x7E) == "FW9"
    [(slave, can_id, frame)] = router.sent
    assert slave == 0x7E
    assert can_id == (0x7E << 16) | (0 << 8) | 8
    assert frame == rtu.with_crc(bytes([0x7E, 4, 0x0B, 0xD6, 0, 10]))  # 8 bytes, unpadded
    assert router.receives == [(0x7E, can_id, 1)]


def answer(body: bytes) -> tuple:
    return (0x7E0000 | len(body), body)


# A receive callable's result and the error text of the read.
RESPONSES = [
    ((0, b""), "No response from slave"),
    ([0x7E0008, b""], "TypeError: 'list' object cannot be converted to 'PyTuple'"),
    ((1, b"", 3), "ValueError: expected tuple of length 2, but got tuple of length 3"),
    ((1 << 32, b"\x00"), "OverflowError: out of range integral type conversion attempted"),
    ((1, "text"), "TypeError: Can't extract `str` to `Vec`"),
    ((1, [256]), "OverflowError: out of range integral type conversion attempted"),
    (answer(b"\x7e\x04\x02\x00"), "Invalid data length, expected at least 5 bytes, got 4"),
    (answer(rtu.exception_reply(0x7E, 4, 2)), "Invalid function code"),
    (answer(rtu.with_crc(b"\x7e\x04\x03\x00\x01\x02")),
     "Invalid byte count, expected even number, got 3"),
    (answer(rtu.read_reply(0x7E, 4, [1, 2])[:8]),
     "Invalid response: byte_count=4 requires 9 bytes, but data.len=8"),
]


@pytest.mark.parametrize("result,error", RESPONSES)
async def test_response_checks(host_can_hand, result, error):
    hand, _ = host_can_hand
    hand.script(kind="read_input", result=result)
    with pytest.raises(RuntimeError) as info:
        await canfd_context().tavi3_get_device_fw_version(0x7E)
    assert str(info.value) == error


async def test_bad_crc_names_the_received_crc_first(host_can_hand):
    hand, _ = host_can_hand
    good = rtu.read_reply(0x7E, 3, [1])
    bad = rtu.corrupt_crc(good)
    hand.script(kind="read_holding", raw=bad)
    with pytest.raises(RuntimeError) as info:
        await canfd_context().tavi3_get_hand_type(0x7E)
    received = bad[-2] | (bad[-1] << 8)
    calculated = rtu.crc16(bad[:-2])
    assert str(info.value) == (
        f"crc check failed, expected: 0x{received:02X}, calculated: 0x{calculated:02X}"
    )


async def test_padded_answer_and_bytearray_or_list_data(host_can_hand):
    hand, _ = host_can_hand
    reply = rtu.read_reply(0x7E, 3, [1])  # 7 bytes; zeros after the CRC are padding
    for data in (reply.ljust(12, b"\0"), bytearray(reply), list(reply)):
        hand.script(kind="read_holding", result=(0x7E0007, data))
        assert await canfd_context().tavi3_get_hand_type(0x7E) == 1


async def test_exception_of_the_send_callable_stops_before_receiving(host_can_hand):
    hand, router = host_can_hand
    hand.script(kind="read_input", raise_exc=ValueError("bus off"))
    with pytest.raises(RuntimeError) as info:
        await canfd_context().tavi3_get_device_fw_version(1)
    assert str(info.value) == "ValueError: bus off"
    assert isinstance(info.value.__cause__, ValueError)
    assert info.value.__cause__.__traceback__ is not None
    assert router.receives == []
