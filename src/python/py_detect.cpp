// The discovery functions of the module and the streaming detector class.
#include "python/py_detect.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/zelko/enums.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/native_object.hpp"
#include "python/blocks.hpp"
#include "python/enum_class.hpp"
#include "python/logging/python_bridge.hpp"
#include "python/py_connection.hpp"
#include "python/py_records.hpp"
#include "python/records/record_glue.hpp"
#include "utils/runtime/channel.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/runtimes.hpp"
#include "zelko/bit_rates.hpp"
#include "zelko/device_scanner.hpp"
#include "zelko/modbus_auto_open.hpp"
#include "zelko/scan_turns.hpp"

namespace kx::py {

namespace {

using zelko::DetectedDevice;
using zelko::ScanConfig;
using zelko::ScannedDevice;

// Both the list call and the detector probe the broadcast id first unless told otherwise.
using ProbeBroadcastFirst = Default<bool, true>;

// The arguments shared by the list call and the detector, as Python gave them: each made with
// every value, the defaults being the rows' own.
struct ScanArgs {
    // The two callers feed this field differently. tavi3_auto_detect stores the inverse of its
    // scan_all, so its default of false becomes true here, while the detector passes its own
    // stop_on_first unchanged, false by default.
    bool stop_on_first;
    std::optional<std::string> port;
    std::optional<proto::ZelkoProtocolType> protocol;
    std::optional<std::uint8_t> slave_id;
    // Both rates are kept as the enum members Python gave and become numbers only in config(). An
    // empty optional means the caller did not choose a rate.
    std::optional<proto::Baudrate> modbus_baudrate;
    std::optional<proto::BaudrateCAN> canfd_data_baudrate;
    bool broadcast;

