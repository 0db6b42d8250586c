# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# What an installed crc8-table carries besides the program, laid out as Debian
# lays it out, and the CPack settings for `cpack -G DEB`:
# - share/doc/crc8-table/copyright: LICENSE in machine-readable (DEP-5) form;
# - share/doc/crc8-table/changelog.gz: made from the release notes, NEWS.md;
# - share/man/man1/crc8-table.1.gz: the manual page.
# The last two are compressed with `gzip -9n`, which stores no name and no
# time, so their bytes depend on their text alone.

include(${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake)

find_program(GZIP_EXECUTABLE gzip REQUIRED)

set(CPACK_PACKAGE_CONTACT
    "crc8-table maintainers <maintainers@users.noreply.c-seed-4c43b05b.example>")

set(doc_dir ${PROJECT_BINARY_DIR}/doc)

# copyright: the licence's notice and permission text after the DEP-5 header,
# one space in front of each line of the text and " ." for each blank one.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${licence}")
set(copyright "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${doc_dir}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${copyright}\n"
    "License: MIT\n"
    " ${licence}\n")

crc8_debian_changelog(${PROJECT_SOURCE_DIR}/NEWS.md ${doc_dir}/changelog
    ${PROJECT_VERSION} ${CPACK_PACKAGE_CONTACT})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS.md)

configure_file(${PROJECT_SOURCE_DIR}/man/crc8-table.1 ${doc_dir}/crc8-table.1 COPYONLY)
set(compressed "")
foreach(file IN ITEMS changelog crc8-table.1)
    add_custom_command(OUTPUT ${doc_dir}/${file}.gz
        COMMAND ${GZIP_EXECUTABLE} -9n --keep --force ${doc_dir}/${file}
        DEPENDS ${doc_dir}/${file}
        VERBATIM)
    list(APPEND compressed ${doc_dir}/${file}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${doc_dir}/crc8-table.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package: its description's lines fit in 80 columns, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION [[
For every lead byte i of the three-byte word i, 0x00, 0x00, crc8-table
prints the word's CRC-8 (polynomial 0x07, initial value 0x00, not
reflected, no final XOR), in hexadecimal and decimal: 256 tab-separated
lines, computed bit by bit at run time.

It is a reference table for checking firmware, an FPGA block or a
hardware CRC unit that computes this CRC: look up the byte, compare the
value.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack would name the build machine's architecture; a cross build names the
# target's, as Debian spells it for the compiler's multiarch triple.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(
        COMMAND dpkg-architecture --host-type ${CMAKE_LIBRARY_ARCHITECTURE} --query DEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
        OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
endif()
include(CPack)
