# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# The release's download of this build, as the install component "download",
# which a plain `cmake --install` leaves out: the folder that the release
# archives, `cmake --install BUILD --component download --strip --prefix DIR`.
# A Linux download holds the program, its manual page, LICENSE, README.md,
# DOWNLOADS.md, NEWS.md and THIRD-PARTY-NOTICES; the Windows one the program
# and the same texts, with CR LF line ends and .txt names, the manual page
# as text; the WebAssembly one the program, LICENSE and THIRD-PARTY-NOTICES.
# CRC8_TABLE_NOTICES names the notices of the code linked into the program,
# which the release writes.
if(NOT CRC8_TABLE_NOTICES)
    return()
endif()
set(part COMPONENT download EXCLUDE_FROM_ALL)
install(TARGETS crc8-table RUNTIME DESTINATION . ${part})

if(WIN32)
    # Each text with CR LF line ends, as Windows keeps text.
    set(texts LICENSE.txt=LICENSE README.txt=README.md DOWNLOADS.txt=docs/downloads.md)
    set(windows_dir ${PROJECT_BINARY_DIR}/windows)
    foreach(text IN LISTS texts)
        string(REPLACE "=" ";" text "${text}")
        list(GET text 0 name)
        list(GET text 1 source)
        list(APPEND windows_texts ${windows_dir}/${name})
        file(READ ${PROJECT_SOURCE_DIR}/${source} content)
        string(REPLACE "\n" "\r\n" content "${content}")
        file(WRITE ${windows_dir}/${name} "${content}")
    endforeach()
    find_program(GROFF_EXECUTABLE groff REQUIRED)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${GROFF_EXECUTABLE} -man -Tascii -P-cbu
        ${doc_dir}/crc8-table.1 OUTPUT_VARIABLE manual COMMAND_ERROR_IS_FATAL ANY)
    file(READ ${CRC8_TABLE_NOTICES} notices)
    foreach(name IN ITEMS manual notices)
        string(REPLACE "\n" "\r\n" ${name} "${${name}}")
    endforeach()
    file(WRITE ${windows_dir}/MANUAL.txt "${manual}")
    file(WRITE ${windows_dir}/THIRD-PARTY-NOTICES.txt "${notices}")
    install(FILES ${windows_texts} ${windows_dir}/MANUAL.txt ${windows_dir}/THIRD-PARTY-NOTICES.txt
        DESTINATION . ${part})
    return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . ${part})
install(FILES ${CRC8_TABLE_NOTICES} DESTINATION . RENAME THIRD-PARTY-NOTICES ${part})
if(CRC8_TABLE_WASI)
    return()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/NEWS.md ${doc_dir}/crc8-table.1
    DESTINATION . ${part})
install(FILES ${PROJECT_SOURCE_DIR}/docs/downloads.md DESTINATION . RENAME DOWNLOADS.md ${part})
# As the packages' program, stripped of the compiler's .comment too.
if(CMAKE_STRIP)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:crc8-table>\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()" ${part})
endif()
