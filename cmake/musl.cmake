# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# With CRC8_TABLE_MUSL set, the program is linked statically against musl, a
# C library under the MIT licence, in place of the toolchain's glibc. The
# value is the folder that holds musl, either as Debian's musl-dev lays it
# out, include/<triplet> and lib/<triplet> (/usr for Debian's own), or as
# musl's own `make install` does, include and lib. The program is static-pie
# on every processor. Only the program is built this way.
#
# Debian builds libstdc++ for glibc alone. The program needs no part of it
# that lives in a library, only the C headers that it wraps (<cstdio> and
# the like), so it is compiled with libstdc++'s headers in front of musl's
# and none of glibc's, and linked with no C++ library. Those headers were
# configured for glibc and test its version with __GLIBC_PREREQ, which musl
# does not define: here no glibc version is ever reached. The link names
# every input itself, as gcc's driver would bring glibc's start files.
set(CRC8_TABLE_MUSL "" CACHE PATH "Link crc8-table statically against the musl under this folder")
if(NOT CRC8_TABLE_MUSL)
    return()
endif()
if(BUILD_TESTING)
    message(FATAL_ERROR "With CRC8_TABLE_MUSL only the program is built: configure with -DBUILD_TESTING=OFF")
endif()

# musl's triplet, as Debian names it, from the compiler's: x86_64-linux-gnu
# gives x86_64-linux-musl, arm-linux-gnueabihf arm-linux-musleabihf, and
# i686-linux-gnu Debian's i386-linux-musl.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE gnu_type OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "-gnu" "-musl" musl_triplet ${gnu_type})
string(REGEX REPLACE "^i[3-6]86-" "i386-" musl_triplet ${musl_triplet})
set(musl_include ${CRC8_TABLE_MUSL}/include/${musl_triplet})
set(musl_lib ${CRC8_TABLE_MUSL}/lib/${musl_triplet})
if(NOT EXISTS ${musl_include}/stdio.h)
    set(musl_include ${CRC8_TABLE_MUSL}/include)
    set(musl_lib ${CRC8_TABLE_MUSL}/lib)
endif()
foreach(file IN ITEMS ${musl_include}/stdio.h ${musl_lib}/libc.a ${musl_lib}/rcrt1.o)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "musl for ${musl_triplet} is not under ${CRC8_TABLE_MUSL}: ${file} is missing")
    endif()
endforeach()

# gcc's own files: the folder of its freestanding headers, its start and end
# files for a position-independent program, and its support libraries.
foreach(name IN ITEMS include crtbeginS.o crtendS.o libgcc.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
        OUTPUT_VARIABLE gcc_${name} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(libstdcxx_include ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
list(FILTER libstdcxx_include INCLUDE REGEX "/c\\+\\+/")
list(TRANSFORM libstdcxx_include PREPEND "SHELL:-isystem ")
add_compile_options(-nostdinc ${libstdcxx_include} "SHELL:-isystem ${musl_include}"
    "SHELL:-isystem ${gcc_include}" "-D__GLIBC_PREREQ(major,minor)=0")

# static-pie by hand: gcc 12's ARM and RISC-V drivers ignore -static-pie.
# -static keeps gcc from passing -pie or a dynamic linker on; ld gets them.
target_link_options(crc8_program_link INTERFACE -nostdlib -static
    LINKER:-pie,--no-dynamic-linker,-z,text
    ${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${gcc_crtbeginS.o})
target_link_libraries(crc8_program_link INTERFACE
    -Wl,--start-group ${musl_lib}/libc.a ${gcc_libgcc.a} ${gcc_libgcc_eh.a} -Wl,--end-group
    ${gcc_crtendS.o} ${musl_lib}/crtn.o)
