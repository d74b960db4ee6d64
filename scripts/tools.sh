# Sourced by every script of `make run` and `make test` (from the project root): puts the tools
# that scripts/setup installs first on PATH, so that no other cmake or ctest of the machine is
# ever taken. CMake comes from the PyPI package cmake, in .venv or in the interpreter .venv was made
# from (whose packages .venv sees); then .venv/bin. Without a working .venv PATH stays as it was.
if [ -x .venv/bin/python ]; then
    if kelvara_cmake_bin=$(.venv/bin/python -c 'import cmake; print(cmake.CMAKE_BIN_DIR)' 2>/dev/null) &&
        [ -x "$kelvara_cmake_bin/cmake" ]; then
        PATH="$kelvara_cmake_bin:$PATH"
    fi
    PATH="$PWD/.venv/bin:$PATH"
    export PATH
    unset kelvara_cmake_bin
fi
