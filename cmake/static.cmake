# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# With CRC8_TABLE_STATIC on, the program is linked with no shared library at
# all, against the toolchain's own C library. Where that library has the
# start-up file for it (rcrt1.o), the program is static-pie:
# position-independent, so its addresses are still randomised. The released
# downloads link against musl instead (cmake/musl.cmake); this build stays for
# comparing the two. The tests and benchmarks stay dynamic.
option(CRC8_TABLE_STATIC "Link crc8-table statically, as static-pie where the C library allows" OFF)
if(CRC8_TABLE_STATIC)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -static-pie CRC8_TABLE_STATIC_PIE)
    # This goes after the -pie that CMake adds for a position-independent
    # executable: the last of the two wins.
    if(CRC8_TABLE_STATIC_PIE)
        target_link_libraries(crc8_program_link INTERFACE -static-pie)
    else()
        target_link_libraries(crc8_program_link INTERFACE -static)
    endif()
endif()
