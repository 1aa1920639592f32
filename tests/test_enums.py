"""The enumeration classes: members and values, text form, int(), equality, hashing,
construction, class objects and shared member objects."""

import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import main_mod
from tests.support.siphash import python_hash_of

# (class, width in bits, members in declaration order with values). The 21 classes the module
# registers, in its order.
REGISTERED = [
    ("LogLevel", 8, [("Error", 0), ("Warn", 1), ("Info", 2), ("Debug", 3), ("Trace", 4)]),
    ("ZelkoHardwareType", 8, [("Tavi3Vexar", 20), ("Tavi3VexarTouch", 21),
                              ("Tavi3VexarViveviRodur", 22), ("Tavi3Tolin", 23),
                              ("Tavi3TolinTouch", 24), ("Tavi3Dalm", 26), ("Tavi3DalmTouch", 27)]),
    ("ZelkoProtocolType", 8, [("Auto", 0), ("Modbus", 1), ("CanFd", 3), ("EtherCAT", 4)]),
    ("Baudrate", 8, [("Baud1Mbps", 1), ("Baud2Mbps", 2), ("Baud3Mbps", 3), ("Baud5Mbps", 5)]),
    ("BaudrateCAN", 8, [("Baud1Mbps", 1), ("Baud2Mbps", 2), ("Baud4Mbps", 4), ("Baud5Mbps", 5)]),
    ("ZelkoError", 8, [("Success", 0), ("Unknown", 1), ("InvalidParams", 2), ("InvalidData", 3),
                       ("ParseFailed", 4), ("AllocFailed", 5), ("ReadFailed", 6),
                       ("OperationFailed", 7), ("SystemIsBusy", 11)]),
    ("HandType", 8, [("Left", 0), ("Right", 1)]),
    ("SkuType", 8, [("MediumRight", 1), ("MediumLeft", 2), ("SmallRight", 3), ("SmallLeft", 4)]),
    ("FingerUnitMode", 8, [("Normalized", 0), ("Physical", 1)]),
    ("DfuState", 8, [("Idle", 0), ("Starting", 1), ("Started", 2), ("Transfer", 3),
                     ("Completed", 4), ("Aborted", 5)]),
    ("TouchVendor", 8, [("Unknown", 0), ("Pressure", 1), ("Matrix", 2)]),
    ("ControlMode", 8, [("Position", 0), ("Speed", 1), ("Current", 2), ("Impedance", 4),
                        ("Damping", 5)]),
    ("OtaTarget", 8, [("MainFw", 0), ("Image", 1), ("MotorFw", 2)]),
    ("TouchDataMode", 8, [("TactileArray", 0), ("ForceSummary", 1)]),
    ("TouchModuleValueType", 8, [("AdcValue", 0), ("RawValue", 1), ("Force", 2)]),
    ("MatrixTouchOutputMode", 8, [("AdcValue", 0), ("Force", 1)]),
    ("MatrixTouchTareCommand", 8, [("Tare", 1), ("Cancel", 2)]),
    ("PressureTouchForceTareCommand", 8, [("Invalid", 0), ("Clear", 2), ("RestoreFactory", 3)]),
    ("MatrixTouchTareStatus", 8, [("NotTared", 0), ("Tared", 1), ("BusyOrFailed", 2)]),
    ("CollisionDetectionSource", 8, [("HardwareOnly", 0), ("SoftwareOnly", 1), ("Hybrid", 2)]),
    ("CollisionProtectionStrategy", 8, [("SoftStop", 0), ("ZeroForce", 1), ("HoldActual", 2)]),
]
UNREGISTERED = ["RegAddrTavi3", "DfuExitReason", "DfuCommandType", "EtherCATAddress",
                "EtherCATConfigIndex", "EtherCATFoeType", "EcTavi3TouchSdoSubIdx"]
CONSTRUCTIBLE = [name for name, _, _ in REGISTERED if name != "LogLevel"]

