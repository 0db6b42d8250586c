# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# What an installed crc8-table carries besides the program, laid out as Debian
# lays it out, and the CPack settings for `cpack -G DEB` and `cpack -G RPM`:
# - share/doc/crc8-table/copyright: LICENSE as it stands;
# - share/doc/crc8-table/changelog.gz: made from the release notes, NEWS.md;
# - share/man/man1/crc8-table.1.gz: the manual page, with the version and the
#   release date filled in.
# The last two are compressed with `gzip -9n`, which stores no name and no
# time, so their bytes depend on their text alone.

include(${CMAKE_CURRENT_LIST_DIR}/release-notes.cmake)

find_program(GZIP_EXECUTABLE gzip REQUIRED)

set(CPACK_PACKAGE_CONTACT
    "crc8-table maintainers <maintainers@users.noreply.c-seed-4c43b05b.example>")
set(CPACK_RPM_PACKAGE_RELEASE 1)
# A snapshot's packages carry a version of their own, which sorts after the
# release that its commit follows and before the next, and names the commit:
# Debian's VERSION+gitYYYYMMDD.COMMIT (or VERSION~git... before VERSION is
# released), and for RPM Fedora's form of it, VERSION^YYYYMMDDgitCOMMIT.
set(CRC8_TABLE_SNAPSHOT "" CACHE STRING "The Debian version of a snapshot's packages, if they are a snapshot's")
set(snapshot_notes "")
if(CRC8_TABLE_SNAPSHOT)
    if(NOT CRC8_TABLE_SNAPSHOT MATCHES "^${PROJECT_VERSION}([+~])git([0-9]+)\\.([0-9a-f]+)$")
        message(FATAL_ERROR "CRC8_TABLE_SNAPSHOT is ${CRC8_TABLE_SNAPSHOT}, not ${PROJECT_VERSION}+gitDATE.COMMIT")
    endif()
    set(rpm_mark "^")
    if(CMAKE_MATCH_1 STREQUAL "~")
        set(rpm_mark "~")
    endif()
    set(CPACK_DEBIAN_PACKAGE_VERSION ${CRC8_TABLE_SNAPSHOT})
    set(CPACK_RPM_PACKAGE_VERSION "${PROJECT_VERSION}${rpm_mark}${CMAKE_MATCH_2}git${CMAKE_MATCH_3}")
    set(snapshot_notes SNAPSHOT ${CPACK_DEBIAN_PACKAGE_VERSION} RPM_SNAPSHOT ${CPACK_RPM_PACKAGE_VERSION})
endif()

set(doc_dir ${PROJECT_BINARY_DIR}/doc)
crc8_release_notes(NEWS "${PROJECT_SOURCE_DIR}/NEWS.md"
    VERSION "${PROJECT_VERSION}"
    MAINTAINER "${CPACK_PACKAGE_CONTACT}"
    RPM_RELEASE "${CPACK_RPM_PACKAGE_RELEASE}"
    DEBIAN_CHANGELOG "${doc_dir}/changelog"
    RPM_CHANGELOG "${doc_dir}/rpm-changelog"
    DATE_VARIABLE CRC8_RELEASE_DATE
    NEWEST_TIME "${CRC8_SOURCE_DATE_EPOCH}"
    ${snapshot_notes})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md)

