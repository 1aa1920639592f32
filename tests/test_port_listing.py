"""The two port listings handed to Python: compact JSON text as bytes."""

import inspect
import json

import pytest

import main_mod


@pytest.mark.parametrize("call", [
    lambda: main_mod.list_available_ports(),
    lambda: main_mod.available_usb_ports(0x10C4, 0xEA60),
    lambda: main_mod.available_usb_ports(vid=0, pid=0xFFFF),
])
def test_listing_is_json_bytes_of_port_name_objects(call):
    raw = call()
    assert isinstance(raw, bytes)
    ports = json.loads(raw)
    assert isinstance(ports, list)
    assert all(set(p) == {"port_name"} for p in ports)
    assert raw == json.dumps(ports, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.mark.parametrize("args, error, text", [
    ((0x10000, 1), OverflowError, "out of range integral type conversion attempted"),
    ((-1, 1), OverflowError, "out of range integral type conversion attempted"),
    (("1", 1), TypeError, "argument 'vid': "),
    ((1,), TypeError, "available_usb_ports() missing 1 required positional argument: 'pid'"),
])
def test_usb_ids_are_unsigned_16_bit(args, error, text):
    with pytest.raises(error) as info:
        main_mod.available_usb_ports(*args)
    assert str(info.value).startswith(text)


def test_signatures():
    assert str(inspect.signature(main_mod.available_usb_ports)) == "(vid, pid)"
    assert str(inspect.signature(main_mod.list_available_ports)) == "()"
