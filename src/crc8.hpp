// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

#pragma once

#include <cstdint>

// CRC-8 with width 8, poly 0x07 (x^8 + x^2 + x + 1), init 0x00, refin and
// refout false, xorout 0x00; its check value, the CRC of the nine ASCII
// bytes "123456789", is 0xF4. The catalogue of parametrised CRCs calls it
// CRC-8/SMBUS.
//
// The step works in a 16-bit register with the byte in the high half. The
// register form of the polynomial is the full 0x107 shifted left by 7: its
// x^8 term lies on bit 15 and its x^2, x^1 and x^0 terms on bits 9, 8 and 7.
inline constexpr std::uint16_t crc8_poly_word = 0x8380;

// Reduces the byte in bits 15..8 of reg to its CRC remainder, one bit at a
// time, and returns that remainder. Bits 7..0 of reg must be zero. Extending
// a running check value c by a zero byte is crc8_step(c << 8). Pure: no state,
// cannot fail.
std::uint8_t crc8_step(std::uint16_t reg);