# (class, member, value, repr, int, hash); the hash is SipHash-1-3 with zero keys over the value's
# little-endian bytes, from the pure-Python implementation (None: unhashable).
MEMBER_ROWS = [
    (cls, member, value, f"{cls}.{member}", value,
     None if cls == "LogLevel" else python_hash_of(value.to_bytes(width // 8, "little")))
    for cls, width, members in REGISTERED for member, value in members
]


def cls_of(name):
    return getattr(main_mod, name)


def run_python(code: str, **env) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, env={**os.environ, **env})


# --- members ------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls_name,member,value,text,number,hashed", MEMBER_ROWS,
                         ids=[f"{r[0]}.{r[1]}" for r in MEMBER_ROWS])
def test_member_row(cls_name, member, value, text, number, hashed):
    cls = cls_of(cls_name)
    m = getattr(cls, member)
    assert type(m) is cls
    assert getattr(cls, member) is m
    assert repr(m) == text and str(m) == text
    assert int(m) == number and type(int(m)) is int
    assert m == value and not (m != value)
    assert bool(m) is True
    if hashed is None:
        with pytest.raises(TypeError, match="unhashable"):
            hash(m)
        with pytest.raises(AttributeError):
            m.int_value
    else:
        assert hash(m) == hashed
        assert m.int_value == value


@pytest.mark.parametrize("cls_name,width,members", REGISTERED, ids=[r[0] for r in REGISTERED])
def test_class_attributes_are_the_members_in_declaration_order(cls_name, width, members):
    cls = cls_of(cls_name)
    found = [k for k, v in vars(cls).items() if isinstance(v, cls)]
    assert found == [name for name, _ in members]


def test_pinned_values_and_hashes():
    # Hashes pinned as numbers too, so that the table above cannot drift with its helper.
    assert hash(main_mod.HandType.Left) == 0x68A914128E01E473
    assert hash(main_mod.ControlMode.Speed) == 0x44BC103B1F8540ED
    assert int(main_mod.ZelkoProtocolType.CanFd) == 3
    assert int(main_mod.ZelkoProtocolType.EtherCAT) == 4
    assert int(main_mod.ZelkoError.SystemIsBusy) == 11
    assert main_mod.Baudrate.Baud1Mbps is not main_mod.BaudrateCAN.Baud1Mbps


def test_siphash_helper_agrees_with_cpython():
    """The helper is checked against CPython's own SipHash-1-3 (bytes with PYTHONHASHSEED=0)."""
    samples = [bytes([v]) for v in (0, 1, 2, 5, 11, 20, 27, 240, 255)] + [
        (60).to_bytes(2, "little"), (0x8000).to_bytes(2, "little"), bytes(range(17))]
    result = run_python(f"""
        import sys
        assert sys.hash_info.algorithm == "siphash13", sys.hash_info.algorithm
        print([hash(b) for b in {samples!r}])
    """, PYTHONHASHSEED="0")
    assert result.returncode == 0, result.stderr
    assert eval(result.stdout) == [python_hash_of(b) for b in samples]


def test_member_hash_is_cpython_bytes_hash_of_the_value():
    result = run_python("""
        import main_mod as m
        pairs = [(m.ControlMode.Damping, bytes([5])), (m.ZelkoHardwareType.Tavi3Dalm, bytes([26])),
                 (m.CollisionDetectionSource.Hybrid, bytes([2])), (m.SkuType.SmallLeft, bytes([4]))]
        print(all(hash(a) == hash(b) for a, b in pairs))
    """, PYTHONHASHSEED="0")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


# --- equality and ordering ----------------------------------------------------------------------

class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadIndex:
    def __index__(self):
        raise ValueError("no index here")


@pytest.mark.parametrize("left,right,equal", [
    ("ControlMode.Speed", 1, True),
    ("ControlMode.Speed", True, True),
    ("HandType.Right", True, True),
    ("HandType.Left", False, True),
    ("ControlMode.Speed", Indexable(1), True),
    ("ControlMode.Speed", 1.0, False),
    ("ControlMode.Speed", 257, False),
    ("ControlMode.Speed", -255, False),
    ("ControlMode.Speed", 2 ** 70 + 1, False),
    ("ControlMode.Speed", "1", False),
    ("ControlMode.Speed", None, False),
    ("ControlMode.Speed", BadIndex(), False),
    ("ControlMode.Position", 0, True),
    ("TouchVendor.Pressure", "HandType.Right", False),
    ("Baudrate.Baud1Mbps", "BaudrateCAN.Baud1Mbps", False),
    ("ControlMode.Speed", "ControlMode.Speed", True),
    ("ControlMode.Speed", "ControlMode.Current", False),
    ("LogLevel.Info", 2, True),
    ("LogLevel.Info", "LogLevel.Info", True),
    ("LogLevel.Info", "LogLevel.Debug", False),
    ("LogLevel.Info", 258, False),
    ("ZelkoHardwareType.Tavi3Vexar", 20, True),
])
def test_equality(left, right, equal):
    def resolve(x):
        if isinstance(x, str) and "." in x:
            cls, member = x.split(".")
            return getattr(cls_of(cls), member)
        return x
    a, b = resolve(left), resolve(right)
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


def test_comparisons_without_truncation():
    cm = main_mod.ControlMode
    assert cm(257) == cm.Speed  # construction truncates...
    assert not (cm.Speed == 257)  # ...comparison does not


@pytest.mark.parametrize("expr", [
    "m.ControlMode.Speed < m.ControlMode.Current",
    "m.ControlMode.Speed <= 1",
    "m.ControlMode.Speed > 0",
    "1 >= m.ControlMode.Speed",
    "sorted([m.ControlMode.Speed, m.ControlMode.Position])",
    "m.LogLevel.Info < m.LogLevel.Debug",
])
def test_ordering_raises(expr):
    with pytest.raises(TypeError):
        eval(expr, {"m": main_mod})


def test_no_arithmetic_and_no_index():
    cm = main_mod.ControlMode
    for expr in (lambda: cm.Speed + 1, lambda: [1, 2, 3][cm.Speed], lambda: range(cm.Speed),
                 lambda: cm.Speed.__index__()):
        with pytest.raises((TypeError, AttributeError)):
            expr()


# --- hashing and dictionaries -------------------------------------------------------------------

def test_constructed_member_equals_shared_one_as_key():
    cm = main_mod.ControlMode
    made = cm(1)
    assert made is not cm.Speed
    assert made == cm.Speed and hash(made) == hash(cm.Speed)
    table = {cm.Speed: "speed"}
    assert table[made] == "speed"
    assert {cm(1), cm.Speed, cm(257)} == {cm.Speed}


def test_member_does_not_find_int_key():
    cm = main_mod.ControlMode
    assert cm.Speed == 1
    assert hash(cm.Speed) != hash(1)
    assert cm.Speed not in {1: "one"}


def test_log_level_is_unhashable():
    with pytest.raises(TypeError):
        {main_mod.LogLevel.Info}


# --- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("cls_name,given,expected", [
    ("ControlMode", 1, "Speed"),
    ("ControlMode", True, "Speed"),
    ("ControlMode", Indexable(4), "Impedance"),
    ("ControlMode", 257, "Speed"),
    ("ControlMode", 3, "Position"),
    ("ControlMode", -1, "Position"),
    ("ControlMode", 259, "Position"),
    ("ControlMode", 256, "Position"),
    ("ControlMode", 2 ** 63 - 1, "Position"),
    ("ControlMode", -(2 ** 63), "Position"),
    ("HandType", -255, "Right"),
    ("CollisionDetectionSource", 7, "Hybrid"),
    ("CollisionDetectionSource", 0, "HardwareOnly"),
    ("CollisionProtectionStrategy", 9, "SoftStop"),
    ("ZelkoHardwareType", 25, "Tavi3Vexar"),
    ("ZelkoHardwareType", 27 + 256, "Tavi3DalmTouch"),
    ("ZelkoError", 8, "Success"),
    ("ZelkoError", 11, "SystemIsBusy"),
    ("SkuType", 0, "MediumRight"),
    ("MatrixTouchTareCommand", 0, "Tare"),
    ("BaudrateCAN", 3, "Baud1Mbps"),
    ("Baudrate", 4, "Baud1Mbps"),
    ("PressureTouchForceTareCommand", 1, "Invalid"),
])
def test_construction(cls_name, given, expected):
    cls = cls_of(cls_name)
    made = cls(given)
    shared = getattr(cls, expected)
    assert type(made) is cls
    assert made == shared and made is not shared
    assert repr(made) == f"{cls_name}.{expected}"
    assert cls(value=given) == shared


