"""Identity methods of DeviceContext against a hand served through the host Modbus callables."""

from __future__ import annotations

import asyncio
import logging

import pytest

import main_mod
from main_mod import DeviceContext, HandType, SkuType, TouchVendor, ZelkoHardwareType


def text_words(text: str, count: int = 10) -> list[int]:
    raw = text.encode("latin-1")[: 2 * count].ljust(2 * count, b"\0")
    return [raw[i] << 8 | raw[i + 1] for i in range(0, 2 * count, 2)]


class Hand:
    """Register banks of one hand; reads starting at a failing address raise."""

    def __init__(self) -> None:
        self.input: dict[int, int] = {}
        self.holding: dict[int, int] = {}
        self.failing: set[int] = set()
        self.short: dict[int, int] = {}
        self.reads: list[tuple[str, int, int]] = []
        self.gate: asyncio.Event | None = None

    def put(self, bank: dict[int, int], address: int, words: list[int]) -> None:
        for i, w in enumerate(words):
            bank[address + i] = w

    def read(self, kind: str, address: int, count: int) -> list[int]:
        self.reads.append((kind, address, count))
        if address in self.failing:
            raise OSError(f"no answer at {address}")
        bank = self.input if kind == "i" else self.holding
        n = min(count, self.short.get(address, count))
        return [bank.get(address + i, 0) for i in range(n)]


def pressure_hand(sn: str = "KXUTR0001") -> Hand:
    hand = Hand()
    hand.put(hand.input, 3050, text_words(sn))
    hand.put(hand.input, 3030, text_words("V1.2.3"))
    hand.put(hand.input, 3040, text_words("H2.0"))
    hand.holding[135] = 1
    hand.holding[101] = 1
    # Finger limits 0..85 everywhere, except a thumb joint of its own.
    hand.put(hand.holding, 240, [0] * 21)
    hand.put(hand.holding, 270, [8500] * 21)
    return hand


@pytest.fixture
def hand() -> Hand:
    """Routes the process-wide host callables to this test's hand."""
    h = pressure_hand()
    main_mod.set_modbus_read_input_callback(lambda s, a, n: h.read("i", a, n))
    main_mod.set_modbus_read_holding_callback(lambda s, a, n: h.read("h", a, n))
    main_mod.set_modbus_write_callback(lambda s, a, v: None)
    return h


SEQUENCE = [3050, 135, 3030, 3040, 101, 240, 270]


async def test_device_info_of_a_hand_that_answers(hand: Hand) -> None:
    ctx = DeviceContext()
    info = await ctx.tavi3_get_device_info(3)
    assert isinstance(info, main_mod.DeviceInfo)
    assert info.serial_number == "KXUTR0001"
    assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch
    assert info.firmware_version == "V1.2.3"
    assert info.hardware_version == "H2.0"
    assert info.sku_type is SkuType.MediumRight
    assert info.hand_type is HandType.Right
    assert [a for _, a, _ in hand.reads] == SEQUENCE


@pytest.mark.parametrize(
    "sn, expected",
    [
        ("KXUBL0001", ZelkoHardwareType.Tavi3Vexar),
        ("KXUTR0001", ZelkoHardwareType.Tavi3VexarTouch),
        ("KXUVR0001", ZelkoHardwareType.Tavi3VexarViveviRodur),
        ("KXPBL0001", ZelkoHardwareType.Tavi3Tolin),
        ("KXPTR0001", ZelkoHardwareType.Tavi3TolinTouch),
        ("KXDBL0001", ZelkoHardwareType.Tavi3Dalm),
        ("KXDTR0001", ZelkoHardwareType.Tavi3DalmTouch),
        ("KXUT", ZelkoHardwareType.Tavi3Vexar),
        ("KXUTX0001", ZelkoHardwareType.Tavi3Vexar),
        ("kxutr0001", ZelkoHardwareType.Tavi3Vexar),
    ],
)
async def test_serial_number_prefix_gives_hardware_type(hand: Hand, sn: str, expected) -> None:
    hand.put(hand.input, 3050, text_words(sn))
    ctx = DeviceContext()
    assert await ctx.tavi3_get_device_sn(1) == sn
    info = await ctx.tavi3_get_device_info(1)
    assert info.hardware_type is expected


@pytest.mark.parametrize(
    "failing, field, fallback",
    [
        (3050, "serial_number", ""),
        (3030, "firmware_version", ""),
        (3040, "hardware_version", ""),
        (101, "hand_type", HandType.Left),
        (101, "sku_type", SkuType.MediumLeft),
        (135, "hardware_type", ZelkoHardwareType.Tavi3Vexar),
    ],
)
async def test_failed_read_falls_back_and_sequence_goes_on(
    hand: Hand, failing: int, field: str, fallback
) -> None:
    hand.failing.add(failing)
    info = await DeviceContext().tavi3_get_device_info(2)
    assert getattr(info, field) == fallback
    assert [a for _, a, _ in hand.reads] == SEQUENCE
    if failing != 3030:
        assert info.firmware_version == "V1.2.3"


async def test_device_info_loads_joint_limits_and_vendor_into_the_context(hand: Hand) -> None:
    ctx = DeviceContext()
    await ctx.tavi3_get_device_info(1)
    # The vendor is now cached: a hand that stops answering the vendor register keeps it.
    hand.failing.add(135)
    assert await ctx.tavi3_get_touch_vendor(1) is TouchVendor.Pressure
    assert await ctx.get_touch_vendor(1) is TouchVendor.Pressure
    # A fresh context has nothing cached: the touch model is lowered.
    other = DeviceContext()
    assert await other.get_touch_vendor(1) is TouchVendor.Unknown


