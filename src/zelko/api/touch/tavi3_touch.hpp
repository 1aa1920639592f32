// The touch operations of a hand: configuring, calibrating and reading the pressure or matrix
// tactile sensors of its 11 modules. Every operation runs while its caller holds the context's
// lock (the touch methods wait for it; the data collector takes it only when it is free) and never
// takes it itself. Their records go to `kx_tavi3_sdk::zelko::api::tavi3_touch`.
//
// The operations that serve both sensor kinds route by the touch vendor recorded for the slave
// (Matrix: the matrix registers; Pressure and Unknown alike: the pressure registers) and fail for
// slave ids 248..255, which have no record; the matrix maintenance operations and the summary read
// need no record and serve every slave id.
#pragma once

#include "zelko/api/touch/tavi3_touch_calibration.hpp"
#include "zelko/api/touch/tavi3_touch_full_read.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/api/touch/tavi3_touch_matrix.hpp"
#include "zelko/api/touch/tavi3_touch_read.hpp"
#include "zelko/api/touch/tavi3_touch_settings.hpp"
