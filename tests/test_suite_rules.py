"""What the suite's own set-up (tests/conftest.py) keeps, seen in a run of a small test file with
it: a test that passed leaves no process running, a hang past a test's bound names its rule, a
Debug check that ends the process says which rule broke, a warning in the project's own code
fails the test that gave it, and a test that drives a fake is judged on the premise its fakes
kept: made again where they missed their schedule, without asking for it."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import pytest

from simulated_hand import moments
from tests.support import fake_schedule, leftovers
from tests.support.fake_schedule import made_again_sync
from tests.support.probe_module import load_probe, needs_probe
from tests.support.python_process import CHILD, kit_env
from tests.support.rules import MAKER_NEVER_WAITS, NO_OWN_WARNING, NO_PROCESS_LEFT
from tests.support.skips import OUTSIDE_THE_KIT

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run_suite(tmp_path: pathlib.Path, source: str) -> subprocess.CompletedProcess:
    """Runs `source` as a test file with the suite's configuration and set-up."""
    test = tmp_path / "test_case.py"
    test.write_text(textwrap.dedent(source))
    return subprocess.run([*CHILD, sys.executable, "-m", "pytest", "-c",
                           str(ROOT / "pyproject.toml"), "-p", "tests.conftest", "-p",
                           "no:cacheprovider", "-q", str(test)],
                          cwd=ROOT, env=kit_env(), capture_output=True, text=True, timeout=120)


def still_running(marker: str) -> list[str]:
    """The processes left to this one (it adopts orphans) whose command line has `marker`."""
    return [c for c in leftovers.end_leftovers() if marker in c]


def test_a_passed_test_with_a_rule_bound_leaves_no_watcher_running(tmp_path):
    ended = run_suite(tmp_path, """
        import pytest

        @pytest.mark.bound(37, rule="a rule of the case")
        def test_passes():
            pass
        """)
    assert ended.returncode == 0, ended.stdout + ended.stderr
    assert not still_running("36.5"), f"broken rule: {NO_PROCESS_LEFT}: the watcher's wait"


def test_a_passed_test_that_leaves_a_process_running_fails_naming_the_rule(tmp_path):
    ended = run_suite(tmp_path, """
        import subprocess

        def test_passes_but_leaves_a_sleep():
            subprocess.Popen(["sleep", "41"])
        """)
    assert ended.returncode == 1 and NO_PROCESS_LEFT in ended.stdout, ended.stdout + ended.stderr
    assert "sleep 41" in ended.stdout
    assert not still_running("sleep 41"), "the process left was ended"


def test_a_test_past_its_bound_names_the_rule_it_breaks(tmp_path):
    ended = run_suite(tmp_path, """
        import time
        import pytest

        @pytest.mark.bound(1, rule="a rule of the case")
        def test_hangs():
            time.sleep(30)
        """)
    assert ended.returncode != 0
    assert "ended at its bound of 1 s: broken rule: a rule of the case" in ended.stderr, \
        ended.stderr[-3000:]


@needs_probe
def test_a_failed_debug_check_shows_its_sentence_in_the_run(tmp_path):
    """A Debug check ends the test process at once: its sentence must not stay in a capture that
    the process never prints."""
    if not load_probe().DeviceContext().probe_debug_checks():
        pytest.skip(OUTSIDE_THE_KIT + "a build without Debug checks (NDEBUG)")
    ended = run_suite(tmp_path, """
        from tests.support.probe_module import load_probe

        async def test_a_maker_polls_its_own_tally():
            await load_probe().DeviceContext().probe_wait_for_own_record("poll")
        """)
    assert ended.returncode != 0
    assert MAKER_NEVER_WAITS in ended.stdout + ended.stderr, ended.stdout + ended.stderr[-3000:]


# Where a warning is given and what it is: whether it fails the test that gave it.
WARNINGS = {
    "in the tests": ("warnings.warn_explicit('w', RuntimeWarning, OWN, 1)", True),
    "a deprecation in the tests": (
        "warnings.warn_explicit('w', DeprecationWarning, OWN, 1)", False),
    "in the build tree": ("warnings.warn_explicit('w', RuntimeWarning, BUILT, 1)", False),
    "in a library": ("warnings.warn_explicit('w', RuntimeWarning, warnings.__file__, 1)", False),
    "an exception a thread could only report": (
        "t = threading.Thread(target=lambda: 1 / 0); t.start(); t.join()", True),
}


