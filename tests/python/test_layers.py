"""scripts/check-layers: every include form that points up, or across to a component not depended on,
is refused; includes that point down pass; every file opens its component's namespace and no other but
those of the components below it, in the qualified form or the nested one; the Python module's headers
are included as "bindings/python/<path>", by the module's files only."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

COMPONENTS = """\
# folder | depends on | namespace | what it holds
low | | kelvara::low | the floor below
mid/a | low | kelvara::mid::a | one component of the middle floor
mid/b | low | kelvara::mid::b | another, independent of mid/a
top | mid/a | kelvara::top | the floor above
"""


def tree(tmp_path, includer, line):
    """A tree of four components and the module (bindings/python with a header in sub/); `includer`
    (a folder under src/, or bindings/python) holds user.cpp, which includes its own x.hpp and `line`."""
    src = tmp_path / "src"
    for folder in ("low", "mid/a", "mid/b", "top") + ((includer,) if includer == "elsewhere" else ()):
        (src / folder).mkdir(parents=True, exist_ok=True)
        (src / folder / "x.hpp").write_text("#pragma once\n")
    (tmp_path / "bindings/python/sub").mkdir(parents=True)
    (tmp_path / "bindings/python/sub/h.hpp").write_text("#pragma once\n")
    (src / "components.txt").write_text(COMPONENTS)
    if includer.startswith("bindings/"):
        (tmp_path / includer / "user.cpp").write_text(f'#include "top/x.hpp"\n{line}\n')
    else:
        (src / includer).mkdir(parents=True, exist_ok=True)  # a plain sub-folder of a component
        (src / includer / "user.cpp").write_text(f'#include "{includer}/x.hpp"\n{line}\n')
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)


@pytest.mark.parametrize("includer, line", [
    ("low", '#include "top/x.hpp"'),            # a path from src/, upward
    ("low", '#include "../top/x.hpp"'),         # relative to the including file
    ("low", '#  include <top/x.hpp>'),          # angle brackets
    ("mid/a", '#include "../../top/x.hpp"'),
    ("mid/a", '#include "mid/b/x.hpp"'),        # a component of the same floor it does not depend on
    ("mid/a", '#include "../b/x.hpp"'),
    ("low", '#include <low/x.hpp>'),            # ours, but in angle brackets
    ("elsewhere", '#include "low/x.hpp"'),     # a folder that is no component
    ("low", '#include "bindings/python/sub/h.hpp"'),     # a component never includes the module's headers
    ("low", '#include "../../bindings/python/sub/h.hpp"'),
    ("bindings/python", '#include "sub/h.hpp"'),        # the module's own header, beside the file
    ("bindings/python/sub", '#include "h.hpp"'),
    ("bindings/python", '#include <bindings/python/sub/h.hpp>'),
    ("low/sub", '#include "top/x.hpp"'),        # a plain sub-folder belongs to its component
    ("mid/a/sub", '#include "mid/b/x.hpp"'),
    ("mid/a/sub", '#include "../../b/x.hpp"'),
])
def test_refused(tmp_path, includer, line):
    result = tree(tmp_path, includer, line)
    assert result.returncode == 1, result.stdout
    assert f"{includer}/user.cpp: " in result.stderr


@pytest.mark.parametrize("includer, line", [
    ("top", '#include "low/x.hpp"'),            # through mid/a's dependency
    ("top", '#include "../mid/a/x.hpp"'),
    ("mid/b", '#include "low/x.hpp"'),
    ("low", '#include <vector>'),
    ("low", '#include "generated/thing.pb.h"'),  # not ours
    ("low", '#include "low/sub/../x.hpp"'),
    ("bindings/python", '#include "bindings/python/sub/h.hpp"'),
    ("bindings/python/sub", '#include "bindings/python/sub/h.hpp"'),
    ("mid/a/sub", '#include "low/x.hpp"'),
    ("mid/a/sub", '#include "../x.hpp"'),       # its component's own header, one folder up
])
def test_passes(tmp_path, includer, line):
    result = tree(tmp_path, includer, line)
    assert result.returncode == 0, result.stderr
    assert "every include points down" in result.stdout


@pytest.mark.parametrize("components, message", [
    ("low | top | kelvara::low | x\ntop | | kelvara::top | y\n", "depends on top, which is not listed above it"),
    ("low | | kelvara::low | x\nlow/inner | low | kelvara::low::inner | y\n", "lies inside the folder of component low"),
    ("mid/a | | kelvara::mid | x\nlow | | kelvara::low | y\nmid/b | | kelvara::mid | z\n",
     "the components of floor mid are not listed together"),
    ("low | | x\n", "not 'folder | dependencies | namespace | what it holds'"),
    ("low | | Kelvara::Low | x\n", "not 'folder | dependencies | namespace | what it holds'"),
])
def test_bad_lists(tmp_path, components, message):
    src = tmp_path / "src"
    src.mkdir()
    (src / "components.txt").write_text(components)
    result = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert result.returncode == 1
    assert message in result.stderr


def test_the_project_passes_and_lists_its_floors():
    result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    floors = [line.split()[1].rstrip(":") for line in result.stdout.splitlines() if line.startswith("check-layers:   ")]
    top = sorted(p.name for p in (SCRIPT.parents[1] / "src").iterdir() if p.is_dir())
    assert sorted(floors) == top  # every folder directly under src/ is one floor


@pytest.mark.parametrize("includer, text, message", [
    ("mid/a", "namespace kelvara::top {\n}\n", "opens kelvara::top but not its component's namespace kelvara::mid::a"),
    ("mid/a", "namespace kelvara::mid::a {\n}\nnamespace kelvara::mid::b {\n}\n",
     "opens namespace kelvara::mid::b, which belongs to no component mid/a may include"),
    ("low", "namespace kelvara::lower {\n}\n", "not its component's namespace kelvara::low"),
    # The nested form names what the qualified form names.
    ("mid/a", "namespace kelvara::mid::a {\n}\nnamespace kelvara {\nnamespace mid {\nnamespace b {\nint x;\n}\n}\n}\n",
     "opens namespace kelvara::mid::b, which belongs to no component mid/a may include"),
    ("mid/a", "namespace kelvara {\nnamespace mid::a {\n}\nnamespace mid::b {\n}\n}\n",
     "opens namespace kelvara::mid::b, which belongs to no component mid/a may include"),
    ("low", "namespace kelvara::low {\nint f();\nnamespace top {\n}\n}\nnamespace kelvara {\nnamespace top {\nusing low::f;\n}\n}\n",
     "opens namespace kelvara::top, which belongs to no component low may include"),
    ("mid/a", "namespace kelvara {\nnamespace top {\n}\n}\n", "opens kelvara::top but not its component's namespace"),
    # Braces and quotes that close nothing: in a string, a character, a comment, a number, a directive.
    ("low", 'namespace kelvara {\nconst char* s = "}";\nnamespace low {\n}\nnamespace top {\n}\n}\n',
     "opens namespace kelvara::top"),
    ("low", "namespace kelvara {\nint n = 1'000; char c = '}';\nnamespace top {\n}\n}\nnamespace kelvara::low {\n}\n",
     "opens namespace kelvara::top"),
    ("low", "namespace kelvara { // }\n/* } */\n#define CLOSE }\nnamespace top {\n}\n}\nnamespace kelvara::low {\n}\n",
     "opens namespace kelvara::top"),
    ("low", 'namespace kelvara {\nauto s = R"x(})" )x";\nnamespace top {\n}\n}\nnamespace kelvara::low {\n}\n',
     "opens namespace kelvara::top"),
])
def test_namespaces_refused(tmp_path, includer, text, message):
    result = tree(tmp_path, includer, text)
    assert result.returncode == 1, result.stdout
    assert message in result.stderr


@pytest.mark.parametrize("includer, text", [
    ("mid/a", "namespace kelvara::mid::a {\nnamespace {\n}\n}\n"),
    ("mid/a", "namespace kelvara::mid::a::detail {\n}\n"),                              # inside its own
    ("top", "namespace kelvara::top {\n}\nnamespace kelvara::low {\n}\n"),               # a form beside a lower type
    ("low", "// no namespace of ours\n"),
    ("mid/a", "namespace kelvara {\nnamespace mid {\nnamespace a {\nint x;\n}\n}\n}\n"),                # nested, its own
    ("top", "namespace kelvara {\nnamespace top {\n}\nnamespace low {\n}\n}\n"),                    # nested, one below
    ("mid/a", "namespace kelvara::mid::a {\nnamespace b = kelvara::mid::b;\nusing namespace kelvara::mid::b;\n}\n"),
    ("mid/a", 'namespace kelvara::mid::a {\nconst char* s = R"(namespace kelvara::top {)";\n// namespace kelvara::top {\n}\n'),
    ("mid/a", "namespace std {\nnamespace kelvara {\n}\n}\nnamespace kelvara::mid::a {\n}\n"),    # not ours
])
def test_namespaces_pass(tmp_path, includer, text):
    result = tree(tmp_path, includer, text)
    assert result.returncode == 0, result.stderr
