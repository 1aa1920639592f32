// The records a thread makes for the call it holds the GIL for wait for that call's end, which is
// near, without waking the delivery thread (CallRecords, python_bridge.hpp). A thread that gives
// the GIL up may wait long: those records go to the delivery thread first.
#pragma once

#include "utils/runtime/call_tally.hpp"

namespace kx::log {

// For as long as this thread gives the GIL up: its records for the call it holds the GIL for no
// longer wait for the call's end; those that did go to the delivery thread now.
class HeldRecordsLetGo {
public:
    HeldRecordsLetGo();
    ~HeldRecordsLetGo();
    HeldRecordsLetGo(const HeldRecordsLetGo&) = delete;
    HeldRecordsLetGo& operator=(const HeldRecordsLetGo&) = delete;

private:
    const rt::TallyRef* held_;
};

}  // namespace kx::log
