"""The committed reference tables are what scripts/make-known-tables makes of the committed sources;
a table path given to the build (KELVARA_KNOWN_*_CSV) must name a file."""

import pathlib
import shutil
import subprocess
import sys

import pytest

from needs import require_modules

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_committed_tables_are_up_to_date():
    require_modules("remaking the tables", "eth_utils")  # the script's keccak
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "make-known-tables"), "--check"],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr


# ---- the table paths given at build time ---------------------------------------------------------

def cmake_program():
    try:
        import cmake
        return str(pathlib.Path(cmake.CMAKE_BIN_DIR) / "cmake")
    except ImportError:
        return shutil.which("cmake") or pytest.fail("no cmake: scripts/setup installs it into .venv")


# A project of no language that configures src/market_data/rows/CMakeLists.txt alone: the
# component's and the embedding's functions stand in as reports of the tables to be embedded.
STAND_IN = """\
cmake_minimum_required(VERSION 3.25)
project(known_table_paths NONE)
list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_SOURCE_DIR}/stand_ins")
function(kelvara_component)
endfunction()
add_subdirectory("%(rows)s" rows)
"""
EMBED = """\
function(kelvara_embed_text target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;FILE" "" ${ARGN})
  message(STATUS "embedding ${ARG_FUNCTION}: ${ARG_FILE}")
endfunction()
"""
ROWS = ROOT / "src" / "market_data" / "rows"


def configure(tmp_path, *defines):
    project = tmp_path / "project"
    (project / "stand_ins").mkdir(parents=True, exist_ok=True)
    (project / "CMakeLists.txt").write_text(STAND_IN % {"rows": ROWS.as_posix()})
    (project / "stand_ins" / "EmbedText.cmake").write_text(EMBED)
    result = subprocess.run([cmake_program(), "-S", str(project), "-B", str(tmp_path / "build"),
                             *[f"-D{d}" for d in defines]], capture_output=True, text=True, check=False)
    embedded = dict(line.split("-- embedding ", 1)[1].split(": ", 1) for line in result.stdout.splitlines()
                    if line.startswith("-- embedding "))
    return result, embedded


@pytest.mark.parametrize("variable, file", [("KELVARA_KNOWN_TOKENS_CSV", "known_tokens.csv"),
                                            ("KELVARA_KNOWN_POOLS_CSV", "uniswap_v3_pools.csv")])
def test_a_table_path_that_names_no_file_fails_the_configuration(tmp_path, variable, file):
    # missing, a directory, and missing paths that end as the default's path does
    paths = (tmp_path / "typo" / "tables.csv", tmp_path, tmp_path / "src/market_data/rows/data" / file,
             tmp_path / "src/tarvix/io/data" / file)
    for tree, path in enumerate(paths):  # each in a tree of its own, configured for the first time
        result, _ = configure(tmp_path / "trees" / str(tree), f"{variable}={path}")
        assert result.returncode != 0
        assert f"{variable} names '{path.as_posix()}', which is not a file" in " ".join(result.stderr.split()), \
            result.stderr


def test_the_tables_given_are_embedded_and_the_defaults_follow_the_sources(tmp_path):
    given = tmp_path / "known_tokens.csv"
    given.write_text("symbol\n")
    result, embedded = configure(tmp_path, f"KELVARA_KNOWN_TOKENS_CSV={given}")
    assert result.returncode == 0, result.stderr
    assert embedded["known_tokens_csv"] == given.as_posix()
    assert embedded["uniswap_v3_pools_csv"] == (ROWS / "data" / "uniswap_v3_pools.csv").as_posix()
    # A default kept by a tree whose sources have since moved follows the sources; a path given stays.
    cache = tmp_path / "build" / "CMakeCache.txt"
    moved = "/moved/away/src/market_data/rows/data/uniswap_v3_pools.csv"
    text = cache.read_text()
    cache.write_text(text.replace((ROWS / "data").as_posix() + "/uniswap_v3_pools.csv", moved))
    result, embedded = configure(tmp_path)
    assert result.returncode == 0, result.stderr
    assert embedded == {"known_tokens_csv": given.as_posix(),
                        "uniswap_v3_pools_csv": (ROWS / "data" / "uniswap_v3_pools.csv").as_posix(),
                        "uniswap_v3_pool_abi_json": (ROWS / "data" / "uniswap_v3_pool_abi.json").as_posix()}
    # The table given, removed since: the configuration fails naming it.
    given.unlink()
    result, _ = configure(tmp_path)
    assert result.returncode != 0 and f"'{given.as_posix()}'" in " ".join(result.stderr.split()), result.stderr
