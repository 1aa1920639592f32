"""Shared set-up of the Python tests."""

import logging

# The log bridge caches each target's logger and enabled levels on the target's first record, and
# never looks again: the kit's loggers must be at Debug before the module can log anything.
logging.getLogger("kx_tavi3_sdk").setLevel(logging.DEBUG)

import main_mod  # noqa: E402,F401  (deliberately after the logging set-up)
