// CollisionProtectionConfig: the SDK-side collision and stall protection settings of one slave,
// the one record whose fields Python may change.
#include <type_traits>

#include "python/py_records.hpp"
#include "python/records/record_glue.hpp"

namespace kx::py {

namespace {

using records::construct;
using records::read_write;
using records::record_spec;
using N = zelko::CollisionProtectionConfig;

// A parameter left out takes the field's default; one given, even None, must convert.
constexpr N kDefaults{};
// Takes both the type and the value of a default from kDefaults, so a changed default in the
// native struct reaches Python without an edit here. The expression inside decltype has a const
// reference type, which remove_cvref_t strips to the plain field type.
template <auto Member>
using FieldDefault = Default<std::remove_cvref_t<decltype(kDefaults.*Member)>, kDefaults.*Member>;

// Each parameter names its field, which ties it to the right default.
// CollisionProtectionConfig(max_current=500) gives an object with 500 in that field and the values
// of kDefaults in the other seven.
N make_config(FieldDefault<&N::enable> enable, FieldDefault<&N::source> source,
              FieldDefault<&N::max_position_error> max_position_error,
              FieldDefault<&N::max_current> max_current,
              FieldDefault<&N::debounce_time_ms> debounce_time_ms,
              FieldDefault<&N::max_cached_status_age_ms> max_cached_status_age_ms,
              FieldDefault<&N::strategy> strategy,
              FieldDefault<&N::auto_clear_time_ms> auto_clear_time_ms) {
    // Each wrapper converts to its field's type here. The fields are filled by position, so a new
    // field must be added at the same place in the struct, the parameters, this list and kParams.
    return {enable,
            source,
            max_position_error,
            max_current,
            debounce_time_ms,
            max_cached_status_age_ms,
            strategy,
            auto_clear_time_ms};
}

// The position links a name to a parameter of make_config, so a swapped pair would silently send a
// keyword's value to another field.
constexpr const char* kParams[] = {"enable",
                                   "source",
                                   "max_position_error",
                                   "max_current",
                                   "debounce_time_ms",
                                   "max_cached_status_age_ms",
                                   "strategy",
                                   "auto_clear_time_ms"};
constexpr CallSignature kSignature =
    records::constructor_signature<&make_config>("CollisionProtectionConfig", kParams);
constexpr const char* kDoc = "";  // the text signature alone

// Follows the same steps as the other record builders, with setters beside the getters. It adds no
// methods and no description property of its own.
ClassSpec config_spec() {
    ClassSpec cls = record_spec<N>("builtins.CollisionProtectionConfig",
                                   records::doc_with_constructor<kSignature, &make_config, kDoc>());
    cls.constructible = true;
    cls.slots.push_back(
        {Py_tp_new, reinterpret_cast<void*>(&construct<N, kSignature, &make_config>)});
    // Assignment changes the record inside the Python object. As an example of the debounce text,
    // debounce_time_ms = 100 means a window of 200 ms; with a sample each 10 ms that is 20 frames,
    // and 10 violations trigger. With very few frames in the window, the minimum of 2 violations
    // decides.
    cls.getsets = {
        read_write<&N::enable>(
            "enable",
            "Enable SDK-side collision and stall protection for SDK-owned streaming loops."),
        read_write<&N::source>(
            "source",
            "Feedback source used to decide whether a joint is in collision/stall state."),
        read_write<&N::max_position_error>(
            "max_position_error", "Maximum allowed absolute position tracking error in degrees."),
        read_write<&N::max_current>("max_current",
                                    "Maximum allowed absolute feedback current in mA."),
        read_write<&N::debounce_time_ms>(
            "debounce_time_ms",
            "Required violation duration before collision is confirmed.\n"
            "When debounce_time_ms > 0, the SDK measures the actual sampling period via EMA,\n"
            "then monitors a sliding window of duration `debounce_time_ms * 2` and triggers\n"
            "if >= 50% of the sample frames inside the window are violations.\n"
            "A minimum of 2 violation samples is always enforced regardless of frequency."),
        read_write<&N::max_cached_status_age_ms>(
            "max_cached_status_age_ms",
            "Maximum age of cached motor telemetry that collision detection may reuse.\n"
            "\n"
            "When DataCollector or another status read refreshed the cache within this window,\n"
            "collision detection reuses that sample. Otherwise it reads fresh motor status."),
        read_write<&N::strategy>("strategy",
                                 "Protection command sent once after collision is confirmed."),
        read_write<&N::auto_clear_time_ms>(
            "auto_clear_time_ms",
            "Duration to keep collision_active visible and guarded after protection triggers.\n"
            "\n"
            "Set to 0 to keep the state active until tavi3_reset_collision_state is called."),
    };
    return cls;
}

// The one cell behind the type object, the conversion to Python and the argument check below, so
// all three agree on the class.
constinit ClassCell config_cell("CollisionProtectionConfig", &config_spec);

}  // namespace

PyTypeObject* collision_protection_config_type_object() {
    return config_cell.get();
}
// Hands out the cell itself for code that must test an object against the class or create one,
// where the bare type object is not enough.
ClassCell& collision_protection_config_cell() {
    return config_cell;
}

// The new object owns its record, so a change made to it in Python stays in that object and does
// not reach the native settings it came from.
PyObject* collision_protection_config_into_py(zelko::CollisionProtectionConfig value) {
    return into_py<Instance<N>>(config_cell, std::move(value));
}

bool Arg<zelko::CollisionProtectionConfig>::convert(PyObject* obj,
                                                    zelko::CollisionProtectionConfig& out) {
    // The buffer arguments share their buffer with the Python object, but this one fills out with
    // a copy. A config edited in Python therefore has to be passed again before the change takes
    // effect.
    return records::copy_record_argument(obj, config_cell, out);
}

}  // namespace kx::py
