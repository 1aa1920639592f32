"""A warning that Python gives in the project's own code fails the test that gave it: a green
run's log shows none. Own code is any file of the checkout outside its build tree (the tests, the
simulated hand, the scripts), and the kit's module called from them; an exception that Python
could only report (one raised in a finalizer or a thread) counts wherever it came from. A
deprecation counts nowhere: a newer library deprecates what the code calls without a change of
ours."""

from __future__ import annotations

import warnings
from pathlib import Path

import pytest

from tests.support.rules import NO_OWN_WARNING

ROOT = Path(__file__).resolve().parents[2]
NOT_OWN = (ROOT / "build", ROOT / ".venv")
REPORTED = (pytest.PytestUnraisableExceptionWarning, pytest.PytestUnhandledThreadExceptionWarning)


def is_own(message: warnings.WarningMessage) -> bool:
    if issubclass(message.category, (DeprecationWarning, PendingDeprecationWarning)):
        return False
    if issubclass(message.category, REPORTED):
        return True
    path = Path(message.filename).resolve()
    return path.is_relative_to(ROOT) and not any(path.is_relative_to(p) for p in NOT_OWN)


def _failing_on_own_warnings():
    """Runs a phase of a test and gives its warnings on to pytest's own record of them; fails the
    phase, once it is done, when one of them is the project's own."""
    caught: list[warnings.WarningMessage] = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            result = yield
    finally:
        for message in caught:
            warnings.warn_explicit(message.message, message.category, message.filename,
                                   message.lineno, source=message.source)
    own = [f"{m.filename}:{m.lineno}: {m.category.__name__}: {m.message}"
           for m in caught if is_own(m)]
    if own:
        pytest.fail(f"broken rule: {NO_OWN_WARNING}:\n" + "\n".join(own), pytrace=False)
    return result


@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_runtest_setup(item):
    return (yield from _failing_on_own_warnings())


@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_runtest_call(item):
    return (yield from _failing_on_own_warnings())


@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_runtest_teardown(item):
    return (yield from _failing_on_own_warnings())
