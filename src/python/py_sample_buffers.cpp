// Tavi3MotorStatusBuffer and Tavi3TouchDataBuffer: one design over two record types. Every
// record handed out becomes a new Python object after the buffer's lock is released.
#include "python/py_sample_buffers.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "python/binding/class_method_frame.hpp"
#include "python/binding/native_object.hpp"
#include "python/py_records.hpp"
#include "python/records/record_glue.hpp"

namespace kx::py {

namespace {

using zelko::SharedBuffer;
using zelko::Tavi3MotorStatusData;
using zelko::Tavi3TouchData;

// The value inside a buffer object: its share of the buffer.
template <class Record>
struct BufferHandle {
    // Shared ownership is what connects Python to a collector: the collector's argument takes a
    // second shared_ptr to the same buffer, so the buffer outlives whichever side goes away first.
    std::shared_ptr<SharedBuffer<Record>> buffer;
};

template <class Record>
BufferHandle<Record> make_buffer(std::uint64_t max_size) {
    // Each call allocates a separate buffer, so two Python objects share records only if they are
    // the same object. max_size goes to the buffer's constructor unchanged.
    return {std::make_shared<SharedBuffer<Record>>(max_size)};
}

// --- the methods -----------------------------------------------------------------------------

template <class Record>
std::size_t buffer_len(const BufferHandle<Record>& b) {
    return b.buffer->len();
}

template <class Record>
bool buffer_is_empty(const BufferHandle<Record>& b) {
    return b.buffer->is_empty();
}

template <class Record>
Status buffer_clear(const BufferHandle<Record>& b) {
    b.buffer->clear();
    // The empty Status is the success value, as in the init functions of the adapters.
    return {};
}

template <class Record>
std::vector<Record> buffer_pop_all(const BufferHandle<Record>& b) {
    // The records come back by value, so the Python list built from them holds nothing that still
    // points into the buffer.
    return b.buffer->pop_all();
}

template <class Record>
std::vector<Record> buffer_pop_latest(const BufferHandle<Record>& b, std::uint64_t count) {
    return b.buffer->pop_latest(count);
}

// The optional lets "no record" reach the caller as a value of its own, without an exception and
// without a made-up record.
template <class Record>
std::optional<Record> buffer_peek_latest(const BufferHandle<Record>& b) {
    return b.buffer->peek_latest();
}

template <class Record>
std::uint64_t buffer_sequence(const BufferHandle<Record>& b) {
    return b.buffer->sequence();
}

// Each doc string is the method's text signature alone.
template <class Record>
constexpr auto kLen = class_method<&buffer_len<Record>>("len", "");
template <class Record>
constexpr auto kIsEmpty = class_method<&buffer_is_empty<Record>>("is_empty", "");
template <class Record>
constexpr auto kClear = class_method<&buffer_clear<Record>>("clear", "");
template <class Record>
constexpr auto kPopAll = class_method<&buffer_pop_all<Record>>("pop_all", "");
// A variable template produces code only for the record types that a row names, so this one costs
// the touch class nothing.
template <class Record>
constexpr auto kPopLatest = class_method<&buffer_pop_latest<Record>>("pop_latest", {"count"}, "");
template <class Record>
constexpr auto kPeekLatest = class_method<&buffer_peek_latest<Record>>("peek_latest", "");
template <class Record>
constexpr auto kSequence = class_method<&buffer_sequence<Record>>("sequence", "");

// --- the classes -----------------------------------------------------------------------------

constexpr const char* kMaxSizeParams[] = {"max_size"};
// The signature is a named constant at namespace scope because buffer_spec takes it as a reference
// template argument, which must refer to an object with static storage. The parameter types come
// from make_buffer and the names from kMaxSizeParams.
constexpr CallSignature kMotorBufferSignature =
    records::constructor_signature<&make_buffer<Tavi3MotorStatusData>>("Tavi3MotorStatusBuffer",
                                                                       kMaxSizeParams);
constexpr CallSignature kTouchBufferSignature =
    records::constructor_signature<&make_buffer<Tavi3TouchData>>("Tavi3TouchDataBuffer",
                                                                 kMaxSizeParams);
// A string literal cannot itself be a template argument, so the text needs a named constant to
// reach doc_with_constructor.
constexpr const char* kBufferDoc = "";

// Builds the description of either class. Record fixes the handle type and the factory, and
// Signature goes both into the doc text and into tp_new, so what help() shows and what a call
// accepts come from one source.
template <class Record, const CallSignature& Signature>
ClassSpec buffer_spec(const char* qualified_name) {
    using N = BufferHandle<Record>;
    ClassSpec cls = records::record_spec<N>(
        qualified_name,
        records::doc_with_constructor<Signature, &make_buffer<Record>, kBufferDoc>());
    cls.constructible = true;
    // A type slot stores a plain void*, hence the cast. The instantiation of construct carries the
    // handle type, the signature and the factory, so nothing has to be looked up at the call.
    cls.slots.push_back({Py_tp_new, reinterpret_cast<void*>(
                                        &records::construct<N, Signature, &make_buffer<Record>>)});
    return cls;
}

// ClassCell takes a builder without arguments, so this function and the next bind the template
// arguments and the qualified name.
ClassSpec motor_buffer_spec() {
    return buffer_spec<Tavi3MotorStatusData, kMotorBufferSignature>(
        "builtins.Tavi3MotorStatusBuffer");
}

ClassSpec touch_buffer_spec() {
    return buffer_spec<Tavi3TouchData, kTouchBufferSignature>("builtins.Tavi3TouchDataBuffer");
}

// constinit guarantees that the cells are ready before any dynamic initializer runs, whatever the
// order of the source files. They store just the address of the builder at that point.
constinit ClassCell motor_buffer_class("Tavi3MotorStatusBuffer", &motor_buffer_spec);
constinit ClassCell touch_buffer_class("Tavi3TouchDataBuffer", &touch_buffer_spec);

// The row blocks are constexpr and name their owner by the address of this function.
ClassCell& motor_buffer_cell() {
    return motor_buffer_class;
}
ClassCell& touch_buffer_cell() {
    return touch_buffer_class;
}

using Motor = Tavi3MotorStatusData;
using Touch = Tavi3TouchData;

// Each class has one block, its methods in this order; the touch buffer has no pop_latest.
constexpr RowBlock kMotorBufferRows{.label = "src/zelko/shared_buffer",
                                    .owner = &motor_buffer_cell};
// Both blocks carry the same label, so the owner is what tells them apart.
constexpr RowBlock kTouchBufferRows{.label = "src/zelko/shared_buffer",
                                    .owner = &touch_buffer_cell};

KX_ROW(kMotorLen, kMotorBufferRows, kLen<Motor>);
KX_ROW(kMotorIsEmpty, kMotorBufferRows, kIsEmpty<Motor>);
KX_ROW(kMotorClear, kMotorBufferRows, kClear<Motor>);
KX_ROW(kMotorPopAll, kMotorBufferRows, kPopAll<Motor>);
KX_ROW(kMotorPopLatest, kMotorBufferRows, kPopLatest<Motor>);
KX_ROW(kMotorPeekLatest, kMotorBufferRows, kPeekLatest<Motor>);
KX_ROW(kMotorSequence, kMotorBufferRows, kSequence<Motor>);

KX_ROW(kTouchLen, kTouchBufferRows, kLen<Touch>);
KX_ROW(kTouchIsEmpty, kTouchBufferRows, kIsEmpty<Touch>);
KX_ROW(kTouchClear, kTouchBufferRows, kClear<Touch>);
KX_ROW(kTouchPopAll, kTouchBufferRows, kPopAll<Touch>);
KX_ROW(kTouchPeekLatest, kTouchBufferRows, kPeekLatest<Touch>);
KX_ROW(kTouchSequence, kTouchBufferRows, kSequence<Touch>);

// The shared buffer inside `obj`, taken under a shared borrow.
template <class Record, class Out>
bool take_buffer(PyObject* obj, ClassCell& cell, Out& out) {
    // A null result has two meanings: the object is of another class, or the check itself failed
    // and left an exception. The next test separates them, so that a pending exception is not
    // replaced by the TypeError.
    auto* found = downcast<Instance<BufferHandle<Record>>>(obj, cell);
    if (!found) {
        if (!PyErr_Occurred()) raise_not_an_instance(obj, cell.name());
        return false;
    }
    // The borrow lasts until the function returns and covers the read of the handle. If it is
    // refused, the conversion ends before the value is touched.
    SharedBorrow borrow(found->borrow);
    if (!borrow) return false;
    // Copying the shared_ptr adds an owner and copies no records. The collector later works on the
    // buffer without needing the Python object or a borrow on it.
    out.buffer = found->value.buffer;
    return true;
}

}  // namespace

PyTypeObject* tavi3_motor_status_buffer_type_object() {
    return motor_buffer_class.get();
}

PyTypeObject* tavi3_touch_data_buffer_type_object() {
    return touch_buffer_class.get();
}

// The record type selects the object layout and the cell selects the class that is checked, so the
// two must belong together here and in the touch version.
bool Arg<MotorBufferArg>::convert(PyObject* obj, MotorBufferArg& out) {
    return take_buffer<Motor>(obj, motor_buffer_class, out);
}

bool Arg<TouchBufferArg>::convert(PyObject* obj, TouchBufferArg& out) {
    return take_buffer<Touch>(obj, touch_buffer_class, out);
}

}  // namespace kx::py
