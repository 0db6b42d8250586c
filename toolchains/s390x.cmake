# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# s390x Linux, a big-endian processor, with Debian's g++-s390x-linux-gnu,
# run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_preset s390x)
set(cross_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/linux-cross.cmake)
