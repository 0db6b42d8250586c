# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Checks crc8_release_notes (cmake/release-notes.cmake) on release notes
# written here: both changelogs to the byte, and that a date that does not
# exist, or notes whose newest release is not the version, stop it. The
# weekdays expected were read off GNU date.
#
#   cmake -D MODULE=<cmake/release-notes.cmake> -D WORK=<folder> -P release_notes_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${MODULE})
set(PROJECT_NAME crc8-table)
set(maintainer "A Maintainer <a@example.org>")

# With CASE_NEWS given, the script only runs the function on that file, as a
# child whose failure the cases below look for.
if(DEFINED CASE_NEWS)
    crc8_release_notes(NEWS ${CASE_NEWS} VERSION ${CASE_VERSION} MAINTAINER ${maintainer}
        RPM_RELEASE 1 DEBIAN_CHANGELOG ${WORK}/debian RPM_CHANGELOG ${WORK}/rpm
        DATE_VARIABLE date)
    return()
endif()

set(failures 0)
macro(expect_equal what actual expected)
    if(NOT "${actual}" STREQUAL "${expected}")
        message(SEND_ERROR "${what}:\n--- got\n${actual}\n--- expected\n${expected}")
        math(EXPR failures "${failures} + 1")
    endif()
endmacro()

# Four releases, the newest dated by a time of its own day; a leap day, a
# century that is a leap year and one that is not; an item that continues on a
# second line, and the semicolon and per cent sign that CMake and rpm would
# each take for their own.
file(WRITE ${WORK}/NEWS.md [[
# Release notes

Text before the first release.

## 2.0.0 (2100-03-01)

- Second major release; it has 100% of the rows
  on two lines.

## 1.1.0 (2024-02-29)

- On a leap day.

## 1.0.1 (2000-01-01)

- In January, which counts with the year before.

## 1.0.0 (1999-12-31)

- First.
]])
crc8_release_notes(NEWS ${WORK}/NEWS.md VERSION 2.0.0 MAINTAINER ${maintainer}
    RPM_RELEASE 3 DEBIAN_CHANGELOG ${WORK}/debian RPM_CHANGELOG ${WORK}/rpm
    DATE_VARIABLE date NEWEST_TIME 4107587696) # 2100-03-01 12:34:56 UTC
expect_equal("release date" "${date}" "2100-03-01")
file(READ ${WORK}/debian debian)
expect_equal("Debian changelog" "${debian}" [[
crc8-table (2.0.0) unstable; urgency=medium

  * Second major release; it has 100% of the rows
    on two lines.

 -- A Maintainer <a@example.org>  Mon, 01 Mar 2100 12:34:56 +0000

crc8-table (1.1.0) unstable; urgency=medium

  * On a leap day.

 -- A Maintainer <a@example.org>  Thu, 29 Feb 2024 00:00:00 +0000

crc8-table (1.0.1) unstable; urgency=medium

  * In January, which counts with the year before.

 -- A Maintainer <a@example.org>  Sat, 01 Jan 2000 00:00:00 +0000

crc8-table (1.0.0) unstable; urgency=medium

  * First.

 -- A Maintainer <a@example.org>  Fri, 31 Dec 1999 00:00:00 +0000
]])
file(READ ${WORK}/rpm rpm)
expect_equal("RPM changelog" "${rpm}" [[
* Mon Mar 01 2100 A Maintainer <a@example.org> - 2.0.0-3
- Second major release; it has 100%% of the rows
  on two lines.

* Thu Feb 29 2024 A Maintainer <a@example.org> - 1.1.0-3
- On a leap day.

* Sat Jan 01 2000 A Maintainer <a@example.org> - 1.0.1-3
- In January, which counts with the year before.

* Fri Dec 31 1999 A Maintainer <a@example.org> - 1.0.0-3
- First.
]])

# A snapshot's entry comes first, dated by the commit, in each changelog; the
# newest release's is then dated by its day.
crc8_release_notes(NEWS ${WORK}/NEWS.md VERSION 2.0.0 MAINTAINER ${maintainer}
    RPM_RELEASE 1 DEBIAN_CHANGELOG ${WORK}/debian RPM_CHANGELOG ${WORK}/rpm
    DATE_VARIABLE date NEWEST_TIME 4107856496 # 2100-03-04 15:14:56 UTC, a Thursday
    SNAPSHOT 2.0.0+git21000304.c0ffee RPM_SNAPSHOT 2.0.0^21000304gitc0ffee)
macro(expect_start what file expected)
    file(READ ${file} text)
    string(LENGTH "${expected}" length)
    string(SUBSTRING "${text}" 0 ${length} text)
    expect_equal("${what}" "${text}" "${expected}")
endmacro()
expect_start("Debian changelog of a snapshot" ${WORK}/debian [[
crc8-table (2.0.0+git21000304.c0ffee) unstable; urgency=medium

  * A snapshot of a commit, not a release.

 -- A Maintainer <a@example.org>  Thu, 04 Mar 2100 15:14:56 +0000

crc8-table (2.0.0) unstable; urgency=medium

  * Second major release; it has 100% of the rows
    on two lines.

 -- A Maintainer <a@example.org>  Mon, 01 Mar 2100 00:00:00 +0000
]])
expect_start("RPM changelog of a snapshot" ${WORK}/rpm [[
* Thu Mar 04 2100 A Maintainer <a@example.org> - 2.0.0^21000304gitc0ffee-1
- A snapshot of a commit, not a release.

* Mon Mar 01 2100 A Maintainer <a@example.org> - 2.0.0-1
]])

# Notes that must stop configure, each with the words that say why.
foreach(case IN ITEMS
        "2026-02-30|a day that does not exist"
        "2023-02-29|a day that does not exist"
        "2100-02-29|a day that does not exist"
        "2026-04-31|a day that does not exist"
        "2026-00-10|has no month 0"
        "2026-13-01|has no month 13"
        "2026-12-13|the newest release is '1.0.0', the project's version is 9.9.9")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 day)
    list(GET case 1 reason)
    set(version 1.0.0)
    if(reason MATCHES "9.9.9")
        set(version 9.9.9)
    endif()
    file(WRITE ${WORK}/bad.md "# Notes\n\n## 1.0.0 (${day})\n\n- An item.\n")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -D MODULE=${MODULE} -D WORK=${WORK}
                -D CASE_NEWS=${WORK}/bad.md -D CASE_VERSION=${version} -P ${CMAKE_CURRENT_LIST_FILE}
        RESULT_VARIABLE status ERROR_VARIABLE error)
    string(REGEX REPLACE "[ \n]+" " " error "${error}") # CMake wraps its messages
    string(FIND "${error}" "${reason}" found)
    if(status EQUAL 0 OR found EQUAL -1)
        message(SEND_ERROR "dated ${day}, version ${version}: status ${status}, expected a failure "
            "saying '${reason}'; it said: ${error}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} release notes cases failed")
endif()
