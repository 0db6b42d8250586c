# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Prints the C compiler of the toolchain file TOOLCHAIN:
#   cmake -D TOOLCHAIN=toolchains/riscv64.cmake -P release/compiler.cmake
include(${TOOLCHAIN})
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${CMAKE_C_COMPILER}")
