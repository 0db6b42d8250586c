# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Run by cpack once it has installed into its staging folder, before it packs
# it. install() sets the modes of the files, but the folders that it makes
# get the builder's umask (0700 under umask 077); every folder of the package
# is made 0755, so that everyone can read what it installs and every builder
# gets the same bytes.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
        file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
            GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
