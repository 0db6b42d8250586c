# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Prints the words that run a program of the target whose toolchain file is
# TOOLCHAIN (nothing for a program that the host runs itself):
#   cmake -D TOOLCHAIN=cmake/arm64.cmake -P release/emulator.cmake
include(${TOOLCHAIN})
string(JOIN " " words ${CMAKE_CROSSCOMPILING_EMULATOR})
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${words}")
