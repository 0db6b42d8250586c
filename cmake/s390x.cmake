# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Cross-compiles for s390x Linux, a big-endian processor, with Debian's
# g++-s390x-linux-gnu and runs the programs, tests included, under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