def test_construction_gives_a_new_object_each_time():
    assert main_mod.OtaTarget(2) is not main_mod.OtaTarget(2)


@pytest.mark.parametrize("call,message", [
    (lambda c: c(), "ControlMode.__new__() missing 1 required positional argument: 'value'"),
    (lambda c: c(1, 2), "ControlMode.__new__() takes 1 positional arguments but 2 were given"),
    (lambda c: c(x=1), "ControlMode.__new__() got an unexpected keyword argument 'x'"),
    (lambda c: c(1, value=1), "ControlMode.__new__() got multiple values for argument 'value'"),
])
def test_constructor_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(main_mod.ControlMode)
    assert str(info.value) == message


@pytest.mark.parametrize("given,inner", [
    ("1", "'str' object cannot be interpreted as an integer"),
    (1.0, "'float' object cannot be interpreted as an integer"),
    (None, "'NoneType' object cannot be interpreted as an integer"),
    # The interpreter's own text names the type by its full name.
    ("member", "'builtins.ControlMode' object cannot be interpreted as an integer"),
])
def test_constructor_argument_type_error_names_the_parameter(given, inner):
    if given == "member":
        given = main_mod.ControlMode.Speed
    with pytest.raises(TypeError) as info:
        main_mod.ControlMode(given)
    assert str(info.value) == f"argument 'value': {inner}"
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == inner


