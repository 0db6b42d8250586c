// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

// crc8-table: prints the check value of every lead byte, 256 rows of
// "i\td\ti\td" in hexadecimal and decimal. Arguments, environment and standard
// input are never read.

#include "check_table.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main()
{
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned d = lead_byte_check(static_cast<std::uint8_t>(i));
        std::printf("%02X\t%02X\t%u\t%u\n", i, d, i, d);
    }

    // A row can land in the buffer and still fail at the final flush (disk
    // full, closed descriptor, broken pipe), and stdio remembers any earlier
    // failure in the error indicator, so checking once at the end catches all.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // If standard error fails too, there is nowhere left to report it.
        static_cast<void>(
            std::fprintf(stderr, "crc8-table: write error: %s\n", std::strerror(errno)));
        return 1;
    }
    return 0;
}