@pytest.mark.parametrize("case", WARNINGS)
def test_a_warning_in_the_projects_own_code_fails_the_test_that_gave_it(tmp_path, case):
    statement, fails = WARNINGS[case]
    ended = run_suite(tmp_path, f"""
        import threading
        import warnings

        OWN = {str(ROOT / "tests" / "test_x.py")!r}
        BUILT = {str(ROOT / "build" / "native" / "x.py")!r}

        def test_gives_a_warning():
            {statement}
        """)
    said = ended.stdout + ended.stderr[-3000:]
    assert ended.returncode == (1 if fails else 0), said
    assert (f"broken rule: {NO_OWN_WARNING}" in ended.stdout) == fails, said
    assert "1 warning" in ended.stdout, "the warning is shown as any other: " + said


# A test whose fake (a hand on a pseudo-terminal, or one on the CAN FD bus behind the host's CAN
# callables) answers 80 ms after its start, while, in the runs the case names, the machine holds
# the test's process up (its threads wait for a processor that a busy process takes), or the test
# holds the interpreter (a C call that keeps it, as the kit may); it fails in the runs the case
# names. Each run adds a line to RUNS.
HELD_FAKE = """
    import contextlib
    import ctypes
    import pathlib
    import time

    from simulated_hand import rtu_codec as rtu
    from simulated_hand.fake_hand import FakeHand
    from simulated_hand.pty_server import FakeRtuPty
    from tests.support.machine_hold import machine_hold
    from tests.support.timed_can_bus import TimedCanBus, TimedHand

    RUNS = pathlib.Path({runs!r})
    HOLD_THE_INTERPRETER = ctypes.PyDLL(None).usleep

    @contextlib.contextmanager
    def pty_hand():
        with FakeRtuPty(FakeHand()) as server:
            server.send(b"\\x00", 0.08)
            yield

    @contextlib.contextmanager
    def can_fd_hand():
        frame = rtu.with_crc(bytes([1, rtu.READ_HOLDING, 0, 0, 0, 1]))
        TimedCanBus([TimedHand(1, 0.08)]).tx(1, len(frame), frame)
        yield

    def test_reads_a_value():
        with RUNS.open("a") as runs:
            runs.write("run\\n")
        run = len(RUNS.read_text().split())
        hold = {hold} if run in {held} else None
        with {fake}():
            if hold is not None:
                hold()
            time.sleep(0.05)
        assert run not in {failed}, "a wrong value"
"""

RUNS = fake_schedule.RUNS
EVERY_RUN = list(range(1, RUNS + 1))
MACHINE = "machine_hold(0.2)"
INTERPRETER = "lambda: HOLD_THE_INTERPRETER(200_000)"
# The fake; what holds it up, in which runs, and the runs in which the case failed: how many runs
# it takes, how the test ends, and what its output says.
JUDGED = {
    "a failure where the fake kept its schedule stands at once": (
        "pty_hand", MACHINE, [], [1], 1, 1, [fake_schedule.BROKEN_RULE,
                                             "the failure above is the kit's",
                                             "AssertionError: a wrong value", "the fakes' moments",
                                             "bytes the test put on the line"]),
    "a failure where the machine held the fake is made again": (
        "pty_hand", MACHINE, [1], [1], 2, 0, ["made again, as a fake missed its schedule",
                                              "bytes the test put on the line left"]),
    "a fake the machine held in every run fails naming the premise": (
        "pty_hand", MACHINE, EVERY_RUN, EVERY_RUN, RUNS, 1,
        [f"{fake_schedule.NOT_KEPT} in any of {RUNS} runs", fake_schedule.PREMISE,
         "AssertionError: a wrong value", "for a processor", "<- late"]),
    "a pass where the machine held the fake is made again": (
        "pty_hand", MACHINE, [1], [], 2, 0, ["made again, as a fake missed its schedule"]),
    "a pass where the machine held the fake in every run fails naming the premise": (
        "pty_hand", MACHINE, EVERY_RUN, [], RUNS, 1,
        [f"{fake_schedule.NOT_KEPT} in any of {RUNS} runs", "each run passed"]),
    "a fake held by the interpreter, not the machine, fails at once as the kit's": (
        "pty_hand", INTERPRETER, [1], [1], 1, 1, [fake_schedule.BROKEN_RULE, "the kit's doing",
                                                  "AssertionError: a wrong value"]),
    "a failure where the CAN FD bus kept its schedule stands at once": (
        "can_fd_hand", MACHINE, [], [1], 1, 1, [fake_schedule.BROKEN_RULE,
                                                "slave 1's answer to the read_holding of slave 1"]),
    "a failure where the machine held the CAN FD bus is made again": (
        "can_fd_hand", MACHINE, [1], [1], 2, 0, ["made again, as a fake missed its schedule",
                                                 "for a processor"]),
}


