# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# crc8_release_notes(NEWS <file> VERSION <version> MAINTAINER <name <mail>>
#                    RPM_RELEASE <n> DEBIAN_CHANGELOG <out> RPM_CHANGELOG <out>
#                    DATE_VARIABLE <var> [NEWEST_TIME <seconds>]
#                    [SNAPSHOT <Debian version> RPM_SNAPSHOT <RPM version>])
# reads the release notes in NEWS, where each release is a heading
# "## VERSION (YYYY-MM-DD)" followed by "- " items, newest first. It writes
# the Debian changelog and the body of the RPM %changelog, one entry per
# release dated that day, and sets DATE_VARIABLE to the newest release's date.
# The newest heading must name VERSION, so the notes and the packages cannot
# drift apart.
#
# Debian asks each changelog entry to be later than the one before, to the
# second, and two releases may share a day. Given NEWEST_TIME (the commit's
# time, as Debian's own builds take theirs from the changelog), the newest
# Debian entry is dated that time instead of its day's midnight; given a
# SNAPSHOT's versions, an entry of the snapshot comes first instead, dated
# that time, so that each changelog's newest entry is its package's version.
function(crc8_release_notes)
    set(keywords NEWS VERSION MAINTAINER RPM_RELEASE
        DEBIAN_CHANGELOG RPM_CHANGELOG DATE_VARIABLE NEWEST_TIME SNAPSHOT RPM_SNAPSHOT)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "${keywords}" "")
    set(news "${arg_NEWS}")
    file(READ "${news}" text)
    # Cut the notes into a list at each release heading; CMake lists split on
    # ';', so the notes' own semicolons are hidden meanwhile.
    string(REPLACE ";" "<semicolon>" text "${text}")
    string(REPLACE "\n## " ";" releases "${text}")
    list(POP_FRONT releases) # what precedes the first release

    set(weekdays Sun Mon Tue Wed Thu Fri Sat)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    set(debian "")
    set(rpm "")
    if(arg_SNAPSHOT)
        set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
        set(ENV{SOURCE_DATE_EPOCH} ${arg_NEWEST_TIME})
        string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
        string(TIMESTAMP rpm_date "%a %b %d %Y" UTC)
        set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
        string(CONCAT debian "${PROJECT_NAME} (${arg_SNAPSHOT}) unstable; urgency=medium\n\n"
            "  * A snapshot of a commit, not a release.\n\n -- ${arg_MAINTAINER}  ${debian_date}\n\n")
        string(CONCAT rpm "* ${rpm_date} ${arg_MAINTAINER} - ${arg_RPM_SNAPSHOT}-${arg_RPM_RELEASE}\n"
            "- A snapshot of a commit, not a release.\n\n")
        set(newest_dated TRUE)
    endif()
    foreach(release IN LISTS releases)
        if(NOT release MATCHES "^([0-9.]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)\n(.*)$")
            message(FATAL_ERROR "${news}: a release heading must read '## VERSION (YYYY-MM-DD)'")
        endif()
        set(release_version ${CMAKE_MATCH_1})
        set(date ${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4})
        set(year ${CMAKE_MATCH_2})
        set(dd ${CMAKE_MATCH_4}) # the day of the month as written, in two digits
        math(EXPR month "${CMAKE_MATCH_3}")
        math(EXPR day "${CMAKE_MATCH_4}")
        set(items "${CMAKE_MATCH_5}")

        # The date must exist: a wrong one would become a wrong weekday.
        math(EXPR by4 "${year} % 4")
        math(EXPR by100 "${year} % 100")
        math(EXPR by400 "${year} % 400")
        if(by4 EQUAL 0 AND (NOT by100 EQUAL 0 OR by400 EQUAL 0))
            set(month_days 31 29 31 30 31 30 31 31 30 31 30 31)
        else()
            set(month_days 31 28 31 30 31 30 31 31 30 31 30 31)
        endif()
        if(month LESS 1 OR month GREATER 12)
            message(FATAL_ERROR "${news}: release ${release_version} is dated ${date}, which has no month ${month}")
        endif()
        math(EXPR m0 "${month} - 1")
        list(GET month_days ${m0} last_day)
        if(day LESS 1 OR day GREATER last_day)
            message(FATAL_ERROR "${news}: release ${release_version} is dated ${date}, a day that does not exist")
        endif()

        # The day of the week, which both changelogs carry (Sakamoto's method).
        set(y ${year})
        if(month LESS 3)
            math(EXPR y "${year} - 1")
        endif()
        set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
        list(GET month_offsets ${m0} offset)
        math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
        list(GET weekdays ${weekday} weekday_name)
        list(GET months ${m0} month_name)

        # Items start with "- " and continue on lines indented by two: RPM
        # keeps that form, Debian indents each item by two and marks it "*".
        string(STRIP "${items}" items)
        string(REPLACE "\n  " "\n    " debian_items "\n${items}")
        string(REPLACE "\n- " "\n  * " debian_items "${debian_items}")

        set(debian_date "${weekday_name}, ${dd} ${month_name} ${year} 00:00:00 +0000")
        if(NOT DEFINED newest AND DEFINED arg_NEWEST_TIME AND NOT newest_dated)
            # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
            set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
            set(ENV{SOURCE_DATE_EPOCH} ${arg_NEWEST_TIME})
            string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
            if(saved_epoch STREQUAL "")
                unset(ENV{SOURCE_DATE_EPOCH})
            else()
                set(ENV{SOURCE_DATE_EPOCH} ${saved_epoch})
            endif()
        endif()
        string(APPEND debian
            "${PROJECT_NAME} (${release_version}) unstable; urgency=medium\n"
            "${debian_items}\n\n"
            " -- ${arg_MAINTAINER}  ${debian_date}\n\n")
        string(APPEND rpm
            "* ${weekday_name} ${month_name} ${dd} ${year} ${arg_MAINTAINER} - ${release_version}-${arg_RPM_RELEASE}\n"
            "${items}\n\n")
        if(NOT DEFINED newest)
            set(newest ${release_version})
            set(newest_date ${date})
        endif()
    endforeach()

    if(NOT newest STREQUAL arg_VERSION)
        message(FATAL_ERROR
            "${news}: the newest release is '${newest}', the project's version is ${arg_VERSION}")
    endif()
    string(REPLACE "%" "%%" rpm "${rpm}") # rpm would expand a macro
    foreach(log IN ITEMS debian rpm)
        string(REPLACE "<semicolon>" ";" ${log} "${${log}}")
        string(STRIP "${${log}}" ${log})
    endforeach()
    file(WRITE "${arg_DEBIAN_CHANGELOG}" "${debian}\n")
    file(WRITE "${arg_RPM_CHANGELOG}" "${rpm}\n")
    set(${arg_DATE_VARIABLE} "${newest_date}" PARENT_SCOPE)
endfunction()
