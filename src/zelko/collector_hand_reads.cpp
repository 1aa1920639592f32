// The collector's reads wired to the hand's own operations.
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/touch/tavi3_touch_full_read.hpp"
#include "zelko/data_collector.hpp"

namespace kx::zelko {

CollectorReads hand_reads() {
    return {&read_all_motor_status, &read_all_touch_data};
}

}  // namespace kx::zelko