configure_file(${PROJECT_SOURCE_DIR}/man/crc8-table.1.in ${doc_dir}/crc8-table.1 @ONLY)
set(compressed "")
foreach(file IN ITEMS changelog crc8-table.1)
    add_custom_command(OUTPUT ${doc_dir}/${file}.gz
        COMMAND ${GZIP_EXECUTABLE} -9n --keep --force ${doc_dir}/${file}
        DEPENDS ${doc_dir}/${file}
        VERBATIM)
    list(APPEND compressed ${doc_dir}/${file}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

# The copyright file: LICENSE; or, where CRC8_TABLE_NOTICES names the notices
# of the code linked into the program (the release's static program holds
# musl's), Debian's machine-readable form, with the notices in full.
set(CRC8_TABLE_NOTICES "" CACHE FILEPATH "The notices of the code linked into the program")
if(CRC8_TABLE_NOTICES)
    # A field's text: each line begins with a space, an empty one is " .".
    function(field_text variable file)
        file(READ ${file} text)
        string(REGEX REPLACE "\n+$" "" text "${text}")
        string(REPLACE "\n" "\n " text " ${text}")
        string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
        string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
        set(${variable} "${text}" PARENT_SCOPE)
    endfunction()
    field_text(notices ${CRC8_TABLE_NOTICES})
    field_text(licence ${PROJECT_SOURCE_DIR}/LICENSE)
    file(WRITE ${doc_dir}/copyright
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: crc8-table\n\n"
        "Files: *\nCopyright: The crc8-table authors\nLicense: MIT\n"
        "Comment: The program is linked statically and holds the code of the C\n"
        " library whose notices follow, as each asks:\n .\n${notices}\n\n"
        "License: MIT\n${licence}\n")
    install(FILES ${doc_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()
install(FILES ${doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${doc_dir}/crc8-table.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A stripped install (`cmake --install --strip`, and so the packages) also
# drops the compiler's .comment section, which nothing reads at run time and
# which lintian reports as binary-has-unneeded-section. This rule comes after
# the program's own.
if(CMAKE_STRIP AND NOT WIN32)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:crc8-table>\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endif()

# The packages' folders are world-readable whatever the builder's umask, and
# a .deb of the static program says why lintian is wrong about it.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-folders.cmake)

# The packages: the description's lines fit in 80 columns, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION [[
For every lead byte i of the three-byte word i, 0x00, 0x00, crc8-table
prints the word's CRC-8 (polynomial 0x07, initial value 0x00, not
reflected, no final XOR), in hexadecimal and decimal: 256 tab-separated
lines, computed bit by bit at run time.

It is a reference table for checking firmware, an FPGA block or a
hardware CRC unit that computes this CRC: look up the byte, compare the
value.]])
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# RPM: CPack's defaults would make a relocatable package with a made-up
# changelog that also owns the system's man folders.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# The licence of what the package holds, by its SPDX name: LICENSE's, which
# is also that of the C library linked in (LICENSES/ holds the texts of the
# sources' licences too: the release's CycloneDX schemas are Apache-2.0's).
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_VENDOR "The crc8-table authors")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${doc_dir}/rpm-changelog)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# rpmbuild itself must not touch the files: its default post-install steps
# would run the host's strip over another processor's program. The build host
# and the build time are the release's, and no build-id links are made, so
# the package's bytes depend on the commit alone.
set(CPACK_RPM_SPEC_MORE_DEFINE [[
%define __os_install_post %{nil}
%define _buildhost crc8-table
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none]])
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n%define packager ${CPACK_PACKAGE_CONTACT}")
# The copyright file is the package's licence.
set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DOCDIR}/copyright")
# rpm derives rtld(GNU_HASH) from the GNU hash table of any position-independent
# program; a static one needs no loader at all.
if(CRC8_TABLE_MUSL)
    string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n%global __requires_exclude ^rtld[(]GNU_HASH[)]$")
endif()

# CPack names the build machine's architecture. A cross build takes its
# target's names from release/targets; a target that ships no such package
# has none, and cpack then refuses to make one rather than mislabel it.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
    get_filename_component(target ${CMAKE_TOOLCHAIN_FILE} NAME_WE)
    crc8_target_field(${target} deb CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    crc8_target_field(${target} rpm CPACK_RPM_PACKAGE_ARCHITECTURE)
    set(architecture_check "
if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE
   OR CPACK_GENERATOR STREQUAL \"RPM\" AND NOT CPACK_RPM_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR \"release/targets names no \${CPACK_GENERATOR} architecture for ${target}\")
endif()
")
endif()

# cpack takes its time stamps from SOURCE_DATE_EPOCH; unless the builder sets
# it, it is the one that configure found.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-project.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "${architecture_check}")
if(DEFINED CRC8_SOURCE_DATE_EPOCH)
    file(APPEND ${CPACK_PROJECT_CONFIG_FILE} "
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CRC8_SOURCE_DATE_EPOCH})
endif()
")
endif()

# A package of the static program is told so, and is refused without the
# notices of its link.
if(CRC8_TABLE_MUSL)
    file(APPEND ${CPACK_PROJECT_CONFIG_FILE} "set(CRC8_STATIC_PROGRAM ON)\n")
    if(NOT CRC8_TABLE_NOTICES)
        file(APPEND ${CPACK_PROJECT_CONFIG_FILE} "message(FATAL_ERROR \"a package of the program linked \"
    \"against musl must carry musl's notices: configure with -DCRC8_TABLE_NOTICES=FILE \"
    \"(release/build.py writes that file)\")\n")
    endif()
endif()
include(CPack)
include(${CMAKE_CURRENT_LIST_DIR}/download.cmake)
