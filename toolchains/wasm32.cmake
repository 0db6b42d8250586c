# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# WebAssembly for WASI (preview 1), with clang 14 and lld against Debian's
# wasi-libc; the programs run under Node.js's node:wasi through the runner
# that release/targets names, tests/wasi.mjs. WASI has no exceptions and no
# threads, so GoogleTest cannot be built for it: the process cases alone run.
#
# The C++ headers (<cstdio> and the like) are libc++'s for wasm32-wasi, and
# clang++ links libc++ and libc++abi by default, though the program takes
# nothing from them. binutils' ar cannot index WebAssembly objects, so the
# library is archived by LLVM's own ar; each is named here rather than left
# for CMake to guess, so that a missing one stops configure by name.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_EXECUTABLE_SUFFIX_CXX .wasm)
find_program(CMAKE_AR llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib-14 REQUIRED)
set(CRC8_TABLE_WASI TRUE)

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/targets.cmake)
crc8_target_field(wasm32 emulator runner)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../${runner})
