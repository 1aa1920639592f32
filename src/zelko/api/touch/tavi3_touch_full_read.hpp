// One complete tactile sample of a slave: the 42 summary values and the data of all 11 modules.
//
// The read does not give up on one module: on a matrix hand, and on a pressure hand whose data
// mode is TactileArray, a failed request costs a warning, a pause of 10 ms (a stop point, with the
// context's lock still held) and zeros in the place of its modules, and an unreadable enable mask
// or point-count block falls back to all modules and 60 points. Only the summary of a pressure
// hand in ForceSummary mode, and a slave id without record, fail the whole read.
#pragma once

#include <cstdint>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/records.hpp"

namespace kx::zelko {

// Runs while the caller holds the context's lock: the method waits for it, the data collector
// takes it only when it is free.
Result<Tavi3TouchData> read_all_touch_data(DeviceState& state, std::uint8_t slave_id,
                                           const rt::StopToken& token);

}  // namespace kx::zelko
