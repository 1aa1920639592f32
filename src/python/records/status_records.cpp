// Tavi3MotorStatusData and Tavi3TouchData: the bulk motor status and one tactile sample.
#include "python/py_records.hpp"
#include "python/records/record_glue.hpp"

namespace kx::py {

namespace {

using records::construct;
using records::constructor_signature;
using records::desc_method;
using records::description_property;
using records::doc_with_constructor;
using records::read_only;
using records::record_spec;

// --- Tavi3MotorStatusData --------------------------------------------------------------------

zelko::Tavi3MotorStatusData make_motor_status(std::vector<std::uint16_t> statuses,
                                              std::vector<float> velocities,
                                              std::vector<float> positions,
                                              std::vector<float> currents,
                                              std::vector<std::uint16_t> errors) {
    // Fields are filled by position. statuses and errors share one type, as do the three float
    // lists, so a swapped pair would compile and show up only as wrong data.
    return {std::move(statuses), std::move(velocities), std::move(positions), std::move(currents),
            std::move(errors)};
}

constexpr const char* kMotorParams[] = {"statuses", "velocities", "positions", "currents",
                                        "errors"};
// The required count is the position of the last parameter whose type has no default: if none of
// the five has one, it steps 1, 2, 3, 4, 5 and every list must be given.
constexpr CallSignature kMotorSignature =
    constructor_signature<&make_motor_status>("Tavi3MotorStatusData", kMotorParams);
// doc_with_constructor takes this by reference as a template argument, so it must be a named
// constant with static storage; a literal in its place would not compile.
constexpr const char* kMotorDoc = "Tavi3 motor status data for all 21 motors";

ClassSpec motor_status_spec() {
    using N = zelko::Tavi3MotorStatusData;
    ClassSpec cls =
        record_spec<N>("builtins.Tavi3MotorStatusData",
                       doc_with_constructor<kMotorSignature, &make_motor_status, kMotorDoc>());
    cls.constructible = true;
    // The signature and maker must be the pair used for the doc above, or the signature shown to
    // Python would differ from the arguments accepted.
    cls.slots.push_back(
        {Py_tp_new, reinterpret_cast<void*>(&construct<N, kMotorSignature, &make_motor_status>)});
    cls.getsets = {
        read_only<&N::statuses>("statuses", "Motor status codes (21 values)"),
        read_only<&N::velocities>("velocities", "Motor velocities in float (21 values)"),
        read_only<&N::positions>("positions", "Motor positions in float (21 values)"),
        read_only<&N::currents>("currents", "Motor currents in float (21 values)"),
        read_only<&N::errors>("errors", "Motor error codes (21 values)"),
        description_property<N, &zelko::format_tavi3_motor_status_data>(),
    };
    // Uses the same formatter as the description property, so desc() and description give the same
    // text.
    cls.methods = {desc_method<N, &zelko::format_tavi3_motor_status_data>()};
    return cls;
}

constinit ClassCell motor_status_cell("Tavi3MotorStatusData", &motor_status_spec);

// --- Tavi3TouchData (made by the kit only) ---------------------------------------------------

ClassSpec touch_data_spec() {
    using N = zelko::Tavi3TouchData;
    // A plain doc without a text signature, since this class sets no Py_tp_new.
    ClassSpec cls =
        record_spec<N>("builtins.Tavi3TouchData", "Tavi3 touch data for all 11 modules");
    // Reading `modules` copies the field and converts it anew every time, so code that loops over
    // it does better to keep one result.
    cls.getsets = {
        read_only<&N::summary>("summary",
                               "Summary force values (42 values exactly mapping to 4100~4141)"),
        read_only<&N::modules>("modules",
                               "Per-module tactile array data (11 modules, varying point counts)"),
        description_property<N, &zelko::format_tavi3_touch_data>(),
    };
    cls.methods = {desc_method<N, &zelko::format_tavi3_touch_data>()};
    return cls;
}

constinit ClassCell touch_data_cell("Tavi3TouchData", &touch_data_spec);

}  // namespace

PyTypeObject* tavi3_motor_status_data_type_object() {
    return motor_status_cell.get();
}
PyTypeObject* tavi3_touch_data_type_object() {
    return touch_data_cell.get();
}

// The value is moved into the new object, so a caller that passes a temporary pays for no copy of
// the five lists.
PyObject* tavi3_motor_status_data_into_py(zelko::Tavi3MotorStatusData value) {
    return into_py<Instance<zelko::Tavi3MotorStatusData>>(motor_status_cell, std::move(value));
}

PyObject* tavi3_touch_data_into_py(zelko::Tavi3TouchData value) {
    return into_py<Instance<zelko::Tavi3TouchData>>(touch_data_cell, std::move(value));
}

}  // namespace kx::py
