#!/usr/bin/env python3
"""Writes main_mod.pyi, the type stub of the module, from the module's own type-stub records.

The records live in the module's binary: every function, method, constructor and property
describes itself where it is declared. `stub_export` is a copy of the module that can also walk
them (`kx_describe_stub_records`); this script loads that copy, asks it for the records of every
class it registers, and writes the stub in the order of the module's `__all__`. Nothing of the
stub is written by hand: rebuild to regenerate it.

    generate_stub.py --records-module build/x/stub_export/stub_export.abi3.so --output main_mod.pyi
"""

from __future__ import annotations

import argparse
import ctypes
import importlib.util
import inspect
import json
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any

MODULE_NAME = "main_mod"
ANY = "typing.Any"

LOCAL_NAME = re.compile(r"(?<![.\w])([A-Za-z_]\w*)(?![\w.])")


@dataclass
class Param:
    name: str
    type: str
    default: str | None = None


@dataclass
class Callable:
    name: str
    params: list[Param]
    returns: str
    doc: str = ""
    kind: str = "instance"  # instance, static, constructor, function


@dataclass
class Property:
    name: str
    type: str
    writable: bool
    doc: str = ""
    deprecated: str | None = None


@dataclass
class ClassStub:
    name: str
    doc: str = ""
    members: list[str] = field(default_factory=list)  # enumeration members
    constructor: Callable | None = None
    properties: list[Property] = field(default_factory=list)
    methods: list[Callable] = field(default_factory=list)
    unhashable: bool = False


# --- reading the records --------------------------------------------------------------------


def load_records_module(path: Path) -> tuple[ModuleType, dict[str, Any]]:
    found = importlib.util.spec_from_file_location("stub_export", path)
    if found is None or found.loader is None:
        raise SystemExit(f"cannot load {path}")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    describe = ctypes.PyDLL(str(path)).kx_describe_stub_records
    describe.argtypes = [ctypes.py_object]
    describe.restype = ctypes.py_object
    classes = [cls for name, cls in vars(module).items() if isinstance(cls, type)
               and cls.__name__ == name]
    return module, json.loads(describe(classes))


def callable_from_record(record: dict[str, Any], name: str | None = None) -> Callable:
    return Callable(
        name=name or record["name"],
        params=[Param(p["name"], p["type"], p["default"]) for p in record["params"]],
        returns=record["returns"] or "None",
        doc=record["doc"],
        kind=record["kind"],
    )


def runtime_doc(obj: object) -> str:
    """The docstring as Python shows it: without the signature line of a built-in."""
    return getattr(obj, "__doc__", None) or ""


def fallback_method(name: str, method: Any, constructor: Callable | None,
                    class_name: str) -> Callable:
    """A table method without a record of its own: its text signature. A method that takes the
    constructor's parameters makes an object like the constructor does."""
    try:
        names = [p for p in inspect.signature(method).parameters if p != "self"]
    except (TypeError, ValueError):
        names = []
    if constructor and names and names == [p.name for p in constructor.params]:
        params = [Param(p.name, p.type) for p in constructor.params]
        return Callable(name, params, class_name, runtime_doc(method))
    return Callable(name, [Param(n, ANY) for n in names], ANY, runtime_doc(method))


def build_classes(module: ModuleType, records: dict[str, Any]) -> dict[str, ClassStub]:
    blocks: dict[str, list[dict[str, Any]]] = {}
    for block in records["blocks"]:
        if block["class"]:
            blocks.setdefault(block["class"], []).append(block)
    enums = {e["name"]: e for e in records["enums"]}
    stubs: dict[str, ClassStub] = {}

    for name, described in records["classes"].items():
        cls = getattr(module, name)
        stub = ClassStub(name, doc=runtime_doc(cls))
        ctor = described["constructor"]["stub"]
        if isinstance(ctor, dict):
            stub.constructor = callable_from_record(ctor, "__new__")
            stub.constructor.returns = name
        elif getattr(cls, "__text_signature__", None):
            # A constructor of its own: its text signature, its parameters untyped.
            stub.constructor = fallback_method("__new__", cls, None, name)
            stub.constructor.returns = name
            stub.constructor.kind = "constructor"
            stub.constructor.doc = ""
        for prop in described["properties"]:
            node = prop["stub"]
            stub.properties.append(Property(prop["name"], node if isinstance(node, str) else ANY,
                                            prop["writable"], prop["doc"], prop["deprecated"]))
        if described["async_iterator"]:
            stub.methods.append(Callable("__aiter__", [], name))
            stub.methods.append(Callable("__anext__", [], ANY))
        in_blocks: set[str] = set()
        for block in blocks.get(name, []):  # in the order the declarations give the stub
            for record in block["callables"]:
                stub.methods.append(callable_from_record(record))
                in_blocks.add(record["name"])
        for method in described["methods"]:
            if method["name"] in in_blocks:
                continue
            runtime = cls.__dict__[method["name"]]
            node = method["stub"]
            if isinstance(node, dict):
                stub.methods.append(callable_from_record(node, method["name"]))
                stub.methods[-1].doc = runtime_doc(runtime)
            else:
                stub.methods.append(fallback_method(method["name"], runtime, stub.constructor,
                                                    name))
        if name in enums:
            describe_enum(stub, enums[name])
        stubs[name] = stub

    for enum in records["enums"]:
        if enum["name"] not in stubs:  # an enumeration the module does not register
            stubs[enum["name"]] = describe_enum(ClassStub(enum["name"]), enum)
    return stubs


