# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# `cmake --build build --target dist` makes the source release
# crc8-table-VERSION.tar.gz in the build folder: exactly the files tracked at
# the commit checked out, under one folder crc8-table-VERSION/, each dated by
# that commit. Its bytes depend on the commit alone: the settings of git that
# would change them (the files' modes, line ends) are fixed here, and the tar
# stream is compressed by gzip -9n, not by whichever compressor git is set to
# call.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    set(dist_name ${PROJECT_NAME}-${PROJECT_VERSION})
    add_custom_target(dist
        COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR}
                -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf
                archive --format=tar --prefix=${dist_name}/
                --output=${PROJECT_BINARY_DIR}/${dist_name}.tar HEAD
        COMMAND ${GZIP_EXECUTABLE} -9n --force ${PROJECT_BINARY_DIR}/${dist_name}.tar
        COMMENT "Making ${dist_name}.tar.gz from the commit checked out"
        VERBATIM)
endif()
