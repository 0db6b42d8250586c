# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# `cmake --build build --target dist` makes the source release
# crc8-table-VERSION.tar.gz in the build folder: exactly the files tracked at
# the commit checked out, under one folder crc8-table-VERSION/, each dated by
# that commit, so the same commit always gives the same bytes.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    set(dist_name ${PROJECT_NAME}-${PROJECT_VERSION})
    add_custom_target(dist
        COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} archive --format=tar.gz
                --prefix=${dist_name}/ --output=${PROJECT_BINARY_DIR}/${dist_name}.tar.gz HEAD
        COMMENT "Making ${dist_name}.tar.gz from the commit checked out"
        VERBATIM)
endif()
