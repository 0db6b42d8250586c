// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

#include "check_table.hpp"
#include "reference_crc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds lead_byte_check to two yardsticks, literal rows and a separate polynomial division, then
// checks the golden table file against the same two. reference_row divides the whole three-byte
// message at once, where the code under test chains three steps, so agreement also covers the
// chaining. The golden tests read the file through golden_lines and do not call lead_byte_check.
std::uint8_t reference_row(unsigned i)
{
    return reference_crc({static_cast<std::uint8_t>(i), 0x00, 0x00});
}

TEST(LeadByteCheck, GivesTellingRows)
{
    struct Case {
        unsigned i;
        unsigned d;
    };
    // Row 01 runs 01, 07, 15, 6B through the three steps. Row 03 is the XOR of rows 01 and 02: 6B
    // ^ D6 = BD.
    const Case cases[] = {
        {0x00, 0x00}, {0x01, 0x6B}, {0x02, 0xD6}, {0x03, 0xBD}, {0x04, 0xAB}, {0x08, 0x51},
        {0x0A, 0x87}, {0x10, 0xA2}, {0x20, 0x43}, {0x40, 0x86}, {0x55, 0xE4}, {0x80, 0x0B},
        {0xAA, 0xCF}, {0xFD, 0xFD}, {0xFE, 0x40}, {0xFF, 0x2B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.i);
        EXPECT_EQ(lead_byte_check(static_cast<std::uint8_t>(c.i)), c.d);
    }
}

TEST(LeadByteCheck, MatchesPolynomialDivisionForEveryByte)
{
    for (unsigned i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lead_byte_check(static_cast<std::uint8_t>(i)), reference_row(i));
    }
}

TEST(LeadByteCheck, IsAPermutationWithOnlyTwoFixedPoints)
{
    std::array<int, 256> seen{};
    std::vector<unsigned> fixed_points;
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned d = lead_byte_check(static_cast<std::uint8_t>(i));
        ++seen[d];
        if (d == i) {
            fixed_points.push_back(i);
        }
    }
    // 256 inputs fall on 256 slots, so two inputs sharing a check value would leave some other
    // slot at 0.
    for (unsigned d = 0; d < 256; ++d) {
        EXPECT_EQ(seen[d], 1) << "check value " << d;
    }
    EXPECT_EQ(fixed_points, (std::vector<unsigned>{0x00, 0xFD}));
}

// The program's output is compared byte for byte with the golden file (see
// program_test.sh); these tests hold the golden file itself to account.

std::vector<std::string> golden_lines()
{
    std::ifstream file(GOLDEN_TABLE, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open " << GOLDEN_TABLE;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // getline drops the line feed and this puts one back, even on a last line that had none,
        // so the ending has to be checked on the raw text instead.
        lines.push_back(line + '\n');
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last row must end in a line feed";
    return lines;
}

// value must be below 256, since its upper part indexes the 16 digits directly: 0x6B picks digits
// 6 and 11, giving "6B".
std::string hex2(unsigned value)
{
    const char* const digits = "0123456789ABCDEF";
    return {digits[value >> 4], digits[value & 0xF]};
}

TEST(GoldenTable, HoldsTheDivisionOfEveryLeadByte)
{
    const std::vector<std::string> lines = golden_lines();
    // A fatal check, so that a short file ends the test before lines[i] reads past the end.
    ASSERT_EQ(lines.size(), 256U);
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned d = reference_row(i);
        const std::string expected =
            hex2(i) + '\t' + hex2(d) + '\t' + std::to_string(i) + '\t' + std::to_string(d) + '\n';
        EXPECT_EQ(lines[i], expected);
    }
}

TEST(GoldenTable, HoldsTellingRowsVerbatim)
{
    const std::vector<std::string> lines = golden_lines();
    ASSERT_EQ(lines.size(), 256U);
    struct Case {
        unsigned i;
        const char* row;
    };
    const Case cases[] = {
        {0x00, "00\t00\t0\t0\n"},    {0x01, "01\t6B\t1\t107\n"},  {0x0A, "0A\t87\t10\t135\n"},
        {0x55, "55\tE4\t85\t228\n"}, {0x80, "80\t0B\t128\t11\n"}, {0xFD, "FD\tFD\t253\t253\n"},
        {0xFF, "FF\t2B\t255\t43\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lines[c.i], c.row);
    }
}

} // namespace
