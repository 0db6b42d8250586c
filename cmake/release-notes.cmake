# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# crc8_debian_changelog(NEWS OUT VERSION MAINTAINER) writes to OUT a Debian
# changelog made from the release notes in NEWS: every "## VERSION (Y-M-D)"
# heading becomes an entry dated that day, every "- " item a "  * " item. The
# newest heading must name VERSION, so the notes and the package cannot drift.
function(crc8_debian_changelog news out version maintainer)
    file(READ ${news} text)
    # Cut the notes into a list at each release heading; CMake lists split on
    # ';', so the notes' own semicolons are hidden meanwhile.
    string(REPLACE ";" "<semicolon>" text "${text}")
    string(REPLACE "\n## " ";" releases "${text}")
    list(POP_FRONT releases) # what precedes the first release

    set(entries "")
    foreach(release IN LISTS releases)
        if(NOT release MATCHES "^([0-9.]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)\n(.*)$")
            message(FATAL_ERROR "${news}: a release heading must read '## VERSION (YYYY-MM-DD)'")
        endif()
        set(release_version ${CMAKE_MATCH_1})
        set(year ${CMAKE_MATCH_2})
        set(month ${CMAKE_MATCH_3})
        set(day ${CMAKE_MATCH_4})
        set(items "${CMAKE_MATCH_5}")

        # Items start with "- " and continue on lines indented by two.
        string(STRIP "${items}" items)
        string(REPLACE "\n  " "\n    " items "\n${items}")
        string(REPLACE "\n- " "\n  * " items "${items}")

        # The day of the week, which the date line must carry (Sakamoto's method).
        math(EXPR m "${month}")
        set(y ${year})
        if(m LESS 3)
            math(EXPR y "${year} - 1")
        endif()
        set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
        math(EXPR m0 "${m} - 1")
        list(GET month_offsets ${m0} offset)
        math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
        set(weekdays Sun Mon Tue Wed Thu Fri Sat)
        set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
        list(GET weekdays ${weekday} weekday_name)
        list(GET months ${m0} month_name)

        string(APPEND entries
            "${PROJECT_NAME} (${release_version}) unstable; urgency=medium\n"
            "${items}\n\n"
            " -- ${maintainer}  ${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000\n\n")
        if(NOT DEFINED newest)
            set(newest ${release_version})
        endif()
    endforeach()

    if(NOT newest STREQUAL version)
        message(FATAL_ERROR
            "${news}: the newest release is '${newest}', the project's version is ${version}")
    endif()
    string(REPLACE "<semicolon>" ";" entries "${entries}")
    string(STRIP "${entries}" entries)
    file(WRITE ${out} "${entries}\n")
endfunction()