    // Builds a fresh ScanConfig on each call and leaves the arguments untouched, so the detector
    // can call it once per __anext__. The flag is the only input that is not an argument of the
    // Python call: null for the list call, the detector's shared flag for the streaming class.
    ScanConfig config(zelko::StopFlag flag) const {
        ScanConfig c;
        c.stop_on_first = stop_on_first;
        c.port = port;
        c.protocol = protocol;
        c.slave_id = slave_id;
        // Assigned only when given, so that without a choice the field keeps the value ScanConfig
        // starts with. The CAN FD rate below follows the same rule.
        if (modbus_baudrate) c.modbus_baudrate = zelko::baudrate_bps(*modbus_baudrate);
        if (canfd_data_baudrate) {
            c.canfd_data_baudrate = zelko::baudrate_can_bps(*canfd_data_baudrate);
        }
        c.broadcast = broadcast;
        c.stop_flag = std::move(flag);
        return c;
    }
};

// --- tavi3_auto_detect -----------------------------------------------------------------------

Ref tavi3_auto_detect(Default<bool, false> scan_all, std::optional<std::string> port,
                      std::optional<proto::ZelkoProtocolType> protocol,
                      std::optional<std::uint8_t> slave_id,
                      std::optional<proto::Baudrate> modbus_baudrate,
                      std::optional<proto::BaudrateCAN> canfd_data_baudrate,
                      ProbeBroadcastFirst broadcast) {
    // The fields are filled by position, so this list must follow the declaration order of
    // ScanArgs. Several neighbours are optionals of different types, but the two bools at the ends
    // would swap without a compile error.
    ScanArgs args{!scan_all,       std::move(port),     protocol, slave_id,
                  modbus_baudrate, canfd_data_baudrate, broadcast};
    return Ref::steal(awaitable<std::vector<DetectedDevice>>(
        [config = args.config(nullptr)](
            const rt::StopToken& token) -> Result<std::vector<DetectedDevice>> {
            // The callback has nothing to deliver here: the list call takes its devices from the
            // returned vector once the scan is over, where the detector sends each one on as it is
            // found.
            std::vector<ScannedDevice> found =
                zelko::auto_detect_devices(config, &zelko::ignore_found_device, token);
            std::vector<DetectedDevice> out;
            out.reserve(found.size());
            // Each device is moved out of found, which is not read again. A scan that found
            // nothing gives an empty list, not an error.
            for (ScannedDevice& d : found) out.push_back(zelko::to_detected_device(std::move(d)));
            return out;
        }));
}

// --- the single-device searches --------------------------------------------------------------

// (ZelkoProtocolType, port name, Baudrate, slave id).
struct FoundModbusDevice {
    // Wrapped in a type of its own so that the four-element tuple form below belongs to this
    // result alone and not to every ModbusAutoOpenResult.
    zelko::ModbusAutoOpenResult value;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed before it and opened again after it. It must also come before the search
// below, whose completion converts this type.
template <>
struct ToPy<FoundModbusDevice> {
    // Each element is held by a Ref as soon as it is made, so a failed conversion returns null
    // with its Python error set and the elements already made are released.
    static PyObject* convert(FoundModbusDevice found) {
        Ref protocol =
            Ref::steal(ToPy<proto::ZelkoProtocolType>::convert(found.value.protocol_type));
        if (!protocol) return nullptr;
        Ref port = Ref::steal(ToPy<std::string>::convert(found.value.port_name));
        if (!port) return nullptr;
        Ref rate = Ref::steal(ToPy<proto::Baudrate>::convert(found.value.baudrate));
        if (!rate) return nullptr;
        Ref slave = Ref::steal(ToPy<std::uint8_t>::convert(found.value.slave_id));
        if (!slave) return nullptr;
        // PyTuple_Pack takes references of its own, so the four Refs still drop theirs on return.
        // The order is part of the Python interface, since callers unpack by position.
        return PyTuple_Pack(4, protocol.get(), port.get(), rate.get(), slave.get());
    }
};

namespace {

// The two Python functions share this body and differ only in the text put before an error. Prefix
// is a template argument, so each row gets a plain function pointer with its own text; the array
// it names must have static storage.
template <const char* Prefix>
Ref auto_detect_modbus_device(std::optional<std::string> port_name,
                              NoneOrDefault<bool, true> quick) {
    // port_name is copied, not moved, because it is read again below to decide whether a turn is
    // needed and which one. An omitted quick and an explicit None both arrive as true.
    auto scan = [port_name, quick = quick.value](const rt::StopToken& token) {
        auto found = zelko::open_first_modbus_device(port_name, quick, token);
        if (!found) {
            // Cancellation passes through as it is. Wrapped like the other errors, it would reach
            // Python as a RuntimeError and the caller could not tell it from a failed search.
            if (found.error().is_cancelled())
                return completion_of<FoundModbusDevice>(std::move(found).error());
            return completion_of<FoundModbusDevice>(
                Error::runtime(fmt::format("{}{}", Prefix, found.error().message)));
        }
        return completion_of<FoundModbusDevice>(FoundModbusDevice{std::move(found).value()});
    };
    // A scan made on a kit worker (a host callable's, whose caller may be a scan of the same port
    // holding its turn) takes no turn: it would wait for its own caller.
    if (!port_name || rt::Runtime::current() != nullptr) {
        // Without a port name there is also no single port whose turn could be taken, so such a
        // scan starts directly.
        return Ref::steal(make_awaitable(std::move(scan)));
    }
    // The scans of one port take turns, waiting without a thread (zelko/scan_turns.hpp).
    return Ref::steal(make_awaitable([scan = std::move(scan), turn = zelko::scan_turn(*port_name)](
                                         std::shared_ptr<BridgeCall> call) mutable {
        // Copied out before the lock call, because the continuation built in the same argument
        // list moves call away. Arguments are evaluated in no fixed order, so reading
        // call->token() there could go through an empty pointer.
        const rt::StopToken token = call->token();
        rt::TallyScope counted_by_the_body;
        // The continuation copies turn and does not move it: the pointer is still needed to make
        // this very call, and the copy keeps the mutex alive while the wait is pending.
        turn->lock_async(token, rt::bridge_runtime(),
                         [call = std::move(call), scan = std::move(scan),
                          turn](Result<zelko::ScanTurn::Guard> held) mutable {
                             // The body keeps the turn, and lets it go before the turn's
                             // holder: it may wait for a slot after this continuation is gone.
                             struct Held {
                                 // Declared before guard on purpose. Members are destroyed in
                                 // reverse order, so the guard unlocks first and only then is this
                                 // reference to the mutex dropped; swapped, the guard could unlock
                                 // a mutex that is already gone.
                                 std::shared_ptr<zelko::ScanTurn> turn;
                                 Result<zelko::ScanTurn::Guard> guard;
                             };
                             run_in_slot(std::move(call), [held = Held{turn, std::move(held)},
                                                           scan = std::move(scan)](
                                                              const rt::StopToken& token) mutable {
                                 // The wait for the turn can itself fail, for example when the
                                 // call is cancelled while queued. The error is then the result of
                                 // the call and the port is never scanned.
                                 if (!held.guard.ok()) {
                                     return Result<Completion>(std::move(held.guard).error());
                                 }
                                 // The guard lives in this closure, so the turn stays taken for
                                 // the whole scan and is not given back when the continuation
                                 // returns.
                                 return scan(token);
                             });
                         });
    }));
}

// Both texts end in a colon and a space because the error message follows directly: a message of
// "no reply" becomes "Failed to auto-detect Modbus slaves: no reply". They are arrays, not
// pointers to literals, since a string literal cannot be a template argument.
constexpr char kDetectDevicePrefix[] = "Failed to auto-detect Modbus slaves: ";
constexpr char kDetectModbusPrefix[] = "Failed to auto-detect Modbus Tavi3 device: ";

// --- the switch and the CAN FD slave search --------------------------------------------------

void tavi3_set_skip_device_info_query(bool skip) {
    // A plain synchronous call: it returns None at once and is not awaited, and it takes no
    // detector or context, so the setting is not tied to one object.
    zelko::set_skip_device_info_query(skip);
}

// --- Tavi3AutoDetector -----------------------------------------------------------------------

// A find, and where the scan's records stood when it was made: the __anext__ that returns it
// comes after them.
struct Find {
    // An owned copy, since the scan hands its callback only a const reference and the find may
    // wait in the channel long after the callback has returned.
    ScannedDevice device;
    log::RecordQueue::Mark records;
};
using Channel = rt::UnboundedChannel<Find>;

// One end of the detector's channel; dropping it closes the channel, which the other end sees:
// the receiver drains and ends, the sender's next send fails.
struct ChannelEnd {
    std::shared_ptr<Channel> channel;
    explicit ChannelEnd(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    // Not copyable, and therefore not movable either: a second object for the same end would close
    // the channel when it went, while the first was still in use. An end is shared through a
    // shared_ptr or built in place inside the Receiver.
    ChannelEnd(const ChannelEnd&) = delete;
    ChannelEnd& operator=(const ChannelEnd&) = delete;
    ~ChannelEnd() {
        if (channel) channel->close();
    }
};

using Receiver = rt::FifoMutex<ChannelEnd>;

// What outlives a single call of the detector. Awaitables hold it by shared_ptr, so a pending
// __anext__ or stop() keeps working after the Python object is gone. There are two levels of
// locking: the mutex here guards the creation of the run, and the one inside Receiver guards
// taking finds from it.
struct DetectorShared {
    // Made with the detector and handed to its scan through the config. Nothing here sets it back
    // to false, and receiver is filled only once, so a detector object makes at most one run; a
    // new scan needs a new detector.
    zelko::StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false);
    // Empty until the first __anext__ starts the run.
    rt::FifoMutex<std::shared_ptr<Receiver>> receiver;
};

struct Detector {
    ScanArgs args;
    std::shared_ptr<DetectorShared> shared = std::make_shared<DetectorShared>();
};

using DetectorObject = Instance<Detector>;

// Declared ahead to break a circle: detector_from needs the cell, the cell needs detector_spec,
// and the spec needs the slot functions that call detector_from.
ClassCell& detector_cell();

// The detector's run: every find goes through the channel as it is made.
void auto_detect_task(const ScanConfig& config, const std::shared_ptr<ChannelEnd>& sender,
                      const rt::StopToken& token) {
    // The callback returns true to end the scan, hence the negation: send gives false once the
    // receiving end has closed the channel. The lambda holds the sender by its own shared_ptr copy
    // for as long as the scan may call it.
    auto found_device_sender = [sender](const ScannedDevice& device) {
        // A closed channel means nobody listens any more: stop the run.
        return !sender->channel->send(Find{device, log::records_made_here()});
    };
    (void)zelko::auto_detect_devices(config, found_device_sender, token);
}

// Null means that a Python exception is set. The downcast may fail with an error of its own, which
// is kept; the general type error is raised only when there is none.
DetectorObject* detector_from(PyObject* self) {
    auto* obj = downcast<DetectorObject>(self, detector_cell());
    if (!obj && !PyErr_Occurred()) raise_not_an_instance(self, "Tavi3AutoDetector");
    return obj;
}

// The detector is its own iterator, so two async for loops over one object share a single run and
// divide its finds between them. The slot must return a new reference, hence the increment.
PyObject* detector_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// Returns an awaitable for the next find. Its body starts the scan if no call has done so, then
// waits on the receiving end; later calls find the receiver in place and only wait.
PyObject* detector_anext(PyObject* self) {
    return guard_panics([&]() -> PyObject* {
        DetectorObject* obj = detector_from(self);
        if (!obj) return nullptr;
        // The borrow covers only the reading of the object while the awaitable is made. The body
        // works on its own copies of shared and config, so it holds no borrow while it waits.
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::shared_ptr<DetectorShared> shared = obj->value.shared;
        // Built on every call, though only the one that starts the run uses it: whether this is
        // that call is not known until the body holds the lock.
        ScanConfig config = obj->value.args.config(shared->stop_flag);
        return awaitable<DetectedDevice>([shared = std::move(shared), config = std::move(config)](
                                             const rt::StopToken& token) -> Result<DetectedDevice> {
            std::shared_ptr<Receiver> receiver;
            {
                // Held over both the check and the spawn. When two __anext__ bodies begin
                // together, the first starts the scan while the second waits here, then finds the
                // receiver filled and joins the same run.
                auto state = shared->receiver.lock(token);
                if (!state) return std::move(state).error();
                if (!**state) {
                    auto channel = std::make_shared<Channel>();
                    **state = std::make_shared<Receiver>(channel);
                    // Ownership of this end moves into the task, so no reference stays with the
                    // detector. Were one kept there, the channel would not close at the end of the
                    // scan and the last __anext__ would wait for ever.
                    auto sender = std::make_shared<ChannelEnd>(channel);
                    // A task of its own with a fresh token: cancelling this __anext__ must
                    // not end the run. The call that starts the scan waits for it: the scan's
                    // records count as that call's until it ends.
                    channel->set_feeder(rt::background_runtime().spawn(
                        [config, sender = std::move(sender)](const rt::StopToken& t) mutable {
                            auto_detect_task(config, sender, t);
                            sender.reset();  // the only sending end: the channel closes
                        }));
                }
                // Only the pointer is copied, and the block ends here to release the outer lock
                // before the wait for a find. Otherwise stop(), which takes the same lock, could
                // not get in until the next device turned up.
                receiver = **state;
            }
            // Held until the find is returned, so concurrent __anext__ calls take finds one at a
            // time and none is delivered twice.
            auto end = receiver->lock(token);
            if (!end) return std::move(end).error();
            auto item = (*end)->channel->recv(token);
            // Two outcomes are kept apart: an error of the wait itself, such as cancellation, and
            // a successful wait with no item, which means that the channel is closed and drained.
            // Only the second ends the async for loop. The receiver stays in place, so a further
            // __anext__ ends the same way and does not start another scan.
            if (!item) return std::move(item).error();
            if (!item.value()) {
                return Error{ErrorKind::StopAsyncIteration, "Tavi3 auto-detect completed"};
            }
            log::follow_records(item.value()->records);
            return zelko::to_detected_device(std::move(item.value()->device));
        });
    });
}

// Asks the run to end but does not wait for it, and leaves the channel open. Finds already sent
// can still be received, and the iteration ends when the task drops its sender.
PyObject* detector_stop(PyObject* self, PyObject*) {
    return guard_panics([&]() -> PyObject* {
        DetectorObject* obj = detector_from(self);
        if (!obj) return nullptr;
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return awaitable<void>([shared = obj->value.shared](const rt::StopToken& token) -> Status {
            // The flag is atomic and needs no lock, and the state is not read. Taking the lock
            // puts this call after an __anext__ that is just starting the run.
            auto state = shared->receiver.lock(token);
            if (!state) return std::move(state).error();
            // Relaxed is enough because the flag publishes no other data: the finds travel through
            // the channel, which does its own synchronising.
            shared->stop_flag->store(true, std::memory_order_relaxed);
            return {};
        });
    });
}

// The parameter types carry the Python defaults, and the constructor's signature is derived from
// this function, so changing a default here changes the class. Unlike the list call, the detector
// goes on after the first find unless told otherwise.
Detector make_detector(Default<bool, false> stop_on_first, std::optional<std::string> port,
                       std::optional<proto::ZelkoProtocolType> protocol,
                       std::optional<std::uint8_t> slave_id,
                       std::optional<proto::Baudrate> modbus_baudrate,
                       std::optional<proto::BaudrateCAN> canfd_data_baudrate,
                       ProbeBroadcastFirst broadcast) {
    return Detector{.args = ScanArgs{stop_on_first, std::move(port), protocol, slave_id,
                                     modbus_baudrate, canfd_data_baudrate, broadcast}};
}
// One name per parameter of make_detector, in the same order. These are the keywords Python
// callers use, so renaming one breaks them.
constexpr const char* kDetectorParams[] = {
    "stop_on_first",       "port",     "protocol", "slave_id", "modbus_baudrate",
    "canfd_data_baudrate", "broadcast"};
constexpr CallSignature kDetectorSignature =
    records::constructor_signature<&make_detector>("Tavi3AutoDetector", kDetectorParams);

// The names in braces are parameters of make_detector. detector_spec passes this text on together
// with the signature and that function, so the defaults need not be written out here a second
// time.
constexpr const char* kDetectorDoc =
    "Streaming Tavi3 auto-detector.\n"
    "\n"
    "Use as an async iterator to receive devices as soon as each device is found.\n"
    "Calling `stop()` or breaking out of the async loop stops the background scan.\n"
    "\n"
    "Args:\n"
    "    stop_on_first: If True, stop after the first detected device. Default {stop_on_first}.\n"
    "    port: Optional port name to scan. If None, scans all available ports.\n"
    "    protocol: Optional protocol to use (ProtocolType enum).\n"
    "    slave_id: Optional slave ID to probe. If None, probes Tavi3 default IDs.\n"
    "    modbus_baudrate: Optional Modbus baudrate to probe. If None, probes default Tavi3 "
    "baudrates.\n"
    "    broadcast: If True, probe broadcast slave ID 0 first before default IDs (Modbus and "
    "CANFD). Default {broadcast}.\n"
    "\n"
    "Examples:\n"
    "    scanner = sdk.Tavi3AutoDetector(stop_on_first=False, protocol=sdk.ProtocolType.Auto)\n"
    "    async for device in scanner:\n"
    "        print(device)\n"
    "        await scanner.stop()\n"
    "        break";

ClassSpec detector_spec() {
    ClassSpec cls = records::record_spec<Detector>(
        "builtins.Tavi3AutoDetector",
        records::doc_with_constructor<kDetectorSignature, &make_detector, kDetectorDoc>());
    cls.constructible = true;
    // Construction goes through Py_tp_new, which binds the arguments and stores the Detector. No
    // scan starts here; that waits for the first __anext__.
    cls.slots.push_back(
        {Py_tp_new, reinterpret_cast<void*>(
                        &records::construct<Detector, kDetectorSignature, &make_detector>)});
    // These two slots are what async for needs: the first gives the iterator, the second an
    // awaitable for each step.
    cls.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&detector_aiter)});
    cls.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&detector_anext)});
    // With METH_NOARGS CPython passes null as the second argument, which detector_stop leaves
    // unnamed. The "($self)" line with its "--" is the form from which CPython takes
    // __text_signature__.
    cls.methods.push_back({"stop", &detector_stop, METH_NOARGS, "stop($self)\n--\n\n"});
    return cls;
}

