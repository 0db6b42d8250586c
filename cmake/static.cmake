# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# With CRC8_TABLE_STATIC on, the program is linked with no shared library at
# all, so that one file runs on any Linux of its processor, whatever C library
# it has. Where the C library has the start-up file for it
# (rcrt1.o), the program is static-pie: position-independent, so its addresses
# are still randomised. The tests and benchmarks stay dynamic.
option(CRC8_TABLE_STATIC "Link crc8-table statically, as static-pie where the C library allows" OFF)
set(crc8_static_link_option "")
if(CRC8_TABLE_STATIC)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -static-pie CRC8_TABLE_STATIC_PIE)
    if(CRC8_TABLE_STATIC_PIE)
        set(crc8_static_link_option -static-pie)
    else()
        set(crc8_static_link_option -static)
    endif()
endif()