async def test_cached_touch_vendor_keeps_touch_model(hand: Hand) -> None:
    hand.holding[135] = 0
    ctx = DeviceContext()
    assert (await ctx.tavi3_get_device_info(1)).hardware_type is ZelkoHardwareType.Tavi3Vexar
    await ctx.tavi3_set_touch_vendor(1, TouchVendor.Matrix)
    info = await ctx.tavi3_get_device_info(1)
    assert info.hardware_type is ZelkoHardwareType.Tavi3VexarTouch
    assert await ctx.tavi3_get_touch_vendor(1) is TouchVendor.Matrix


@pytest.mark.parametrize("word, side", [(1, 1), (0, 2), (2, 2), (3, 2), (0xFFFF, 2)])
async def test_hand_type_matches_device_info(hand: Hand, word: int, side: int) -> None:
    hand.holding[101] = word
    ctx = DeviceContext()
    assert await ctx.tavi3_get_hand_type(0) == side
    info = await ctx.tavi3_get_device_info(0)
    assert (info.hand_type is HandType.Right) == (side == 1)


async def test_single_value_reads_raise_runtime_error(hand: Hand) -> None:
    ctx = DeviceContext()
    hand.failing.update({3050, 3030, 101})
    for call in (ctx.tavi3_get_device_sn, ctx.tavi3_get_device_fw_version, ctx.tavi3_get_hand_type):
        with pytest.raises(RuntimeError):
            await call(1)
    hand.failing.clear()
    hand.short[101] = 0
    with pytest.raises(RuntimeError, match="No values returned when reading register at address 101"):
        await ctx.tavi3_get_hand_type(1)


async def test_firmware_version_text(hand: Hand) -> None:
    hand.put(hand.input, 3030, [0x4142, 0x3132, 0, 0x4344])
    assert await DeviceContext().tavi3_get_device_fw_version(1) == "AB12"


async def test_unknown_serial_number_sets_vexar(hand: Hand, caplog) -> None:
    hand.put(hand.input, 3050, text_words("ZZZZ-1"))
    ctx = DeviceContext()
    with caplog.at_level(logging.WARNING, logger="kx_tavi3_sdk"):
        assert await ctx.tavi3_get_device_sn(1) == "ZZZZ-1"
    assert "Unknown SN format: ZZZZ-1" in caplog.text
    assert (await ctx.tavi3_get_device_info(1)).hardware_type is ZelkoHardwareType.Tavi3Vexar


@pytest.mark.parametrize("bad, error", [(256, OverflowError), (-1, OverflowError), (1.0, TypeError)])
async def test_binding_errors_raise_before_any_awaitable(hand: Hand, bad, error) -> None:
    ctx = DeviceContext()
    with pytest.raises(error):
        ctx.tavi3_get_device_info(bad)
    with pytest.raises(TypeError):
        ctx.tavi3_get_device_sn()
    assert hand.reads == []


def test_documentation_of_the_methods() -> None:
    assert DeviceContext.tavi3_get_hand_type.__text_signature__ == "($self, slave_id)"
    assert DeviceContext.tavi3_get_hand_type.__doc__.startswith("Get device hand type (Left/Right).")
    assert "Args:" not in DeviceContext.get_touch_vendor.__doc__
    assert "    slave_id: The slave ID of the device" in DeviceContext.tavi3_get_touch_vendor.__doc__
    assert DeviceContext.tavi3_get_device_info.__doc__.endswith(
        "Returns:\n    DeviceInfo object containing serial_number, firmware_version, hardware_type"
    )


ARGS = "Args:\n    slave_id: The slave ID of the device\n\n"
VENDOR_TEXT = (
    "Get Tavi3 tactile register vendor type.\n\n"
    "ViveviRodur is identified by hardware type (`ZelkoHardwareType.Tavi3VexarViveviRodur`),\n"
    "not by TouchVendor.\n\n"
)
VENDOR_RETURNS = "Returns:\n    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)"
DOCS = {
    "tavi3_get_device_info": (
        "Get device information (serial number, firmware version, hardware type)\n\n"
        "IMPORTANT: This method should be called after connecting to the device.\n"
        "It automatically sets the hardware type (hw_type) internally based on the\n"
        "device's serial number. This is required for touch-related APIs to work\n"
        "correctly, especially for CAN/CANFD protocols.\n\n"
        "NOTE: If the SN is not recognized, manually set a Tavi3 hardware type with\n"
        "`set_hardware_type()`.\n"
        "Use `set_hardware_type()` to manually override if needed.\n\n"
        + ARGS
        + "Returns:\n    DeviceInfo object containing serial_number, firmware_version, hardware_type"
    ),
    "get_touch_vendor": VENDOR_TEXT + VENDOR_RETURNS,
    "tavi3_get_touch_vendor": VENDOR_TEXT + ARGS + VENDOR_RETURNS,
    "tavi3_get_device_sn": "Get device serial number.\n\n" + ARGS + "Returns:\n    str: Device serial number",
    "tavi3_get_device_fw_version": (
        "Get device firmware version.\n\n" + ARGS + "Returns:\n    str: Firmware version string"
    ),
    "tavi3_get_hand_type": (
        "Get device hand type (Left/Right).\n\n"
        + ARGS
        + "Returns:\n    int: Hand type mapped to SkuType (1: Right, 2: Left)"
    ),
}


def test_each_method_has_its_exact_documentation_and_signature() -> None:
    # The methods sit in the class's own table in the order they are declared.
    assert [n for n in DeviceContext.__dict__ if n in DOCS] == list(DOCS)
    for name, doc in DOCS.items():
        method = getattr(DeviceContext, name)
        assert method.__text_signature__ == "($self, slave_id)", name
        assert method.__doc__ == doc, name
