# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# The time written into the release files (package members, archive entries,
# the Windows program's header), so that the same commit gives the same bytes
# wherever and whenever it is built: SOURCE_DATE_EPOCH where the builder sets
# it, otherwise the time of the commit being built. A git checkout asks git;
# in the source tarball its writer has put the commit's time into the
# placeholder below, as git archive would (.gitattributes asks it to).
set(archived_commit_time "$Format:%ct$")

# A Windows linker writes the time of the link into the program's header; no
# time at all leaves the program in the build folder reproducible too.
if(MINGW)
    add_link_options(LINKER:--no-insert-timestamp)
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(CRC8_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            RESULT_VARIABLE git_status ERROR_VARIABLE git_error
            OUTPUT_VARIABLE CRC8_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
        # A new commit changes the time: configure again when HEAD moves.
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(git_dir AND EXISTS ${git_dir}/logs/HEAD)
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
        endif()
    endif()
elseif(archived_commit_time MATCHES "^[0-9]+$")
    set(CRC8_SOURCE_DATE_EPOCH ${archived_commit_time})
endif()
if(NOT DEFINED CRC8_SOURCE_DATE_EPOCH OR CRC8_SOURCE_DATE_EPOCH STREQUAL "")
    unset(CRC8_SOURCE_DATE_EPOCH)
    string(STRIP "${git_error}" git_error)
    message(STATUS "The commit's time is not known, so packages will carry the time they are "
        "made (SOURCE_DATE_EPOCH would give them one). ${git_error}")
    return()
endif()
if(NOT CRC8_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '${CRC8_SOURCE_DATE_EPOCH}'")
endif()

# A stripped install rewrites that header with the time strip is given, or
# else the time it runs; this rule comes before the program's own install rule.
install(CODE "
    if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
        set(ENV{SOURCE_DATE_EPOCH} ${CRC8_SOURCE_DATE_EPOCH})
    endif()")
