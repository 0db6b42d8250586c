# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# What the Linux cross toolchains share, for the target named by `cross_triple`:
# Debian's cross compilers (C as well, for GoogleTest's own build) and the
# target's libraries under /usr/<cross_triple>. `cross_qemu` names the
# processor's program from qemu-user-static; machines without binfmt_misc
# cannot start a foreign program by itself, so CMake and the tests start it
# through the emulator. The static build of qemu needs no files of its own,
# so it can also run a program inside an otherwise empty root. A target that
# the host's kernel runs natively leaves `cross_qemu` unset.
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
if(cross_qemu)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_qemu} -L /usr/${cross_triple}
        -E LD_LIBRARY_PATH=/usr/${cross_triple}/lib -U LD_PRELOAD)
endif()
