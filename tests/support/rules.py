"""The words of the rules that the suite's tests name when one breaks, each in one place: the
Debug checks of the module print the same sentences."""

LEVEL_BEFORE_FORMAT = ("a record below the level its target's Python logger allows is never "
                       "formatted")
# The Debug check of a take of a call's records, or a wait for one, anywhere else.
WAITED_FOR_AT_HAND_OVER = ("records are waited for only at an outcome's hand-over, holding no "
                           "kit lock")
# The Debug check of a call's work asking its own tally.
MAKER_NEVER_WAITS = "a record maker never waits for its own record"
NO_PROCESS_LEFT = "no test leaves a process running after it passed"