// constinit makes the compiler reject a cell that needs run-time initialisation, so it can be used
// whatever order the static objects of other source files are set up in.
constinit ClassCell detector_class("Tavi3AutoDetector", &detector_spec);
ClassCell& detector_cell() {
    return detector_class;
}

// --- rows ------------------------------------------------------------------------------------

KX_ROW(
    kTavi3AutoDetectRow, blocks::kPyDetect,
    module_function<&tavi3_auto_detect>(
        "tavi3_auto_detect",
        {"scan_all", "port", "protocol", "slave_id", "modbus_baudrate", "canfd_data_baudrate",
         "broadcast"},
        "Auto-detect Tavi3 devices\n"
        "\n"
        "Scans for devices across all supported protocols in priority order:\n"
        "1. Modbus/RS485 (5/1/2/3 Mbps; IDs 0x7E and 0x7F)\n"
        "2. CANFD adapters (Kestrix/ZQWL/SocketCAN)\n"
        "\n"
        "Args:\n"
        "    scan_all: If True, scan for all devices. If False, stop at first found. Default "
        "{scan_all}.\n"
        "    port: Optional port name to scan. If None, scans all available ports.\n"
        "    protocol: Optional protocol to use (ProtocolType enum). If None, tries all.\n"
        "    slave_id: Optional slave ID to probe. If None, probes Tavi3 default IDs.\n"
        "    modbus_baudrate: Optional Modbus baudrate to probe. If None, probes default Tavi3 "
        "baudrates.\n"
        "    broadcast: If True, probe broadcast slave ID 0 first before default IDs (Modbus and "
        "CANFD). Default {broadcast}.\n"
        "\n"
        "Returns:\n"
        "    List[DetectedDevice]: List of detected devices (empty if none found)\n"
        "\n"
        "Examples:\n"
        "    # Auto-detect (simplest)\n"
        "    devices = await sdk.tavi3_auto_detect()\n"
        "\n"
        "    # Scan all devices\n"
        "    devices = await sdk.tavi3_auto_detect(scan_all=True)\n"
        "\n"
        "    # Scan specific port\n"
        "    devices = await sdk.tavi3_auto_detect(port=\"/dev/ttyUSB0\")\n"
        "\n"
        "    # Scan specific protocol\n"
        "    devices = await sdk.tavi3_auto_detect(protocol=sdk.ProtocolType.CanFd)\n"
        "\n"
        "    # Reconnect by probing one known device\n"
        "    devices = await sdk.tavi3_auto_detect(\n"
        "        port=\"/dev/ttyUSB0\",\n"
        "        protocol=sdk.ProtocolType.Modbus,\n"
        "        slave_id=0x7E,\n"
        "        modbus_baudrate=sdk.Baudrate.Baud5Mbps,\n"
        "    )"));

