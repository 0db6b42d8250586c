# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# 32-bit x86 Linux, with Debian's g++-i686-linux-gnu. An x86-64 kernel with
# IA32 emulation runs the programs itself, through Debian's i386 C library
# (multiarch libc6:i386); where that does not work (a kernel or sandbox
# without it), qemu-user runs them instead.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(cross_preset i386)
set(cross_triple i686-linux-gnu)
# Only the tests run programs, so a build without them asks nothing of the
# host, nor do CMake's checks of the compiler in it, which read this file too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BUILD_TESTING)
if(NOT DEFINED BUILD_TESTING OR BUILD_TESTING)
    execute_process(COMMAND /lib/ld-linux.so.2 --version
        RESULT_VARIABLE native_status OUTPUT_QUIET ERROR_QUIET)
    if(native_status EQUAL 0)
        set(cross_native TRUE)
    endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/linux-cross.cmake)
