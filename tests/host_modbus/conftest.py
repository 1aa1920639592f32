from tests.support.fixtures import host_modbus_hand  # noqa: F401