@pytest.mark.parametrize("given", [2 ** 63, -(2 ** 63) - 1, 2 ** 100])
def test_constructor_overflow_is_not_wrapped(given):
    with pytest.raises(OverflowError) as info:
        main_mod.ControlMode(given)
    assert not str(info.value).startswith("argument")
    assert info.value.__cause__ is None


def test_error_from_index_method_is_wrapped_only_when_type_error():
    with pytest.raises(ValueError, match="no index here"):
        main_mod.ControlMode(BadIndex())


# --- LogLevel -----------------------------------------------------------------------------------

def test_log_level_departures():
    ll = main_mod.LogLevel
    with pytest.raises(TypeError) as info:
        ll(2)
    assert str(info.value) == "cannot create 'builtins.LogLevel' instances"
    with pytest.raises(TypeError):
        hash(ll.Info)
    with pytest.raises(AttributeError):
        ll.Info.int_value
    assert not hasattr(ll, "int_value")
    assert repr(ll.Info) == "LogLevel.Info" and int(ll.Info) == 2 and ll.Info == 2


# --- class objects ------------------------------------------------------------------------------

@pytest.mark.parametrize("cls_name", [r[0] for r in REGISTERED])
def test_class_object(cls_name):
    cls = cls_of(cls_name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls_name and cls.__qualname__ == cls_name
    assert repr(cls) == f"<class 'builtins.{cls_name}'>"
    assert cls.__bases__ == (object,)
    if cls_name == "LogLevel":
        assert cls.__doc__ is None
    else:
        assert cls.__text_signature__ == "(value)"
        assert cls.__doc__ == ""
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    member = next(v for v in vars(cls).values() if isinstance(v, cls))
    assert not hasattr(member, "__dict__")
    with pytest.raises(AttributeError):
        member.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(member)


@pytest.mark.parametrize("cls_name", CONSTRUCTIBLE)
def test_int_value_is_a_read_only_property_with_its_doc(cls_name):
    cls = cls_of(cls_name)
    member = next(v for v in vars(cls).values() if isinstance(v, cls))
    if cls_name.startswith("Collision"):
        assert not cls.int_value.__doc__
    else:
        assert cls.int_value.__doc__ == "Get the integer value of the enum"
    with pytest.raises(AttributeError):
        member.int_value = 3
    with pytest.raises(AttributeError):
        del member.int_value


def test_protocol_type_is_the_same_class():
    assert main_mod.ProtocolType is main_mod.ZelkoProtocolType
    assert main_mod.ProtocolType.CanFd is main_mod.ZelkoProtocolType.CanFd
    assert repr(main_mod.ProtocolType.Auto) == "ZelkoProtocolType.Auto"


def test_unregistered_classes_are_not_module_attributes():
    for name in UNREGISTERED:
        assert not hasattr(main_mod, name), name
        assert name not in main_mod.__all__


def test_all_so_far():
    assert main_mod.__all__[:23] == ["__version__", "LogLevel", "ZelkoHardwareType",
                                     "ZelkoProtocolType", "ProtocolType"] + [
                                         name for name, _, _ in REGISTERED[3:]]
    names = main_mod.__all__
    assert names.index("init_logging") == names.index("get_sdk_version") + 1
    assert names.index("get_sdk_version") > 22


# --- shared members under threads ---------------------------------------------------------------

def test_members_are_one_object_across_threads():
    """Every thread sees the very objects of the class attributes, also through the alias and
    after constructing equal members. (The first fill of an empty member cell by racing threads
    cannot be reached from Python, since import fills every registered class; it is tested
    natively with a stand-in for the interpreter lock.)"""
    expected = {(c, n): getattr(cls_of(c), n) for c, _, members in REGISTERED for n, _ in members}
    barrier = threading.Barrier(16)
    failures = []

    def worker():
        barrier.wait()
        for _ in range(50):
            for (c, n), obj in expected.items():
                cls = cls_of(c)
                if getattr(cls, n) is not obj:
                    failures.append((c, n))
                if c != "LogLevel" and cls(int(obj)) is obj:
                    failures.append(("constructed is shared", c, n))
            if main_mod.ProtocolType.CanFd is not main_mod.ZelkoProtocolType.CanFd:
                failures.append("alias")

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


# --- enumeration parameters of other functions --------------------------------------------------

def test_enum_parameter_refuses_int():
    with pytest.raises(TypeError) as info:
        main_mod.modbus_open("/dev/null-kx", 1)
    assert str(info.value) == "argument 'baudrate': 'int' object is not an instance of 'Baudrate'"
