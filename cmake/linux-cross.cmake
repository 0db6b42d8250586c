# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# What the Linux toolchain files share, for the preset `cross_preset` whose
# compilers `cross_triple` names: Debian's cross compilers (C as well, for
# GoogleTest's own build) and the target's libraries under /usr/<cross_triple>.
# Machines without binfmt_misc cannot start a foreign program by itself, so
# CMake and the tests start it through the emulator that release/targets names
# for the preset, a static qemu-user that needs no files of its own. A
# toolchain file whose programs the host runs itself sets `cross_native`.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# With -L, the target's loader comes from /usr/<cross_triple>; it would then
# look its libraries up in the host's /etc/ld.so.cache, which also lists the
# target's multiarch C library (libc6:<arch>, installed for dpkg-shlibdeps),
# another build that this loader cannot work with. The library path keeps the
# loader to the toolchain's own libraries. A library that the host preloads
# (faketime's, say) cannot load into the target's program, so it is not
# passed on.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
crc8_target_field(${cross_preset} emulator cross_emulator)
if(NOT cross_native)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_emulator} -L /usr/${cross_triple}
        -E LD_LIBRARY_PATH=/usr/${cross_triple}/lib -U LD_PRELOAD)
endif()
