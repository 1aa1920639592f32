"""The generated type stub main_mod.pyi against the module it describes, and a typed program
against the stub.

The stub is written by the build from the module's own stub records (scripts/generate_stub.py);
these tests catch a stub that is stale or edited by hand, any name, parameter, default, class or
method on which it and the running module disagree, a documentation text that drifted, and a stub
that mypy cannot use.
"""

from __future__ import annotations

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import main_mod
from tests.support.skips import OUTSIDE_THE_KIT

ROOT = Path(__file__).resolve().parents[1]
MODULE_DIR = Path(main_mod.__file__).resolve().parent
STUB = MODULE_DIR / "main_mod.pyi"
EXAMPLE = ROOT / "examples" / "typed_hand_session.py"

# The stub may show a default that the run-time signature renders as "..." (a value without a
# readable repr there, such as an enumeration member); any other default must be the same text.
RUNTIME_UNRENDERED = "Ellipsis"


# --- comparing a stub with the module --------------------------------------------------------


def params_of_runtime(obj: object) -> list[tuple[str, str | None]] | None:
    """(name, default text) of each parameter but the receiver, or None without a signature."""
    try:
        signature = inspect.signature(obj)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    out = []
    for p in signature.parameters.values():
        if p.name in ("self", "cls"):
            continue
        out.append((p.name, None if p.default is inspect.Parameter.empty else repr(p.default)))
    return out


def params_of_stub(fn: ast.FunctionDef) -> list[tuple[str, str | None]]:
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + [
        ast.unparse(d) for d in fn.args.defaults
    ]
    return [(a.arg, d) for a, d in zip(args, defaults) if a.arg not in ("self", "cls")]


def compare_params(where: str, runtime: list[tuple[str, str | None]] | None,
                   stub: list[tuple[str, str | None]]) -> list[str]:
    if runtime is None:
        return []
    if [n for n, _ in runtime] != [n for n, _ in stub]:
        return [f"{where}: parameters {[n for n, _ in runtime]} at run time, "
                f"{[n for n, _ in stub]} in the stub"]
    problems = []
    for (name, at_runtime), (_, in_stub) in zip(runtime, stub):
        if (at_runtime is None) != (in_stub is None):
            problems.append(f"{where}: '{name}' default {at_runtime} at run time, {in_stub} in the stub")
        elif at_runtime not in (None, RUNTIME_UNRENDERED, in_stub):
            problems.append(f"{where}: '{name}' default {at_runtime} at run time, {in_stub} in the stub")
    return problems


def class_items(node: ast.ClassDef) -> tuple[dict[str, ast.FunctionDef], set[str], set[str]]:
    """The class's methods, its properties and its annotated attributes."""
    methods: dict[str, ast.FunctionDef] = {}
    properties: set[str] = set()
    attributes: set[str] = set()
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            decorators = {ast.unparse(d) for d in item.decorator_list}
            if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                properties.add(item.name)
            else:
                methods[item.name] = item
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            attributes.add(item.target.id)
    return methods, properties, attributes


def compare_class(name: str, cls: type, node: ast.ClassDef) -> list[str]:
    problems = []
    methods, properties, attributes = class_items(node)
    for attr, value in vars(cls).items():
        if attr.startswith("__"):
            continue
        where = f"{name}.{attr}"
        if type(value).__name__ == "getset_descriptor":
            if attr not in properties:
                problems.append(f"{where}: a property at run time, not in the stub")
        elif isinstance(value, cls):
            if attr not in attributes:
                problems.append(f"{where}: a member at run time, not in the stub")
        elif attr not in methods:
            problems.append(f"{where}: a method at run time, not in the stub")
        else:
            problems += compare_params(where, params_of_runtime(getattr(cls, attr)),
                                       params_of_stub(methods[attr]))
    for attr in [*methods, *properties, *attributes]:
        if attr != "__hash__" and not hasattr(cls, attr):
            problems.append(f"{name}.{attr}: in the stub, not at run time")
    if getattr(cls, "__text_signature__", None):
        if "__new__" not in methods:
            problems.append(f"{name}: constructible at run time, no __new__ in the stub")
        else:
            problems += compare_params(f"{name}.__new__", params_of_runtime(cls),
                                       params_of_stub(methods["__new__"]))
    return problems


