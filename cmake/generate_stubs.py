"""Writes the type stub of the package `kelvara` from the compiled module, with nanobind's stub
generator.

    python generate_stubs.py MODULE_FILE PACKAGE_DIR OUTPUT

MODULE_FILE is the built native module, PACKAGE_DIR the package's Python sources (python/kelvara).
The package is assembled in a temporary directory and imported from there. The module's methods
carry the interpreter's text signatures; the generator is shown the nanobind functions inside them.
The holdings view and its iterator are no attributes of the module, but `Wallet.holdings` returns
one: the stub declares both so that type checkers know them. The submodules (`fee`,
`execution_cost`, ...) are attributes of the module only, not importable modules: the stub declares
each as a name whose type is a module type holding the submodule's `__all__` (its classes nested, its
functions as static methods).
"""

import inspect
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
            return self.put_submodule(value, name)
        if isinstance(parent, type) and type(value).__name__ in ("nb_func", "nb_method"):
            # Methods report the native module's name; they belong to their class.
            return self.put_nb_func(value, name)
        if self.in_submodule and isinstance(parent, type) and isinstance(value, staticmethod):
            # A static method of a submodule's class: its nanobind function reports the submodule.
            function = value.__func__
            if type(function).__name__ == "method":
                function = function.__nb_function__
            if type(function).__name__ == "nb_func":
                return self.put_nb_func(function, name)
        return super().put(value, name, parent)

    in_submodule = False

    def put_submodule(self, module, name):
        holder = f"_{name}_module"
        self.write_ln(f"class {holder}(types.ModuleType):")
        self.depth += 1
        self.in_submodule = True
        for member in getattr(module, "__all__", []):
            value = getattr(module, member)
            if type(value).__name__ == "nb_func":
                self.put_nb_func(value, member)  # written as a static method inside the class
            elif isinstance(value, types.BuiltinFunctionType):
                # The interpreter's text signature; a default it does not show is written "...".
                self.write_ln("@staticmethod")
                signature = self.signature_str(inspect.signature(value)).replace("=Ellipsis", "=...")
                header = f"def {member}{signature}:"
                if value.__doc__:
                    self.write_ln(header)
                    self.depth += 1
                    self.put_docstr(value.__doc__)
                    self.depth -= 1
                else:
                    self.write_ln(header + " ...")
                self.write("\n")
            elif isinstance(value, type):
                # Declared in place like the module's own classes (this process only).
                module_name = value.__module__
                value.__module__ = self.module.__name__
                try:
                    super().put(value, name=member)
                finally:
                    value.__module__ = module_name
            else:
                self.put(value, name=member)
        self.in_submodule = False
        self.depth -= 1
        self.write_ln(f"{name}: {holder}")
        self.write("\n")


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
        submodules = [name for name in kelvara.__all__ if isinstance(getattr(kelvara, name), types.ModuleType)
                      and not re.search(rf"^{name}: ", text, re.M)]
        if submodules:
            if not re.search(r"^import types$", text, re.M):
                text = "import types\n" + text
            text += "\n" + "".join(f"{name}: types.ModuleType\n" for name in submodules)
        text = re.sub(r"\n{4,}", "\n\n\n", text)
        if "types.ModuleType" in text and not re.search(r"^import types$", text, re.M):
            text = "import types\n" + text
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    Path(output).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:4])
