// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

#include "crc8.hpp"

std::uint8_t crc8_step(std::uint16_t reg)
{
    for (int bit = 0; bit < 8; ++bit) {
        // Subtract the polynomial while its x^8 term lines up with the
        // register's top bit; the XOR clears bit 15, so the shift below
        // never carries a bit out of the 16-bit register.
        if ((reg & 0x8000U) != 0) {
            reg = static_cast<std::uint16_t>(reg ^ crc8_poly_word);
        }
        reg = static_cast<std::uint16_t>(reg << 1);
    }
    return static_cast<std::uint8_t>(reg >> 8);
}