def surface_differences(stub_text: str, module: object) -> list[str]:
    """Every point on which the stub and the module's run-time surface disagree."""
    tree = ast.parse(stub_text)
    functions: dict[str, ast.FunctionDef] = {}
    classes: dict[str, ast.ClassDef] = {}
    aliases: dict[str, str] = {}
    annotated: set[str] = set()
    stub_all: list[str] | None = None
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            annotated.add(node.target.id)
        elif isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            target = node.targets[0].id
            if target == "__all__":
                stub_all = ast.literal_eval(node.value)
            elif isinstance(node.value, ast.Name):
                aliases[target] = node.value.id

    runtime_all = list(module.__all__)  # type: ignore[attr-defined]
    problems = []
    if stub_all != runtime_all:
        problems.append(f"__all__: {runtime_all} at run time, {stub_all} in the stub")
    for name in runtime_all:
        value = getattr(module, name)
        if name == "__version__":
            if name not in annotated:
                problems.append("__version__: not declared in the stub")
        elif isinstance(value, type) and value.__name__ != name:
            if aliases.get(name) != value.__name__:
                problems.append(f"{name}: the class {value.__name__} at run time, "
                                f"{aliases.get(name)} in the stub")
        elif isinstance(value, type):
            if name not in classes:
                problems.append(f"{name}: a class at run time, not in the stub")
            else:
                problems += compare_class(name, value, classes[name])
        elif name not in functions:
            problems.append(f"{name}: a function at run time, not in the stub")
        else:
            problems += compare_params(name, params_of_runtime(value),
                                       params_of_stub(functions[name]))
    for name in functions:
        if name not in runtime_all:
            problems.append(f"{name}: a function in the stub, not exported at run time")
    return problems


# --- the tests ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def stub_text() -> str:
    assert STUB.is_file(), f"the build writes {STUB}"
    return STUB.read_text(encoding="utf-8")


def test_the_stub_matches_the_running_module(stub_text: str) -> None:
    assert len(main_mod.__all__) == 62
    assert surface_differences(stub_text, main_mod) == []


# Each edit makes the stub disagree with the module on one point; the comparison must see it.
STUB_FAULTS = [
    ("a name left out of __all__", "    'close_zqwl',\n", ""),
    ("a renamed hand-method parameter", "def tavi3_reboot(self, slave_id:",
     "def tavi3_reboot(self, slave:"),
    ("a changed function default", "timeout_ms: builtins.int = 500", "timeout_ms: builtins.int = 400"),
    ("a changed constructor default", "broadcast: builtins.bool = True) -> Tavi3AutoDetector",
     "broadcast: builtins.bool = False) -> Tavi3AutoDetector"),
    ("a method the class does not have", "    def close(self) -> typing.Any:",
     "    def teleport(self) -> None: ...\n    def close(self) -> typing.Any:"),
    ("a missing property", "def is_mock(self)", "def is_mocked(self)"),
    ("a missing enumeration member", "    Baud3Mbps: typing.ClassVar[Baudrate]\n", ""),
    ("a parameter made optional", "def is_socketcan_available(iface: builtins.str)",
     "def is_socketcan_available(iface: builtins.str = 'can0')"),
]


@pytest.mark.parametrize("text,replacement", [(t, r) for _, t, r in STUB_FAULTS],
                         ids=[name for name, _, _ in STUB_FAULTS])
def test_a_stub_that_disagrees_with_the_module_is_caught(stub_text: str, text: str,
                                                         replacement: str) -> None:
    assert text in stub_text
    assert surface_differences(stub_text.replace(text, replacement, 1), main_mod) != []


