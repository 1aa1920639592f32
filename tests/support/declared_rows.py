"""The declarations of the module under test, as its rows record them: every method and function
with its parameters (name, stub type, default text) and every enumeration with its members.

They come from the stub generator's copy of the module (`stub_export`, built with the module),
loaded in a process of its own: a second copy of the module cannot share a process with the first.
"""

from __future__ import annotations

import functools
import json
from pathlib import Path

import main_mod

from .python_process import run_python

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(main_mod.__file__).resolve().parent


@functools.cache
def declared_records() -> dict | None:
    """{"blocks": [...], "enums": [...]} as the generator reads them, or None where no build made
    the generator's copy of the module beside the one under test."""
    found = sorted((MODULE_DIR / "stub_export").glob("stub_export*.so"))
    if not found:
        return None
    result = run_python(f"""
        import json, sys
        sys.path.insert(0, {str(ROOT / "scripts")!r})
        from pathlib import Path
        from generate_stub import load_records_module
        _, records = load_records_module(Path({str(found[0])!r}))
        print(json.dumps({{"blocks": records["blocks"], "enums": records["enums"]}}))
    """)
    if result.returncode != 0:
        raise RuntimeError(f"the declarations could not be read:\n{result.stderr}")
    return json.loads(result.stdout)


def declared_methods(records: dict, class_name: str) -> list[dict]:
    """The records of `class_name`'s methods, block by block in the stub's order."""
    return [callable_record for block in records["blocks"] if block["class"] == class_name
            for callable_record in block["callables"]]
