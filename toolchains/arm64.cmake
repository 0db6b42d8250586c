# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# 64-bit ARM Linux, with Debian's g++-aarch64-linux-gnu, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_preset arm64)
set(cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/linux-cross.cmake)