def test_the_stub_is_what_the_records_generate(stub_text: str, tmp_path: Path) -> None:
    records = sorted((MODULE_DIR / "stub_export").glob("stub_export*.so"))
    if not records:
        pytest.skip(OUTSIDE_THE_KIT + "the stub generator's copy of the module is built with the module")
    out = tmp_path / "main_mod.pyi"
    subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_stub.py"),
                    "--records-module", str(records[0]), "--output", str(out)], check=True)
    assert out.read_text(encoding="utf-8") == stub_text


def test_stub_types_follow_the_records(stub_text: str) -> None:
    """Samples of what the records give: awaitables untyped, results of calls that return at once
    typed, list parameters as sequences, defaults rendered from the native values or named by
    their rows, and the deprecation of DeviceInfo.sku_type."""
    for line in [
        "def tavi3_get_device_info(self, slave_id: builtins.int) -> typing.Any:",
        "def tavi3_is_collision_active(self, slave_id: builtins.int, joint_id: builtins.int)"
        " -> builtins.bool:",
        "def tavi3_move_hand(self, slave_id: builtins.int, target_positions: "
        "typing.Sequence[builtins.float], duration: builtins.float, dt: builtins.float) -> None:",
        "candidate_ids: typing.Optional[typing.Sequence[builtins.int]] = None",
        "source: CollisionDetectionSource = CollisionDetectionSource.HardwareOnly",
        "max_position_error: builtins.float = 15.0",
        "def pop_all(self) -> builtins.list[Tavi3MotorStatusData]:",
        "-> DeviceContext:",
        "ProtocolType = ZelkoProtocolType",
        "quick: typing.Optional[builtins.bool] = True",
        "def init_logging(level: typing.Optional[LogLevel] = LogLevel.Info) -> None:",
        '    @property\n    @typing_extensions.deprecated("Use hand_type instead")\n'
        "    def sku_type(self) -> SkuType:",
    ]:
        assert line in stub_text, line


