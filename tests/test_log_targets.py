"""Every log record names the module path of its source as its target; a misspelt target would
send records to a Python logger nobody configures. The known module paths of the kit:"""

import pathlib
import re

KNOWN_TARGETS = {
    "kx_tavi3_sdk::callback::callback_rs",
    "kx_tavi3_sdk::can::kestrix",
    "kx_tavi3_sdk::can::socketcan",
    "kx_tavi3_sdk::can::zqwl",
    "kx_tavi3_sdk::modbus::canfd_ctx",
    "kx_tavi3_sdk::modbus::device_ctx",
    "kx_tavi3_sdk::python::api::tavi3_control",
    "kx_tavi3_sdk::python::py_collector",
    "kx_tavi3_sdk::python::py_connection",
    "kx_tavi3_sdk::python::py_device",
    "kx_tavi3_sdk::python::py_socketcan",
    "kx_tavi3_sdk::python::py_zqwl",
    "kx_tavi3_sdk::serial::base",
    "kx_tavi3_sdk::serial::serialport",
    "kx_tavi3_sdk::utils::logging",
    "kx_tavi3_sdk::zelko::api::device_info",
    "kx_tavi3_sdk::zelko::api::factory",
    "kx_tavi3_sdk::zelko::api::tavi3_motor",
    "kx_tavi3_sdk::zelko::api::tavi3_touch",
    "kx_tavi3_sdk::zelko::api::tavi3_trajectory",
    "kx_tavi3_sdk::zelko::config",
    "kx_tavi3_sdk::zelko::data_collector",
    "kx_tavi3_sdk::zelko::device_ota",
    "kx_tavi3_sdk::zelko::device_scanner",
}

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"


def test_every_target_in_the_sources_is_a_known_module_path():
    found = set()
    for path in SRC.rglob("*.[ch]pp"):
        found.update(re.findall(r'"(kx_tavi3_sdk::[a-z0-9_:]+)"', path.read_text()))
    assert found, "no log targets found: the source tree moved?"
    assert found <= KNOWN_TARGETS, sorted(found - KNOWN_TARGETS)
