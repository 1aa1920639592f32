// Identity reads of a hand: who it is (serial number, model, versions, side) and, as their
// lasting effect, the slave's cached hardware type, touch vendor and joint-limit row.
//
// Every operation runs while its caller has exclusive use of `state` (the context's lock, or a
// discovery context nothing else shares). A stop of `token` ends a sequence at its current wait
// with Error::cancelled(); the cache writes made before stay. Slave ids 248..255 have no cache
// slot: they are read like any other, their cache reads give the defaults and their writes are
// dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/zelko/enums.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/device.hpp"
#include "zelko/records.hpp"

namespace kx::zelko {

// Register TouchVendor: its low byte names the tactile sensor fitted.
inline constexpr std::uint16_t kTouchVendorRegister = address_of(proto::RegAddrTavi3::TouchVendor);

// The plain model of a touch model (VexarTouch -> Vexar, TolinTouch -> Tolin, DalmTouch ->
// Dalm); every other model, VexarViveviRodur included, stays as it is.
proto::ZelkoHardwareType plain_hardware_type(proto::ZelkoHardwareType hardware_type);

// The vendor named by the low byte of register 135: 1 Pressure, 2 Matrix, else Unknown.
proto::TouchVendor touch_vendor_from_word(std::uint16_t word);

// The full identity read: serial number, hardware type (from the serial number's prefix, or the
// cached type when the serial number is empty), touch vendor (the cached one when the hand names
// none; with none cached a touch model is lowered to its plain model), firmware and hardware
// version, side, and the joint-limit refresh. Every read is one attempt and a failed read leaves
// its field at its fallback (empty texts; MediumLeft and Left for the side); the only error is
// cancellation.
Result<DeviceInfo> read_device_info(DeviceState& state, std::uint8_t slave_id,
                                    const rt::StopToken& token);

// read_device_info after the Info record "slave[{}] get_device_info".
Result<DeviceInfo> get_device_info(DeviceState& state, std::uint8_t slave_id,
                                   const rt::StopToken& token);

// read_device_info under `deadline`: when it passes, the sequence stops where it is and the
// result is an error of kind TimedOut.
Result<DeviceInfo> read_detected_device_info(DeviceState& state, std::uint8_t slave_id,
                                             rt::Clock::time_point deadline,
                                             const rt::StopToken& token);

// Presence probe: one read of holding register 108 (count 1, one attempt; modbus::read_presence).
// Gives the word when the read succeeds with a non-zero first word; a failed read (its error
// dropped), an empty reply or a zero word give nothing. The probe's `bound` counts from when its
// request goes out: the wait for the line's turn behind another search or context, and for a
// quiet line after an earlier candidate, never eats the candidate's time.
// When the bound passes before the answer, the probe ends with an error of kind TimedOut; a stop
// of `token` gives Error::cancelled(). It fails in no other way.
Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    rt::Clock::duration bound,
                                                    const rt::StopToken& token);
// Without a deadline of its own.
Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    const rt::StopToken& token);

// One read of holding register 135; an empty reply fails with "No value returned when reading
// touch vendor register", a failed read with the register layer's error.
Result<proto::TouchVendor> read_touch_vendor(DeviceState& state, std::uint8_t slave_id,
                                             const rt::StopToken& token);

// The vendor by the rules of the identity read, against the cached hardware type: stores the
// vendor found and, when none is known, lowers a cached touch model. Only cancellation fails.
Result<proto::TouchVendor> resolve_touch_vendor(DeviceState& state, std::uint8_t slave_id,
                                                const rt::StopToken& token);

// The serial number; on success the cached hardware type becomes hardware_type_from_sn of it,
// even for an empty or unknown text (20). A failed read changes nothing and yields its error.
Result<std::string> read_device_sn(DeviceState& state, std::uint8_t slave_id,
                                   const rt::StopToken& token);

}  // namespace kx::zelko
