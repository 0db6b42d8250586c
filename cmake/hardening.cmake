# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# The hardening that Debian's dpkg-buildflags gives, for g++ and clang++ on
# Linux: stack protector, stack clash protection, control-flow protection on
# x86-64, fortified libc calls where the build optimises, a position-independent
# executable, and relocations resolved and made read-only at start-up.
#
# The flags go in front of CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS, so the
# user's own CXXFLAGS and LDFLAGS come after them on the command line and win.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    return()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

set(hardening_flags "-fstack-protector-strong -fstack-clash-protection")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    string(APPEND hardening_flags " -fcf-protection")
endif()
string(PREPEND CMAKE_CXX_FLAGS "${hardening_flags} ")
string(PREPEND CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro,-z,now ")

# glibc fortifies its calls only in an optimised build and warns otherwise.
# A packager's own level (Ubuntu, Fedora and Arch build with 3) takes the
# place of this one: a second definition would collide with it.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