@pytest.mark.parametrize("case", JUDGED)
def test_a_test_that_drives_a_fake_is_judged_on_the_premise_its_fake_kept(tmp_path, case):
    fake, hold, held, failed, runs, status, said = JUDGED[case]
    by_the_machine = hold == MACHINE

    # A loaded machine holds a pseudo-terminal up often: a run it held, where the case meant none,
    # is made again, more times than a case of the kit's is.
    tries = 3 * fake_schedule.TRIES

    def run_case(tries=iter(range(tries))):
        record = tmp_path / f"runs-{next(tries)}"
        ended = run_suite(tmp_path, HELD_FAKE.format(runs=str(record), fake=fake, hold=hold,
                                                     held=held, failed=failed))
        # A run the machine was not made to hold that missed its schedule all the same, or a
        # hold that came too late to meet the fake's answer: a loaded machine.
        machine_held = held if by_the_machine else []
        if any((f"run {n}: " in ended.stdout) != (n in machine_held) for n in range(1, runs + 1)):
            return None
        if machine_held and fake_schedule.BROKEN_RULE in ended.stdout:
            return None
        return ended, len(record.read_text().split())

    ended, made = made_again_sync(run_case, "the fake kept its schedule where the case let it",
                                  tries)
    out = ended.stdout + ended.stderr[-3000:]
    assert ended.returncode == status, out
    assert made == runs, out
    for text in said:
        assert text in ended.stdout, out


# A request held up in a pseudo-terminal's kernel side never reaches the fake, which then notes
# nothing of it: a hold-up of the line alone makes the run one whose fakes missed their schedule.
LINES = {
    "a line that carried bytes at once": ([], True),
    "a line that took 40 ms, while no request was at the fake": ([(0.05, 0.04)], False),
    "a line that took 20 ms: a busy machine's slice, which voids no pass": ([(0.05, 0.02)], False),
}


@pytest.mark.parametrize("line", LINES)
def test_a_held_line_is_a_missed_schedule(line):
    line_lags, kept = LINES[line]
    book = moments.Book(0.0, requests=[(0.01, "a request")], line_lags=line_lags,
                        worst_line_lag=max([took for _, took in line_lags], default=0.001))
    book.closed = 0.2
    judged = fake_schedule.Judgement(book)
    assert judged.kept == kept, judged.moments()
    assert judged.kept_for(passed=True) == (max([0, *(t for _, t in line_lags)]) <= 0.03)
    took = f"a pseudo-terminal took {line_lags[0][1] * 1000:.0f} ms" if line_lags else "took"
    assert (took in judged.misses()) == (not kept)


