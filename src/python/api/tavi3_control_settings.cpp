// The setting rows of the control family of DeviceContext: six on/off switches, the two bus
// settings and the slave id, one holding register each. Their three runs stand apart in the
// family's block.
//
// A row that is one register exchange is declared as its call and the reading of its reply; the
// rest run an operation on the locked state. Every check of an operation fails the awaitable,
// never the call.
#include <cstdint>

#include "modbus/attempt_rules.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "python/api/tavi3_control_forms.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/settings/tavi3_bus_settings.hpp"

namespace kx::py {

namespace {

using namespace control_forms;
using proto::RegAddrTavi3;

// Each of the three constants names a section of the control block, and a row lands in the section
// it is declared with. Passing another constant moves the row within the block, wherever it stands
// in the source.
constexpr RowSection kTeachingAndTouchScreenRows{blocks::kControl,
                                                 blocks::ControlSection::TeachingAndTouchScreen};
constexpr RowSection kBusSettingsRows{blocks::kControl, blocks::ControlSection::BusSettings};
constexpr RowSection kSwitchesRows{blocks::kControl, blocks::ControlSection::Switches};

// --- teaching mode and touch screen --------------------------------------------------------------

KX_ROW(kSetTeachingMode, kTeachingAndTouchScreenRows,
       switch_setter<RegAddrTavi3::TeachingMode>("tavi3_set_teaching_mode",
                                                 "Enter or exit teaching mode."));
// The getter and its setter name the same register as a template argument. Changing it in one
// alone would make the pair write one register and read another, without a compile error.
KX_ROW(kGetTeachingMode, kTeachingAndTouchScreenRows,
       switch_getter<RegAddrTavi3::TeachingMode>("tavi3_get_teaching_mode",
                                                 "Get teaching mode state."));
KX_ROW(kSetTouchScreen, kTeachingAndTouchScreenRows,
       switch_setter<RegAddrTavi3::TouchScreenSwitch>("tavi3_set_touch_screen",
                                                      "Set touch screen switch."));
KX_ROW(kGetTouchScreen, kTeachingAndTouchScreenRows,
       switch_getter<RegAddrTavi3::TouchScreenSwitch>("tavi3_get_touch_screen",
                                                      "Get touch screen switch state."));

// --- bus settings and slave id -------------------------------------------------------------------

KX_ROW(kGetRs485Baudrate, kBusSettingsRows,
       exchange_method<&zelko::register_read_call<RegAddrTavi3::Rs485Baudrate>,
                       &zelko::rs485_baudrate_reply>(
           "tavi3_get_rs485_baudrate", {"slave_id"},
           "Get RS485 Baudrate (Baudrate enum values use Mbps-style bps values: 1/2/3/5)"));
// The call builds the write and write_outcome reads its reply. The types given to write_outcome
// follow the row's arguments, here the slave id and the Baudrate, and have to change along with
// them.
KX_ROW(kSetRs485Baudrate, kBusSettingsRows,
       exchange_method<&zelko::rs485_baudrate_write_call,
                       &zelko::write_outcome<std::uint8_t, proto::Baudrate>>(
           "tavi3_set_rs485_baudrate", {"slave_id", "baudrate"},
           "Set RS485 Baudrate (Baudrate enum values use Mbps-style bps values: 1/2/3/5)"));
// RS485 and CANFD have separate enums with different values: by the doc strings 3 exists only for
// RS485 and 4 only for CANFD. Each getter therefore needs the reply reader of its own bus.
KX_ROW(kGetCanFdBaudrate, kBusSettingsRows,
       exchange_method<&zelko::register_read_call<RegAddrTavi3::CanFdBaudrate>,
                       &zelko::canfd_baudrate_reply>(
           "tavi3_get_canfd_baudrate", {"slave_id"},
           "Get CANFD Baudrate (BaudrateCAN enum values use Mbps-style bps values: 1/2/4/5)"));
// Takes a BaudrateCAN, so the RS485 enum does not fit in its place even where both list the same
// number, such as 5.
KX_ROW(kSetCanFdBaudrate, kBusSettingsRows,
       exchange_method<&zelko::canfd_baudrate_write_call,
                       &zelko::write_outcome<std::uint8_t, proto::BaudrateCAN>>(
           "tavi3_set_canfd_baudrate", {"slave_id", "baudrate"},
           "Set CANFD Baudrate (BaudrateCAN enum values use Mbps-style bps values: 1/2/4/5)"));
// slave_id says which device to ask, and the reply carries the id held in that device's register.
KX_ROW(kGetSlaveId, kBusSettingsRows,
       exchange_method<&zelko::register_read_call<RegAddrTavi3::SlaveId>, &zelko::slave_id_reply>(
           "tavi3_get_slave_id", {"slave_id"}, "Get Slave ID"));
// Both arguments are a std::uint8_t, so the compiler cannot tell them apart: the first addresses
// the device, the second is the value to write. With 1 and 2, the write goes to slave 1 and
// carries 2.
KX_ROW(
    kSetSlaveId, kBusSettingsRows,
    exchange_method<&zelko::slave_id_write_call, &zelko::write_outcome<std::uint8_t, std::uint8_t>>(
        "tavi3_set_slave_id", {"slave_id", "new_slave_id"}, "Set Slave ID"));

// --- buzzer, vibration, software e-stop and broadcast id -----------------------------------------

KX_ROW(kSetBuzzerSwitch, kSwitchesRows,
       switch_setter<RegAddrTavi3::BuzzerSwitch>("tavi3_set_buzzer_switch", "Set buzzer switch."));
// As with the other switches, the register is the only thing that sets this getter apart; the
// arguments and the reading of the reply come from switch_getter.
KX_ROW(kGetBuzzerSwitch, kSwitchesRows,
       switch_getter<RegAddrTavi3::BuzzerSwitch>("tavi3_get_buzzer_switch",
                                                 "Get buzzer switch state."));
KX_ROW(kSetVibrationSwitch, kSwitchesRows,
       switch_setter<RegAddrTavi3::VibrationSwitch>("tavi3_set_vibration_switch",
                                                    "Set vibration switch."));
KX_ROW(kGetVibrationSwitch, kSwitchesRows,
       switch_getter<RegAddrTavi3::VibrationSwitch>("tavi3_get_vibration_switch",
                                                    "Get vibration switch state."));
// The e-stop is written through the same form as the buzzer or vibration switch. This row adds no
// priority, lock rule or confirmation of its own.
KX_ROW(kSetSoftwareEStop, kSwitchesRows,
       switch_setter<RegAddrTavi3::SoftwareEStop>("tavi3_set_software_e_stop",
                                                  "Enable or disable software e-stop."));
KX_ROW(kGetSoftwareEStop, kSwitchesRows,
       switch_getter<RegAddrTavi3::SoftwareEStop>("tavi3_get_software_e_stop",
                                                  "Get software e-stop state."));
// The leading space in the doc string is part of the text that Python shows.
KX_ROW(kSetUseBroadcastId, kSwitchesRows,
       switch_setter<RegAddrTavi3::UseBroadcastId>("tavi3_set_use_broadcast_id",
                                                   " Enable or disable using broadcast ID."));
// Reads the flag for using the broadcast id, not an id; the device's own id comes from
// tavi3_get_slave_id.
KX_ROW(kGetUseBroadcastId, kSwitchesRows,
       switch_getter<RegAddrTavi3::UseBroadcastId>("tavi3_get_use_broadcast_id",
                                                   "Get broadcast ID usage state."));

}  // namespace

}  // namespace kx::py
