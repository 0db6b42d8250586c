# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Run by cpack once it has installed into its staging folder, before it packs
# it. install() sets the modes of the files, but the folders that it makes
# get the builder's umask (0700 under umask 077); every folder of the package
# is made 0755, so that everyone can read what it installs and every builder
# gets the same bytes. A .deb of the static program gets lintian's overrides.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
        file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
            GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()

if(CRC8_STATIC_PROGRAM AND CPACK_GENERATOR STREQUAL "DEB")
    set(overrides "${CPACK_TEMPORARY_DIRECTORY}/usr/share/lintian/overrides")
    file(MAKE_DIRECTORY ${overrides})
    file(CHMOD ${CPACK_TEMPORARY_DIRECTORY}/usr/share/lintian ${overrides} PERMISSIONS OWNER_READ OWNER_WRITE
        OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides ${overrides}/crc8-table)
    file(CHMOD ${overrides}/crc8-table PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
