# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# `cmake --build build --target dist` makes the source release
# crc8-table-VERSION.tar.gz in the build folder: exactly the files tracked at
# the commit checked out, under one folder crc8-table-VERSION/, each dated by
# that commit (release/source-tarball.sh: git archive and gzip -9n).
if(EXISTS ${PROJECT_SOURCE_DIR}/.git)
    find_package(Git QUIET)
endif()
if(GIT_FOUND)
    set(dist_name ${PROJECT_NAME}-${PROJECT_VERSION})
    add_custom_target(dist
        COMMAND sh ${PROJECT_SOURCE_DIR}/release/source-tarball.sh HEAD ${dist_name}
                ${PROJECT_BINARY_DIR}/${dist_name}.tar.gz
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "Making ${dist_name}.tar.gz from the commit checked out"
        VERBATIM)
endif()
