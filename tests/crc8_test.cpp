// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

#include "crc8.hpp"
#include "reference_crc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Checks a single crc8_step against literal remainders, against long division for every byte, for
// linearity, and chained over a whole message. step_of_byte puts the byte in the high half of the
// register and leaves the low half zero, as crc8_step requires.
std::uint8_t step_of_byte(unsigned byte)
{
    return crc8_step(static_cast<std::uint16_t>(byte << 8));
}

TEST(Crc8Step, GivesKnownRemainders)
{
    struct Case {
        unsigned byte;
        unsigned check;
        const char* note;
    };
    // For 0x01, seven shifts bring the register to 0x8000; the eighth round XORs it to 0x0380 and
    // shifts to 0x0700, so 0x07 comes back.
    const Case cases[] = {
        {0x00, 0x00, "all-zero input gives zero"},
        {0x01, 0x07, "the low byte of the polynomial"},
        {0x80, 0x89, "only bit 15 set on entry"},
        {0xFF, 0xF3, "all bits set"},
        {0xFD, 0xFD, "a fixed point"},
        {0x07, 0x15, "second link of the chain for lead byte 01"},
        {0x15, 0x6B, "third link of that chain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(step_of_byte(c.byte), c.check);
    }
}

TEST(Crc8Step, MatchesPolynomialDivisionForEveryByte)
{
    for (unsigned byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(step_of_byte(byte), reference_crc({static_cast<std::uint8_t>(byte)}));
    }
}

// The step is built from shifts and XORs alone, so 01 and 02, giving 07 and 0E, fix 03 at 09.
TEST(Crc8Step, IsLinearOverXor)
{
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned together = step_of_byte(a ^ b);
            const unsigned apart = static_cast<unsigned>(step_of_byte(a) ^ step_of_byte(b));
            if (together != apart) {
                FAIL() << "a=" << a << " b=" << b;
            }
        }
    }
}

TEST(Crc8Step, ChainedOverCheckStringGivesCatalogueValue)
{
    const std::string check_string = "123456789";
    const unsigned catalogue_check = 0xF4;

    unsigned crc = 0x00;
    for (const char ch : check_string) {
        // XOR the next byte into the running value, then step: '1' is 0x31 and gives 0x97, and '2'
        // makes the next input 0x97 ^ 0x32 = 0xA5.
        crc = step_of_byte(crc ^ static_cast<unsigned char>(ch));
    }
    EXPECT_EQ(crc, catalogue_check);

    // The reference division agrees, so the other tests lean on a sound yardstick.
    EXPECT_EQ(reference_crc(std::vector<std::uint8_t>(check_string.begin(), check_string.end())),
              catalogue_check);
}

} // namespace
