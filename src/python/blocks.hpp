// The blocks in which the kit declares its rows (row_registry.hpp): the method families of
// DeviceContext and the groups of module functions, each under the label by which the type-stub
// records name it. A row names its block; a block that is not declared here (or beside the class
// whose only block it is) does not exist, so no row can stand in an unknown one.
#pragma once

#include "python/binding/row_registry.hpp"
#include "python/device_handle.hpp"

namespace kx::py::blocks {

// --- DeviceContext -----------------------------------------------------------------------------

// The method families. The class's method table holds them in the order of `class_rank`, the type
// stub in the order of `stub_rank`.
inline constexpr RowBlock kPyDevice{.label = "src/python/py_device",
                                    .owner = &device_context_cell,
                                    .class_rank = 0,
                                    .stub_rank = 0};
inline constexpr RowBlock kSystem{.label = "src/python/api/system",
                                  .owner = &device_context_cell,
                                  .class_rank = 1,
                                  .stub_rank = 1};
inline constexpr RowBlock kControl{.label = "src/python/api/tavi3_control",
                                   .owner = &device_context_cell,
                                   .class_rank = 2,
                                   .stub_rank = 2};
inline constexpr RowBlock kMotor{.label = "src/python/api/motor_tavi3",
                                 .owner = &device_context_cell,
                                 .class_rank = 3,
                                 .stub_rank = 4};
inline constexpr RowBlock kFingerExt{.label = "src/python/api/finger_ext",
                                     .owner = &device_context_cell,
                                     .class_rank = 4,
                                     .stub_rank = 6};
inline constexpr RowBlock kTrajectory{.label = "src/python/api/trajectory",
                                      .owner = &device_context_cell,
                                      .class_rank = 5,
                                      .stub_rank = 5};
inline constexpr RowBlock kTouch{.label = "src/python/api/touch_tavi3",
                                 .owner = &device_context_cell,
                                 .class_rank = 6,
                                 .stub_rank = 3};

// The sections of the families declared in more than one unit or header, in the order of each
// family's block: a row names its section, and its section's rows stand in declaration order.
enum class SystemSection { Identity, Firmware };
enum class ControlSection {
    JointCommands,
    ProtectCurrents,
    TeachingAndTouchScreen,
    Restart,
    BusSettings,
    Factory,
    Switches,
    Calibration,
    MotorErrorSettings,
    Versions,
    LimitWrites,
    SystemStatus,
    MitCommands,
    Servo,
};
enum class TrajectorySection {
    HandAndJointMotions,
    FingerAndThumbMotions,
    TeachingAndAdmittance,
    CollisionProtection,
};
enum class TouchSection { DataAndConfiguration, Matrix, Pressure };
// The module lists the version and logging functions before the serial port functions, and the
// port listing after them.
enum class PyModSection { VersionAndLogging, PortList };

// --- module functions --------------------------------------------------------------------------

// The module's initialiser adds each group, or each section of it, where the module's names list it
// (module.cpp).
inline constexpr RowBlock kPyMod{.label = "src/python/py_mod", .kind = RowBlock::Kind::Functions};
inline constexpr RowBlock kPySerial{.label = "src/python/py_serial",
                                    .kind = RowBlock::Kind::Functions};
inline constexpr RowBlock kPyConnection{.label = "src/python/py_connection",
                                        .kind = RowBlock::Kind::Functions};
inline constexpr RowBlock kPyDetect{.label = "src/python/py_detect",
                                    .kind = RowBlock::Kind::Functions};
inline constexpr RowBlock kPyZqwl{.label = "src/python/py_zqwl", .kind = RowBlock::Kind::Functions};
inline constexpr RowBlock kPySocketcan{.label = "src/python/py_socketcan",
                                       .kind = RowBlock::Kind::Functions};
inline constexpr RowBlock kCallback{.label = "src/python/callback",
                                    .kind = RowBlock::Kind::Functions};

}  // namespace kx::py::blocks
