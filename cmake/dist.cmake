# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# `cmake --build build --target dist` makes the source release
# crc8-table-VERSION.tar.gz in the build folder: exactly the files tracked at
# the commit checked out, under one folder crc8-table-VERSION/, each dated by
# that commit, written by the release's own writer. Its bytes depend on the
# commit alone: the writer reads git's objects, not a checkout or git
# archive, so no setting of git changes them.
#
# Only a checkout has a commit to make it from; the writer needs Python 3's
# standard library alone, so any python3 will do (found, not run, here).
if(EXISTS ${PROJECT_SOURCE_DIR}/.git)
    find_package(Git QUIET)
    find_program(CRC8_PYTHON3 NAMES python3)
endif()
if(GIT_FOUND AND CRC8_PYTHON3)
    set(dist_name ${PROJECT_NAME}-${PROJECT_VERSION})
    add_custom_target(dist
        COMMAND ${CRC8_PYTHON3} ${PROJECT_SOURCE_DIR}/release/source_tarball.py HEAD
                ${PROJECT_BINARY_DIR}/${dist_name}.tar.gz
        COMMENT "Making ${dist_name}.tar.gz from the commit checked out"
        VERBATIM)
endif()
