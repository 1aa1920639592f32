// The Python classes of the sample buffers, Tavi3MotorStatusBuffer and Tavi3TouchDataBuffer: a
// handle on a shared buffer (zelko/shared_buffer.hpp) that a data collector fills, and the
// arguments through which a collector's constructor takes the buffer of such an object.
#pragma once

#include <memory>

#include "python/binding/args.hpp"
#include "python/binding/py.hpp"
#include "python/binding/stub_type.hpp"
#include "zelko/shared_buffer.hpp"

namespace kx::py {

PyTypeObject* tavi3_motor_status_buffer_type_object();
PyTypeObject* tavi3_touch_data_buffer_type_object();

// The buffer of a Python buffer object, shared with whoever takes it.
struct MotorBufferArg {
    std::shared_ptr<zelko::MotorStatusBuffer> buffer;
};
struct TouchBufferArg {
    std::shared_ptr<zelko::TouchDataBuffer> buffer;
};

// Only an object of the class; anything else (None included) fails with TypeError "'{}' object
// is not an instance of '{}'" ("'None' is not an instance of '{}'").
template <>
struct Arg<MotorBufferArg> {
    static bool convert(PyObject* obj, MotorBufferArg& out);
};
template <>
struct Arg<TouchBufferArg> {
    static bool convert(PyObject* obj, TouchBufferArg& out);
};

template <>
struct StubClassName<MotorBufferArg> {
    static constexpr const char* kName = "Tavi3MotorStatusBuffer";
};
template <>
struct StubClassName<TouchBufferArg> {
    static constexpr const char* kName = "Tavi3TouchDataBuffer";
};

}  // namespace kx::py
