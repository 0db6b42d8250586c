# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# 64-bit RISC-V Linux, with Debian's g++-riscv64-linux-gnu, run under
# qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(cross_preset riscv64)
set(cross_triple riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/linux-cross.cmake)
