# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Writes the Debian changelog and the RPM %changelog that a build makes from
# the release notes NEWS, and the newest release's date, into the folder OUT:
#   cmake -D NEWS=NEWS.md -D VERSION=1.2.0 -D MAINTAINER="Name <mail>"
#         -D RPM_RELEASE=1 -D NEWEST_TIME=<seconds> -D OUT=<folder>
#         -P release/changelogs.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/release-notes.cmake)
set(PROJECT_NAME crc8-table)
# Each value is data, quoted: one with a semicolon is still one argument.
crc8_release_notes(NEWS "${NEWS}" VERSION "${VERSION}" MAINTAINER "${MAINTAINER}" RPM_RELEASE "${RPM_RELEASE}"
    DEBIAN_CHANGELOG "${OUT}/changelog" RPM_CHANGELOG "${OUT}/rpm-changelog"
    DATE_VARIABLE date NEWEST_TIME "${NEWEST_TIME}")
file(WRITE "${OUT}/date" "${date}")