# Documentation texts that the stub and the functions' run-time docstrings carry word for word.
FUNCTION_DOCS = {
    "modbus_open": (
        "Open a Modbus connection to the Zelko/Tavi3 device.\n"
        "\n"
        "After successfully opening the connection, it is highly recommended to call\n"
        "`tavi3_get_device_info(slave_id)` on the returned context. This will read the\n"
        "device's serial number, firmware version, and automatically query and cache the\n"
        "actual joint position limits from the physical device. Without calling it,\n"
        "the context will use the default hardcoded joint limits.\n"
        "\n"
        "Args:\n"
        '    port_name: The port name of the serial interface (e.g. "COM3" or "/dev/ttyUSB0")\n'
        "    baudrate: The communication baudrate (Baudrate enum)\n"
        "\n"
        "Returns:\n"
        "    PyDeviceContext: A new device context object"),
    "init_device_handler": (
        "Initialize a new device context with a specified protocol type.\n"
        "\n"
        "Note: To fully initialize the context, retrieve device details, and synchronize\n"
        "the actual joint position limits from the physical device, you should call\n"
        "`tavi3_get_device_info(slave_id)` on the returned context after connecting.\n"
        "\n"
        "Args:\n"
        "    protocol_type: The protocol to use (ZelkoProtocolType enum)\n"
        "    master_id: Master ID (default 0)\n"
        "    slave_id: Optional slave ID\n"
        "    hw_type: Optional hardware type (avoids calling get_device_info if set)\n"
        "\n"
        "Returns:\n"
        "    PyDeviceContext: A new device context object"),
    "close_device_handler": (
        "Close device handler and release resources.\n"
        "\n"
        "This is the counterpart to init_from_detected() and init_device_handler().\n"
        "It automatically handles cleanup based on the protocol type:\n"
        "- For CANFD: Closes CANFD adapters\n"
        "- For Modbus: Closes serial port\n"
        "\n"
        "Args:\n"
        "    client: PyDeviceContext to close\n"
        "\n"
        "Examples:\n"
        "    ctx = await sdk.init_from_detected(device)\n"
        "    # ... use ctx ...\n"
        "    await sdk.close_device_handler(ctx)"),
    "init_from_detected": (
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
        "        await ctx.tavi3_get_device_info(devices[0].slave_id)"),
    "tavi3_auto_detect": (
        "Auto-detect Tavi3 devices\n"
        "\n"
        "Scans for devices across all supported protocols in priority order:\n"
        "1. Modbus/RS485 (5/1/2/3 Mbps; IDs 0x7E and 0x7F)\n"
        "2. CANFD adapters (Kestrix/ZQWL/SocketCAN)\n"
        "\n"
        "Args:\n"
        "    scan_all: If True, scan for all devices. If False, stop at first found. Default "
        "False.\n"
        "    port: Optional port name to scan. If None, scans all available ports.\n"
        "    protocol: Optional protocol to use (ProtocolType enum). If None, tries all.\n"
        "    slave_id: Optional slave ID to probe. If None, probes Tavi3 default IDs.\n"
        "    modbus_baudrate: Optional Modbus baudrate to probe. If None, probes default Tavi3 "
        "baudrates.\n"
        "    broadcast: If True, probe broadcast slave ID 0 first before default IDs (Modbus and "
        "CANFD). Default True.\n"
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
        '    devices = await sdk.tavi3_auto_detect(port="/dev/ttyUSB0")\n'
        "\n"
        "    # Scan specific protocol\n"
        "    devices = await sdk.tavi3_auto_detect(protocol=sdk.ProtocolType.CanFd)\n"
        "\n"
        "    # Reconnect by probing one known device\n"
        "    devices = await sdk.tavi3_auto_detect(\n"
        '        port="/dev/ttyUSB0",\n'
        "        protocol=sdk.ProtocolType.Modbus,\n"
        "        slave_id=0x7E,\n"
        "        modbus_baudrate=sdk.Baudrate.Baud5Mbps,\n"
        "    )"),
    "tavi3_set_skip_device_info_query": (
        "Configure whether to skip querying detailed device info during auto-detection.\n"
        "When set to True, a fast probe is performed, directly returning a minimal device "
        "structure."),
    "list_zqwl_devices": (
        "List all ZQWL USB CANFD-capable devices\n"
        "\n"
        "Returns:\n"
        "    List[ZqwlDeviceInfo]: List of devices"),
    "init_zqwl_canfd": (
        "Initialize ZQWL CANFD device\n"
        "\n"
        "Tavi3 default arbitration baudrate is 1Mbps; data baudrate is 5Mbps.\n"
        "\n"
        "Args:\n"
        "    port_name: Serial port name\n"
        "    arb_baudrate: Arbitration baudrate (bps), default 1000000\n"
        "    data_baudrate: Data baudrate (bps), default 5000000\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: Initialization failed"),
    "scan_canfd_devices": (
        "Scan CANFD bus for devices\n"
        "\n"
        "Uses Tavi3 device-info registers to detect devices.\n"
        "\n"
        "Args:\n"
        "    ctx: PyDeviceContext\n"
        "    candidate_ids: Candidate device ID list, default [1, 2, 0x7E, 0x7F]\n"
        "    timeout_ms: Timeout in milliseconds, default 500\n"
        "\n"
        "Returns:\n"
        "    Optional[int]: Found device ID, None if not found"),
    "init_socketcan_canfd": (
        "Initialize SocketCAN CANFD device (Linux only)\n"
        "\n"
        "Args:\n"
        '    iface: Interface name (e.g. "can0"). If None, uses ZELKO_SOCKETCAN_IFACE env var or '
        '"can0"\n'
        "\n"
        "Raises:\n"
        "    RuntimeError: Initialization failed or not on Linux"),
    "is_socketcan_available": (
        "Check if SocketCAN interface is available (Linux only)\n"
        "\n"
        "Args:\n"
        '    iface: Interface name (e.g. "can0")\n'
        "\n"
        "Returns:\n"
        "    bool: True if interface exists and is up"),

}

# int() of an enumeration is documented in the stub; the two collision-protection classes leave
# their integer view undocumented.
INT_CONVERSION_DOC = "Support int(enum) conversion"
UNDOCUMENTED_INT_VIEW = {"CollisionDetectionSource", "CollisionProtectionStrategy"}


