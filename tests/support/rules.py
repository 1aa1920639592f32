"""The words of the rules that the suite's tests name when one breaks, each in one place: the
Debug checks of the module print the same sentences."""

LEVEL_BEFORE_FORMAT = ("a record below the level its target's Python logger allows is never "
                       "formatted")
# The Debug check of a take of a call's records, or a wait for one, anywhere else.
WAITED_FOR_AT_HAND_OVER = ("records are waited for only where an outcome is delivered, holding "
                           "no kit lock")
# The Debug check of a call's work asking its own tally.
MAKER_NEVER_WAITS = "a record maker never waits for its own record"
NO_HANG = "no call of the kit, nor the interpreter's exit, hangs"
NO_PROCESS_LEFT = "no test leaves a process running after it passed"
NO_OWN_WARNING = "a run gives no warning in the project's own code"
# Where the kit runs log handlers, and what a handler may do there.
HANDLER_MAY_CALL_THE_KIT = "a handler may call the kit on whatever thread the kit runs it"
INTERRUPT_REACHES_THE_CALLER = ("a handler's exception that is no Exception reaches the caller "
                                "whose call made the record")
LOOP_RUNS_ITS_OWN_HANDLERS = ("the loop's thread runs handlers only for records of work done on "
                              "it")
HANDLER_THREAD_BOUND = ("a burst of calls that log takes no more threads than Python's own "
                        "executor would")
RECORDS_GET_A_FREE_THREAD = ("a call's records wait for another's blocked handler only while no "
                             "other thread may take them")
HANDLERS_AS_WIDE_AS_THE_EXECUTOR = ("a slow handler runs on as many threads at once as the loop's "
                                    "own executor runs, as Python's twin does, and no more")
RECORDS_BEFORE_THE_OUTCOME = "each call's records are handed over before its outcome"
RECORDS_WHILE_THE_WORK_RUNS = ("a record reaches its handler within a few milliseconds of being "
                               "made while no handler blocks, whatever its maker does next")
NONE_DROPPED_WHERE_PYTHON_DROPS_NONE = ("a burst of awaited calls that outruns the handlers is "
                                        "slowed to their pace: every record reaches them, none is "
                                        "dropped, as with Python's executor and logging")
DROPS_COUNTED_IN_ONE_WARN = ("what a full queue drops is counted in one Warn record once the "
                             "handlers catch up")
NOTHING_LOST_AT_EXIT = ("every record made before the program's end is handed to a handler or "
                        "counted in the exit's line")
HANDLERS_RUN_WHERE_PYTHON_RUNS_THEM = ("a record's handlers run where Python's logging would run "
                                       "them: on the caller's thread for its own work, on a "
                                       "worker for a worker's, on the delivery thread for the rest")
HANDLER_WAITS_AS_PYTHONS = ("a handler that waits for a call whose records come to it waits as "
                            "Python's would")
RECORDS_FLOW_WHILE_CALLS_WAIT = ("records reach their handlers as they are made, however many "
                                 "calls are in flight and whatever the pools' threads wait for")
THREADS_FOR_WORK_THAT_RUNS = ("a burst of calls that wait holds threads only for the work that "
                              "can run at once, and a few: work that cannot go on waits without one")
A_BURST_LEAVES_NO_THREAD = ("the threads a burst of calls starts beyond the pools' own workers "
                            "leave once it is over")
NEXT_CALLER_GOES_ON = ("the next caller of a context goes on while the call before it is "
                       "delivered: that call's handlers may wait for it")
HOST_CALLABLE_MAY_CALL_THE_KIT = ("a host callable may call the kit, the very operation that "
                                  "called it included, and the call returns")
CANCELLED_WAITING_CALL_NEVER_RUNS = ("a call cancelled while it waits for its place in the "
                                     "executor's width never runs, and ends once, cancelled")
