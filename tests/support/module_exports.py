"""What a copy of the module gives the dynamic linker: the names of the symbols it defines in its
dynamic symbol table. Only these can bind to another library's references, or take its
definitions' place."""

from __future__ import annotations

import subprocess
from pathlib import Path


def exported_symbols(module: Path | str) -> list[str]:
    listed = subprocess.run(["nm", "-D", "--defined-only", "--format=just-symbols", str(module)],
                            capture_output=True, text=True, timeout=60, check=True)
    return sorted(listed.stdout.split())
