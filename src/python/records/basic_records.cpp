// SerialPortCfg, FingertipPose and Tavi3SystemStatus.
#include "python/py_records.hpp"
#include "python/records/record_glue.hpp"

namespace kx::py {

namespace {

using records::construct;
using records::constructor_signature;
using records::desc_method;
using records::description_property;
using records::doc_with_constructor;
using records::method_noargs;
using records::read_only;
using records::record_spec;

// --- SerialPortCfg ---------------------------------------------------------------------------

zelko::SerialPortCfg make_serial_port_cfg(std::uint8_t slave_id, proto::Baudrate baudrate) {
    // Factories like this one are what construct calls for tp_new. The braces fill the fields by
    // position, so the parameters must keep the order of the struct's declaration.
    return {slave_id, baudrate};
}

// The names pair with the factory's parameters by position and are the keywords a Python caller
// uses.
constexpr const char* kSerialPortCfgParams[] = {"slave_id", "baudrate"};
constexpr CallSignature kSerialPortCfgSignature =
    constructor_signature<&make_serial_port_cfg>("SerialPortCfg", kSerialPortCfgParams);
constexpr const char* kSerialPortCfgDoc = "";

// Describes the class in steps that the other builders of this file repeat: a base spec with the
// doc text, the constructor, the read-only fields, then the methods.
ClassSpec serial_port_cfg_spec() {
    using N = zelko::SerialPortCfg;
    ClassSpec cls = record_spec<N>(
        "builtins.SerialPortCfg",
        doc_with_constructor<kSerialPortCfgSignature, &make_serial_port_cfg, kSerialPortCfgDoc>());
    // The flag and the Py_tp_new slot belong together; each builder of a constructible class sets
    // both.
    cls.constructible = true;
    cls.slots.push_back(
        {Py_tp_new,
         reinterpret_cast<void*>(&construct<N, kSerialPortCfgSignature, &make_serial_port_cfg>)});
    // The fields have getters alone, so Python sets them through the constructor and needs a new
    // object for other values.
    cls.getsets = {
        read_only<&N::slave_id>(
            "slave_id",
            "Slave ID for the Tavi3 transport.\n"
            "For Modbus/CANFD, range is 1~247 and common defaults are 126/127."),
        read_only<&N::baudrate>("baudrate", "Baud rate for the serial communication"),
        description_property<N, &zelko::format_serial_port_cfg>(),
    };
    // The method and the description property use the same formatter, so their texts cannot drift
    // apart.
    cls.methods = {desc_method<N, &zelko::format_serial_port_cfg>()};
    return cls;
}

// Constant initialization makes the cell usable from any other file's initializers; the builder is
// passed as an address and does not run here.
constinit ClassCell serial_port_cfg_cell("SerialPortCfg", &serial_port_cfg_spec);

// --- FingertipPose ---------------------------------------------------------------------------

zelko::FingertipPose make_fingertip_pose(float x, float y, float z, float rx, float ry, float rz) {
    // All six values are floats, so the compiler would accept a swapped pair. The order here, in
    // kPoseParams and in the struct must agree.
    return {x, y, z, rx, ry, rz};
}

constexpr const char* kPoseParams[] = {"x", "y", "z", "rx", "ry", "rz"};
constexpr CallSignature kPoseSignature =
    constructor_signature<&make_fingertip_pose>("FingertipPose", kPoseParams);
constexpr const char* kPoseDoc = "Fingertip 6-DoF pose in cartesian space";

ClassSpec fingertip_pose_spec() {
    using N = zelko::FingertipPose;
    ClassSpec cls =
        record_spec<N>("builtins.FingertipPose",
                       doc_with_constructor<kPoseSignature, &make_fingertip_pose, kPoseDoc>());
    cls.constructible = true;
    cls.slots.push_back(
        {Py_tp_new, reinterpret_cast<void*>(&construct<N, kPoseSignature, &make_fingertip_pose>)});
    // A null doc is allowed in a getset entry and means that the attribute has no doc string.
    cls.getsets = {
        read_only<&N::x>("x", nullptr),
        read_only<&N::y>("y", nullptr),
        read_only<&N::z>("z", nullptr),
        read_only<&N::rx>("rx", nullptr),
        read_only<&N::ry>("ry", nullptr),
        read_only<&N::rz>("rz", nullptr),
        description_property<N, &zelko::format_fingertip_pose>(),
    };
    cls.methods = {desc_method<N, &zelko::format_fingertip_pose>()};
    return cls;
}

constinit ClassCell fingertip_pose_cell("FingertipPose", &fingertip_pose_spec);

// --- Tavi3SystemStatus -----------------------------------------------------------------------

zelko::Tavi3SystemStatus make_system_status(std::uint8_t system_state, std::uint8_t error_code,
                                            std::uint16_t current_ma, std::uint16_t voltage_v,
                                            std::uint16_t power_w, std::uint16_t temperature_c) {
    // The last four values share one type, so a swap of, say, current_ma and voltage_v would
    // compile and give wrong readings. Keep this order equal to the struct and to
    // kSystemStatusParams.
    return {system_state, error_code, current_ma, voltage_v, power_w, temperature_c};
}

constexpr const char* kSystemStatusParams[] = {"system_state", "error_code", "current_ma",
                                               "voltage_v",    "power_w",    "temperature_c"};
constexpr CallSignature kSystemStatusSignature =
    constructor_signature<&make_system_status>("Tavi3SystemStatus", kSystemStatusParams);
constexpr const char* kSystemStatusDoc =
    "Tavi3 system status data from registers 1800–1804.\n"
    "\n"
    "Internal sampling rate: 5Hz. Host should poll at ≤5Hz.";

ClassSpec system_status_spec() {
    using N = zelko::Tavi3SystemStatus;
    ClassSpec cls = record_spec<N>(
        "builtins.Tavi3SystemStatus",
        doc_with_constructor<kSystemStatusSignature, &make_system_status, kSystemStatusDoc>());
    cls.constructible = true;
    cls.slots.push_back(
        {Py_tp_new,
         reinterpret_cast<void*>(&construct<N, kSystemStatusSignature, &make_system_status>)});
    // By the doc texts, register 1800 holds two fields: a value of 0x0102 means state 1 (Fault)
    // and error code 2 (NoCalibration). The split is not done here; the record and its constructor
    // take the two bytes separately.
    cls.getsets = {
        read_only<&N::system_state>(
            "system_state", "System state: 0=Normal, 1=Fault (high 8-bit of register 1800)"),
        read_only<&N::error_code>("error_code",
                                  "System error code: 0=Normal, 1=CommError, 2=NoCalibration, "
                                  "3=TempAbnormal (low 8-bit of register 1800)"),
        read_only<&N::current_ma>("current_ma", "System current (mA)"),
        read_only<&N::voltage_v>("voltage_v", "System voltage (V)"),
        read_only<&N::power_w>("power_w", "System power (W)"),
        read_only<&N::temperature_c>("temperature_c", "System temperature (°C)"),
        description_property<N, &zelko::format_tavi3_system_status>(),
    };
    // is_normal writes its text signature by hand. CPython takes the part before the "--" line as
    // __text_signature__ and shows the rest as the doc, so the line breaks around it must stay
    // exactly as they are.
    cls.methods = {
        desc_method<N, &zelko::format_tavi3_system_status>(),
        method_noargs<N, &zelko::is_normal>(
            "is_normal", "is_normal($self)\n--\n\nCheck if system is in normal state"),
    };
    return cls;
}

constinit ClassCell system_status_cell("Tavi3SystemStatus", &system_status_spec);

}  // namespace

PyTypeObject* serial_port_cfg_type_object() {
    return serial_port_cfg_cell.get();
}
PyTypeObject* fingertip_pose_type_object() {
    return fingertip_pose_cell.get();
}
PyTypeObject* tavi3_system_status_type_object() {
    return system_status_cell.get();
}

// Native status records reach Python here: the value moves into a new object without passing
// through make_system_status or any argument parsing. The other two classes of this file have no
// such function.
PyObject* tavi3_system_status_into_py(zelko::Tavi3SystemStatus value) {
    return into_py<Instance<zelko::Tavi3SystemStatus>>(system_status_cell, std::move(value));
}

}  // namespace kx::py
