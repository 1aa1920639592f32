"""The released wheel, as a user gets it: installed into a fresh virtual environment of this
interpreter and imported there, where nothing of the build machine's libraries may be reached.

scripts/test.sh builds the wheel once and names it in KX_WHEEL; without it the wheel is built here.
"""

from __future__ import annotations

import faulthandler
import json
import os
import re
import subprocess
import sys
import textwrap
import zipfile
from email.message import Message
from email.parser import HeaderParser
from importlib import resources
from pathlib import Path

import main_mod
import pytest

from tests.support.module_exports import exported_symbols

REPO = Path(__file__).resolve().parent.parent
# What the test process was given to reach the build tree's module; the fresh environment must
# find only what the wheel installed.
NOT_PASSED_ON = ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "LD_LIBRARY_PATH", "LD_PRELOAD",
                 "KX_PROBE_DIR")
SETUP_BOUND = 300
# The licence texts, in the repository's licences folder, of each library the wheel carries (by its
# name, which auditwheel's file name starts with, then "-") or compiles in.
CARRIED_LICENCES = {
    "libusb": ["licences/libusb/copyright", "licences/LGPL-2.1"],
    "libudev": ["licences/libudev/copyright", "licences/LGPL-2.1"],
}
COMPILED_IN_LICENCES = ["licences/fmt/copyright"]


def fresh_env() -> dict[str, str]:
    return {key: value for key, value in os.environ.items() if key not in NOT_PASSED_ON}


def run(*command, timeout: float = SETUP_BOUND, cwd: Path | None = None) -> str:
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            timeout=timeout, env=fresh_env(), cwd=cwd)
    assert result.returncode == 0, (
        f"{command} failed:\n{result.stdout[-2000:]}{result.stderr[-3000:]}")
    return result.stdout


@pytest.fixture(scope="module")
def wheel() -> Path:
    given = os.environ.get("KX_WHEEL")
    if given:
        return Path(given)
    # A release build takes minutes on a loaded machine: it runs under its own bound instead of
    # the one each test has.
    faulthandler.cancel_dump_traceback_later()
    return Path(run(REPO / "scripts" / "wheel.sh", timeout=1800).splitlines()[0])


@pytest.fixture(scope="module")
def venv_python(wheel: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The interpreter of a fresh virtual environment of this CPython with the wheel installed."""
    root = tmp_path_factory.mktemp("wheel-venv")
    run(sys.executable, "-m", "venv", root)
    python = root / "bin" / "python"
    run(python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", wheel)
    return python


def wheel_metadata(wheel: Path) -> Message:
    """The wheel's METADATA: its headers, and its long description as the body."""
    with zipfile.ZipFile(wheel) as archive:
        name = next(name for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
        return HeaderParser().parsestr(archive.read(name).decode())


def manylinux_system_set(platform_tag: str) -> set[str]:
    """The libraries that the wheel's manylinux platform lets it take from the system; for a wheel
    of no manylinux platform, those of the newest one."""
    policies = [policy for policy in json.loads(
        (resources.files("auditwheel.policy") / "manylinux-policy.json").read_text())
        if policy["name"].startswith("manylinux")]
    matching = [policy for policy in policies if platform_tag.startswith(
        tuple(f"{name}_" for name in (policy["name"], *policy["aliases"])))]
    return set(min(matching or policies, key=lambda policy: policy["priority"])["lib_whitelist"])


def test_the_wheel_is_one_manylinux_abi3_wheel(wheel: Path):
    assert re.fullmatch(r"kx_tavi3_sdk-1\.5\.1-cp311-abi3-manylinux_\d+_\d+_x86_64\.whl",
                        wheel.name), wheel.name


def test_the_installed_module_answers(venv_python: Path, tmp_path: Path):
    probe = textwrap.dedent("""
        import json
        import main_mod
        ports = main_mod.list_available_ports()
        print(json.dumps({"file": main_mod.__file__, "version": main_mod.get_sdk_version(),
                          "ports_type": type(ports).__name__, "ports": json.loads(ports)}))
    """)
    answer = json.loads(run(venv_python, "-c", probe, timeout=60, cwd=tmp_path))
    assert Path(answer["file"]).is_relative_to(venv_python.parent.parent)
    assert answer["version"] == main_mod.get_sdk_version()
    assert answer["ports_type"] == "bytes"
    assert isinstance(answer["ports"], list)


def test_no_library_comes_from_outside_the_wheel_or_the_system_set(wheel: Path,
                                                                     venv_python: Path):
    root = venv_python.parent.parent
    module = run(venv_python, "-c", "import main_mod; print(main_mod.__file__)").strip()
    system_set = manylinux_system_set(wheel.name.removesuffix(".whl").rsplit("-", 1)[1])
    carried, outside = [], []
    # A line that resolves a needed library reads "name => path (address)" or "name => not found".
    for name, path in re.findall(r"^\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$",
                                 run("ldd", module), re.MULTILINE):
        if Path(path).is_relative_to(root):
            carried.append(name)
        elif name not in system_set:
            outside.append(f"{name} ({path})")
    assert not outside, f"libraries that would come from outside the wheel: {outside}"
    carried_fmt = [name for name in carried if name.startswith("libfmt")]
    assert not carried_fmt, f"the formatting library is not compiled into the module: {carried_fmt}"


def test_the_wheel_carries_the_licence_of_every_library_in_it_and_names_it(wheel: Path):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        dist_info = next(name.split("/")[0] for name in names
                         if name.endswith(".dist-info/METADATA"))
        carried = [Path(name).name for name in names
                   if name.startswith("kx_tavi3_sdk.libs/") and ".so" in name]
        assert carried, names
        needed = set(COMPILED_IN_LICENCES)
        for library in carried:
            prefixes = [prefix for prefix in CARRIED_LICENCES if library.startswith(prefix + "-")]
            assert prefixes, f"{library} is carried without a licence text"
            needed.update(CARRIED_LICENCES[prefixes[0]])
        for licence in sorted(needed):
            assert f"{dist_info}/licenses/{licence}" in names, f"{licence} is not in the wheel"
            assert archive.read(f"{dist_info}/licenses/{licence}") == (REPO / licence).read_bytes()
    metadata = wheel_metadata(wheel)
    assert needed <= set(metadata.get_all("License-File", []))
    assert "Typing :: Typed" in metadata.get_all("Classifier", [])


def test_the_long_description_is_the_package_page(wheel: Path):
    """What `pip show` and a package index show is the page written for the people who install
    the wheel, not the repository's README; the wheel is built from the source distribution alone,
    so that distribution carries the page too."""
    metadata = wheel_metadata(wheel)
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload().strip() == (REPO / "PACKAGE.md").read_text().strip()


def test_the_stub_is_in_the_wheel_once_in_its_stub_package(wheel: Path):
    with zipfile.ZipFile(wheel) as archive:
        stubs = sorted(name for name in archive.namelist() if name.endswith((".pyi", "py.typed")))
    assert stubs == ["main_mod-stubs/__init__.pyi", "main_mod-stubs/py.typed"]


def test_the_module_exports_its_entry_point_alone(venv_python: Path):
    """Everything else stays inside the module, the kit's code, the formatting library and the C++
    standard library's template instances alike: another extension module with its own copy of
    any of them can neither take a symbol from it nor give one to it."""
    module = run(venv_python, "-c", "import main_mod; print(main_mod.__file__)").strip()
    assert exported_symbols(module) == ["PyInit_main_mod"]