// This row and the next bind the same template, so they accept the same arguments and return the
// same tuple; only the error prefix tells them apart.
KX_ROW(kTavi3AutoDetectDeviceRow, blocks::kPyDetect,
       module_function<&auto_detect_modbus_device<kDetectDevicePrefix>>("tavi3_auto_detect_device",
                                                                        {"port_name", "quick"},
                                                                        ""));

KX_ROW(kTavi3AutoDetectModbusRow, blocks::kPyDetect,
       module_function<&auto_detect_modbus_device<kDetectModbusPrefix>>("tavi3_auto_detect_modbus",
                                                                        {"port_name", "quick"},
                                                                        ""));

// Listed with discovery, though it opens a connection (py_connection.cpp).
KX_ROW(kInitFromDetectedRow, blocks::kPyDetect,
       module_function<&init_from_detected>(
           "init_from_detected", {"device"},
           "Initialize device handler from detected device info.\n"
           "\n"
           "This function initializes the appropriate transport (Modbus, CAN, CANFD)\n"
           "based on the detected device's protocol and returns a ready-to-use handler.\n"
           "\n"
           "This is the recommended way to initialize after `tavi3_auto_detect()` as it:\n"
           "- Automatically initializes the correct transport (Kestrix/ZQWL/SocketCAN or Modbus)\n"
           "- Sets hardware type from detected device info\n"
           "- Simplifies the initialization process\n"
           "\n"
           "Note: Although this function sets the hardware type from the detected info,\n"
           "the newly initialized context starts with default joint position limits.\n"
           "To synchronize the actual joint position limits from the physical device,\n"
           "you should call `tavi3_get_device_info(slave_id)` on the returned context.\n"
           "\n"
           "Args:\n"
           "    device: DetectedDevice from tavi3_auto_detect()\n"
           "\n"
           "Returns:\n"
           "    PyDeviceContext: Ready-to-use device context\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: If initialization fails\n"
           "\n"
           "Examples:\n"
           "    devices = await sdk.tavi3_auto_detect()\n"
           "    if devices:\n"
           "        ctx = await sdk.init_from_detected(devices[0])\n"
           "        # Synchronize actual joint position limits from the device\n"
           "        await ctx.tavi3_get_device_info(devices[0].slave_id)"));

