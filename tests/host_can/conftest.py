from tests.support.fixtures import host_can_hand  # noqa: F401
