// One scan of a port at a time, among the scans that wait without a thread (an awaitable's): the
// scans of one port would take turns on its line for every probe, each holding a thread while it
// waits for the line. Queued for the port's turn, they hold none; the line is the same one, so a
// burst of scans over a few ports takes no longer, and only as many threads as ports.
//
// A port is known as its line is (serial/line_lock.hpp): by the device its name leads to, so two
// names of one device share a turn as they share a line. A name that leads to nothing has a turn
// of its own.
#pragma once

#include <memory>
#include <string>

#include "utils/runtime/fifo_mutex.hpp"

namespace kx::zelko {

using ScanTurn = rt::FifoMutex<>;

// The turn of the scans of the port named `port` (one for the process, a forked child's own),
// kept while someone holds it or waits for it.
std::shared_ptr<ScanTurn> scan_turn(const std::string& port);

}  // namespace kx::zelko