def stub_doc(node: ast.FunctionDef, indent: str) -> str:
    """The docstring as the generator was given it: the stub indents every line after the
    first by the body's indentation."""
    raw = ast.get_docstring(node, clean=False) or ""
    first, *rest = raw.split("\n")
    return "\n".join([first, *(line.removeprefix(indent) for line in rest)])


@pytest.mark.parametrize("name", sorted(FUNCTION_DOCS))
def test_function_documentation_is_the_given_text(stub_text: str, name: str) -> None:
    functions = {n.name: n for n in ast.parse(stub_text).body if isinstance(n, ast.FunctionDef)}
    assert stub_doc(functions[name], "    ") == FUNCTION_DOCS[name]
    assert getattr(main_mod, name).__doc__ == FUNCTION_DOCS[name]


def test_enumerations_document_their_int_conversion(stub_text: str) -> None:
    documented = {}
    for node in ast.parse(stub_text).body:
        if isinstance(node, ast.ClassDef):
            methods, _, _ = class_items(node)
            if "__int__" in methods:
                documented[node.name] = stub_doc(methods["__int__"], "        ")
    exported = (getattr(main_mod, name) for name in main_mod.__all__)
    enumerations = {v.__name__ for v in exported if isinstance(v, type) and hasattr(v, "int_value")}
    assert len(enumerations) == 20
    assert documented == {name: "" if name in UNDOCUMENTED_INT_VIEW else INT_CONVERSION_DOC
                          for name in enumerations}


def run_mypy(program: Path, cache: Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache),
         str(program)],
        capture_output=True, text=True, env=env, cwd=ROOT)


def test_mypy_stubtest_finds_no_difference_but_the_rendered_defaults(tmp_path: Path) -> None:
    """mypy's own comparison of a stub with the running module. The two functions whose signature
    shows `quick=...` are the only difference: their stub gives the value, True."""
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("main_mod.tavi3_auto_detect_device\nmain_mod.tavi3_auto_detect_modbus\n",
                         encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(STUB.parent), PYTHONPATH=str(MODULE_DIR))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "main_mod", "--allowlist", str(allowlist)],
        capture_output=True, text=True, env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_accepts_the_example_program(tmp_path: Path) -> None:
    result = run_mypy(EXAMPLE, tmp_path / "cache")
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_installed_stub_package_serves_mypy(tmp_path: Path) -> None:
    """The install layout of the wheel: mypy finds the stub of a single-file module only in the
    stub package main_mod-stubs of an environment's site-packages."""
    if not (MODULE_DIR / "cmake_install.cmake").is_file():
        pytest.skip(OUTSIDE_THE_KIT + "the module does not come from a build directory")
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run(["cmake", "--install", str(MODULE_DIR), "--prefix", site], check=True,
                   capture_output=True)
    assert (Path(site) / "main_mod-stubs" / "__init__.pyi").read_text(encoding="utf-8") == \
        STUB.read_text(encoding="utf-8")
    assert (Path(site) / "main_mod-stubs" / "py.typed").is_file()
    assert not (Path(site) / "main_mod.pyi").exists(), "the stub is installed twice"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--python-executable",
         str(python), "--cache-dir", str(tmp_path / "cache"), str(EXAMPLE)],
        capture_output=True, text=True, cwd=tmp_path,
        env={k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")})
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_a_call_the_stub_does_not_allow(tmp_path: Path) -> None:
    program = tmp_path / "wrong.py"
    program.write_text(
        "import main_mod\n"
        "async def f(ctx: main_mod.DeviceContext) -> None:\n"
        "    await ctx.tavi3_get_device_info()\n"
        "    ctx.tavi3_move_hand(1, 'open', 1.0, 0.01)\n"
        "    main_mod.init_device_handler(3)\n",
        encoding="utf-8")
    result = run_mypy(program, tmp_path / "cache")
    assert result.returncode == 1
    assert 'Missing positional argument "slave_id"' in result.stdout
    assert 'incompatible type "str"' in result.stdout
    assert 'incompatible type "int"; expected "ZelkoProtocolType"' in result.stdout
