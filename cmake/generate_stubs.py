"""Writes the type stub of the package `kelvara` from the compiled module, with nanobind's stub
generator.

    python generate_stubs.py MODULE_FILE PACKAGE_DIR OUTPUT

MODULE_FILE is the built native module, PACKAGE_DIR the package's Python sources (python/kelvara).
The package is assembled in a temporary directory and imported from there. The module's methods
carry the interpreter's text signatures; the generator is shown the nanobind functions inside them.
The holdings view and its iterator are no attributes of the module, but `Wallet.holdings` returns
one: the stub declares both so that type checkers know them.
"""

import re
import shutil
import sys
import tempfile
import types
from pathlib import Path

from nanobind.stubgen import StubGen


class KelvaraStubGen(StubGen):
    def put(self, value, name=None, parent=None):
        if type(value).__name__ == "method":
            value = value.__nb_function__
        if isinstance(value, types.ModuleType) and value is not self.module and name == "kelvara":
            return  # the native module inside the package: its names are the package's
        if isinstance(value, types.ModuleType) and value is not self.module and value.__name__ == name:
            # A submodule of the native module (kelvara.implementations, ...): an attribute only.
            self.write_ln(f"{name}: types.ModuleType")
            self.write("\n")
            return
        if isinstance(parent, type) and type(value).__name__ in ("nb_func", "nb_method"):
            # Methods report the native module's name; they belong to their class.
            return self.put_nb_func(value, name)
        return super().put(value, name, parent)


def main(module_file: str, package_dir: str, output: str) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        package = Path(tmp) / "kelvara"
        package.mkdir()
        for source in Path(package_dir).glob("*.py"):
            shutil.copy(source, package / source.name)
        shutil.copy(module_file, package / Path(module_file).name)
        sys.path.insert(0, tmp)
        import kelvara

        holdings_map = type(kelvara.Wallet({}, {}, [], "stub").holdings)
        iterator = type(iter(kelvara.Wallet({}, {}, [], "stub").holdings))
        generator = KelvaraStubGen(module=kelvara, include_docstrings=True)
        generator.put(kelvara)
        for cls in (holdings_map, iterator):
            cls.__module__ = "kelvara"  # this process only: declared like the module's classes
            generator.put(cls, name=cls.__name__)
        text = generator.get()
        # Classes of the package are named without the package inside its own stub.
        local = set(kelvara.__all__) | {holdings_map.__name__, iterator.__name__}
        text = re.sub(r"\bkelvara\.(\w+)", lambda m: m.group(1) if m.group(1) in local else m.group(0), text)
        text = re.sub(r"\n{4,}", "\n\n\n", text)
        if "types.ModuleType" in text and not re.search(r"^import types$", text, re.M):
            text = "import types\n" + text
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    Path(output).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:4])