KX_ROW(kTavi3SetSkipDeviceInfoQueryRow, blocks::kPyDetect,
       module_function<&tavi3_set_skip_device_info_query>(
           "tavi3_set_skip_device_info_query", {"skip"},
           "Configure whether to skip querying detailed device info during auto-detection.\n"
           "When set to True, a fast probe is performed, directly returning a minimal device "
           "structure."));

}  // namespace

PyTypeObject* tavi3_auto_detector_type_object() {
    return detector_class.get();
}

// The CAN FD slave search, listed with the ZQWL functions (py_zqwl.cpp).
Ref scan_canfd_devices(ContextArg ctx, std::optional<std::vector<std::uint8_t>> candidate_ids,
                       CanFdScanTimeoutMs timeout_ms) {
    // The arguments move into the body, which thus holds its own reference to the native context:
    // the Python object may be released while the search runs.
    return Ref::steal(awaitable<std::optional<std::uint8_t>>(
        [context = std::move(ctx.context), ids = std::move(candidate_ids),
         timeout =
             timeout_ms.value](const rt::StopToken& token) -> Result<std::optional<std::uint8_t>> {
            // Held for the whole search, so other operations that lock this context wait until it
            // is over. Waiting for the lock can itself be cancelled through the token.
            auto guard = context->lock(token);
            if (!guard) return std::move(guard).error();
            auto found = zelko::find_canfd_slave(**guard, ids, timeout, token);
            // Checked before the result is used, because an interrupted search may come back
            // empty, and None would tell the caller that no slave answered. A find that arrives
            // together with a cancellation is dropped as well.
            if (token.stop_requested()) return Error::cancelled();
            return found;
        }));
}

}  // namespace kx::py
