# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu and
# runs the programs, tests included, under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