def describe_enum(stub: ClassStub, enum: dict[str, Any]) -> ClassStub:
    """The parts every enumeration class has by its table: the members, and for a class with a
    constructor the constructor from an int, int() and `int_value` with the table's docs; the
    others are unhashable."""
    stub.members = list(enum["members"])
    stub.unhashable = not enum["constructible"]
    if enum["constructible"]:
        stub.constructor = Callable("__new__", [Param("value", "builtins.int")], enum["name"],
                                    kind="constructor")
        doc = next((p.doc for p in stub.properties if p.name == "int_value"),
                   enum["int_value_doc"])
        stub.properties = [p for p in stub.properties if p.name != "int_value"]
        stub.properties.insert(0, Property("int_value", "builtins.int", False, doc))
        stub.methods.insert(0, Callable("__int__", [], "builtins.int", enum["int_doc"]))
    return stub


# --- writing the stub -----------------------------------------------------------------------


def docstring(doc: str, indent: str) -> list[str]:
    if not doc:
        return []
    text = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = text.split("\n")
    body = [indent + '"""' + lines[0]] + [(indent + line) if line else "" for line in lines[1:]]
    body[-1] += '"""'
    return body


def signature_text(c: Callable, receiver: str | None) -> str:
    parts = [receiver] if receiver else []
    for p in c.params:
        parts.append(f"{p.name}: {p.type}" + (f" = {p.default}" if p.default is not None else ""))
    return f"def {c.name}({', '.join(parts)}) -> {c.returns}:"


def write_callable(out: list[str], c: Callable, indent: str, receiver: str | None) -> None:
    if c.kind == "static":
        out.append(f"{indent}@staticmethod")
        receiver = None
    out.append(indent + signature_text(c, receiver))
    out.extend(docstring(c.doc, indent + "    "))
    out.append(f"{indent}    ...")


def write_class(out: list[str], stub: ClassStub) -> None:
    out.append("@typing.final")
    out.append(f"class {stub.name}:")
    body_start = len(out)
    out.extend(docstring(stub.doc, "    "))
    for member in stub.members:
        out.append(f"    {member}: typing.ClassVar[{stub.name}]")
    if stub.unhashable:
        out.append("    __hash__: typing.ClassVar[None]  # type: ignore[assignment]")
    if stub.constructor:
        write_callable(out, stub.constructor, "    ", "cls")
    for prop in stub.properties:
        out.append("    @property")
        if prop.deprecated is not None:
            out.append(f"    @typing_extensions.deprecated({json.dumps(prop.deprecated)})")
        out.append(f"    def {prop.name}(self) -> {prop.type}:")
        out.extend(docstring(prop.doc, "        "))
        out.append("        ...")
        if prop.writable:
            out.append(f"    @{prop.name}.setter")
            out.append(f"    def {prop.name}(self, value: {prop.type}) -> None: ...")
    for method in stub.methods:
        write_callable(out, method, "    ", "self")
    if len(out) == body_start:
        out.append("    ...")
    out.append("")


def referenced_names(text: str) -> set[str]:
    return {m for m in LOCAL_NAME.findall(text) if m not in ("None", "builtins", "typing")}


def render(module: ModuleType, records: dict[str, Any]) -> str:
    classes = build_classes(module, records)
    functions = {c["name"]: callable_from_record(c)
                 for block in records["blocks"] if block["class"] is None
                 for c in block["callables"]}
    exported: list[str] = list(module.__all__)

    deprecations = any(p.deprecated for c in classes.values() for p in c.properties)
    out = [
        "# Type stub of the main_mod module, generated from the module's type-stub records by",
        "# scripts/generate_stub.py when the module is built. Do not edit: rebuild to regenerate.",
        "",
        "import builtins",
        "import typing",
        *(["", "import typing_extensions"] if deprecations else []),
        "",
        "__all__ = [",
        *[f"    {name!r}," for name in exported],
        "]",
        "",
    ]
    written: set[str] = set()
    needed: set[str] = set()
    for name in exported:
        value = getattr(module, name)
        if name == "__version__":
            out += ["__version__: builtins.str", ""]
        elif isinstance(value, type) and value.__name__ != name:
            out += [f"{name} = {value.__name__}", ""]
            needed.add(value.__name__)
        elif isinstance(value, type):
            write_class(out, classes[name])
            written.add(name)
        elif name in functions:
            write_callable(out, functions[name], "", None)
            out.append("")
        else:
            raise SystemExit(f"{MODULE_NAME}.{name} has no stub record")

    def types_of(c: Callable) -> list[str]:
        return [c.returns] + [p.type for p in c.params]

    texts = [t for f in functions.values() for t in types_of(f)]
    for name in written:
        stub = classes[name]
        texts += [p.type for p in stub.properties]
        texts += [t for c in stub.methods + ([stub.constructor] if stub.constructor else [])
                  for t in types_of(c)]
    for text in texts:
        needed |= referenced_names(text)
    missing = sorted(needed - written)
    unknown = [n for n in missing if n not in classes]
    if unknown:
        raise SystemExit(f"stub records name types the module does not describe: {unknown}")
    if missing:
        out += ["# Classes that the module's signatures name but does not export.", ""]
        for name in missing:
            write_class(out, classes[name])
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records-module", type=Path, required=True,
                        help="the stub_export copy of the module")
    parser.add_argument("--output", type=Path, required=True)
    args = parser.parse_args(argv)
    module, records = load_records_module(args.records_module)
    text = render(module, records)
    args.output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