# Only the machine excuses a run: a reply due at 50 ms that left when the case says, while the
# watcher saw the waits the case names, (since, to, seconds in all, thread, seconds at once): is a
# failure of the run the kit's, is a pass of it, and was the late reply the kit's doing. A wait of
# a busy machine's slice, near a reply that left on time, excuses a failure but voids no pass.
WAITS = {
    "a reply on time, no thread waiting": (0.050, [], True, True, False),
    "a reply 40 ms late while no thread waited: the interpreter, the kit's": (
        0.090, [(0.04, 0.06, 0.001, 7, 0.001)], True, True, True),
    "a reply 40 ms late while its thread waited 40 ms at once": (
        0.090, [(0.05, 0.09, 0.04, 7, 0.04)], False, False, False),
    "a reply 40 ms late while two threads waited 20 ms each in turn": (
        0.090, [(0.05, 0.07, 0.02, 7, 0.005), (0.07, 0.09, 0.02, 8, 0.005)], False, False, False),
    "a reply on time while a thread that works waited 20 ms in short waits": (
        0.050, [(0.04, 0.06, 0.02, 7, 0.002)], True, True, False),
    "a reply on time while a thread waited 20 ms at once": (
        0.050, [(0.035, 0.055, 0.02, 7, 0.02)], False, True, False),
    "a reply 20 ms late while its thread waited 20 ms at once": (
        0.070, [(0.05, 0.07, 0.02, 7, 0.02)], False, True, False),
    "a reply on time while a thread waited 40 ms at once": (
        0.050, [(0.03, 0.07, 0.04, 7, 0.04)], False, False, False),
    "a request that came as a thread had waited 15 ms at once": (
        0.050, [(0.005, 0.025, 0.015, 7, 0.015)], False, True, False),
    "a request that came as a thread had waited 40 ms at once": (
        0.050, [(0.0, 0.025, 0.04, 7, 0.04)], False, False, False),
}


@pytest.mark.parametrize("case", WAITS)
def test_only_the_machines_waits_excuse_a_run(case):
    left, waits, kept_failed, kept_passed, kits = WAITS[case]
    book = moments.Book(0.0, requests=[(0.02, "a request")], waits=waits, counted=True,
                        replies=[moments.Reply("the reply", 0.05, left)])
    book.closed = 0.2
    judged = fake_schedule.Judgement(book)
    assert judged.kept_for(passed=False) == kept_failed, judged.moments()
    assert judged.kept_for(passed=True) == kept_passed, judged.moments()
    assert bool(judged.kits_late) == kits, judged.moments()
    assert ("the kit's doing" in judged.moments()) == kits


def test_replies_that_left_out_of_their_order_are_a_missed_schedule():
    """Two replies due 2 ms apart, the later one out first, each well within the slack."""
    book = moments.Book(0.0, counted=True, replies=[moments.Reply("the first", 0.050, 0.054),
                                                    moments.Reply("the second", 0.052, 0.053)])
    book.closed = 0.2
    judged = fake_schedule.Judgement(book)
    assert not judged.kept, judged.moments()
    assert "the second left before the first, though due 2.0 ms later" in judged.misses()


# A request a test found the kit sent 40 ms late, between 0 and 100 ms, carried by thread 7: a
# failure of the run is the kit's unless thread 7 waited for a processor as long in the span, or a
# garbage collection (thread, since, to), holding the interpreter, waited so in its pass; the
# waits of a thread that merely ran meanwhile excuse nothing.
LATE_SENDS = {
    "no thread waited": ([], [], True),
    "its thread waited 40 ms": ([(0.02, 0.06, 0.04, 7, 0.04)], [], False),
    "its thread waited 40 ms, half of it before the span": ([(-0.04, 0.04, 0.04, 7, 0.04)], [],
                                                            True),
    "another thread waited 60 ms": ([(0.02, 0.08, 0.06, 8, 0.06)], [], True),
    "a collection's thread waited 60 ms in its pass": ([(0.02, 0.08, 0.06, 8, 0.06)],
                                                       [(0.01, 0.09, 8)], False),
    "a collection's thread waited 60 ms, but after its pass": ([(0.02, 0.08, 0.06, 8, 0.06)],
                                                               [(0.0, 0.01, 8)], True),
}


@pytest.mark.parametrize("case", LATE_SENDS)
def test_a_late_send_is_the_kits_unless_the_machine_held_its_threads(case):
    waits, collections, kits = LATE_SENDS[case]
    book = moments.Book(0.0, waits=waits, counted=True, collections=collections,
                        late_sends=[moments.LateSend("the read", 0.0, 0.1, 0.04, frozenset({7}))])
    book.closed = 0.2
    judged = fake_schedule.Judgement(book)
    assert judged.kept == kits, judged.moments()
    assert ("the read went out 40 ms late" in judged.misses()) == (not kits)
