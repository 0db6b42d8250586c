# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# crc8_target_field(<preset> <column> <variable>) sets <variable> to what
# release/targets, the one list of targets, says in <column> of <preset>'s
# line; to "" where it says "-", or where no line names <preset>.
function(crc8_target_field preset column variable)
    set(columns preset download libc deb rpm emulator build run test)
    list(FIND columns ${column} index)
    if(index LESS 0)
        message(FATAL_ERROR "release/targets has no column '${column}'")
    endif()
    file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../release/targets line REGEX "^${preset}[ \t]")
    set(value "")
    if(line)
        string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
        list(GET fields ${index} value)
        if(value STREQUAL "-")
            set(value "")
        endif()
    endif()
    set(${variable} "${value}" PARENT_SCOPE)
endfunction()
