// Discovery in Python: the list call tavi3_auto_detect, the older single-device searches, the
// skip switch, the streaming class Tavi3AutoDetector and scan_canfd_devices (which the module
// lists with the ZQWL functions, py_zqwl.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/py.hpp"
#include "python/py_connection.hpp"

namespace kx::py {

PyTypeObject* tavi3_auto_detector_type_object();

// How long scan_canfd_devices gives each candidate to answer unless the caller says.
inline constexpr std::uint64_t kCanFdScanTimeoutMs = 500;
using CanFdScanTimeoutMs = Default<std::uint64_t, kCanFdScanTimeoutMs>;

// The awaitable of scan_canfd_devices: the first of the candidate slave ids (the kit's own list
// when None) that answers on the context's CAN FD bus within the time-out, or None.
Ref scan_canfd_devices(ContextArg ctx, std::optional<std::vector<std::uint8_t>> candidate_ids,
                       CanFdScanTimeoutMs timeout_ms);

}  // namespace kx::py
