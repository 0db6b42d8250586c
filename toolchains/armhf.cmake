# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# 32-bit ARM Linux with hardware floating point (Debian's armhf: ARMv7,
# VFPv3-D16, Thumb-2), with Debian's g++-arm-linux-gnueabihf, run under
# qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(cross_preset armhf)
set(cross_triple arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/linux-cross.cmake)
