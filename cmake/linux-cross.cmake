# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# What the Linux cross toolchains share, for the target named by `cross_triple`:
# Debian's cross compilers (C as well, for GoogleTest's own build), the
# target's libraries under /usr/<cross_triple>, and qemu-user to run what is built.
# Machines without binfmt_misc cannot start a foreign program by itself, so
# CMake and the tests start it through the emulator.
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${cross_triple})
