// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

#pragma once

// An independent CRC for the tests: schoolbook long division over GF(2), bit by
// bit on a list of bits, with nothing shared with the register form under test.

#include <cstddef>
#include <cstdint>
#include <vector>

// The remainder of message(x) * x^8 divided by x^8 + x^2 + x + 1, where the
// message's bits, first byte and most significant bit first, are the
// coefficients from the highest power down.
inline std::uint8_t reference_crc(const std::vector<std::uint8_t>& message)
{
    std::vector<int> bits;
    for (const std::uint8_t byte : message) {
        for (int k = 7; k >= 0; --k) {
            bits.push_back((byte >> k) & 1);
        }
    }
    bits.insert(bits.end(), 8, 0); // times x^8

    const int divisor[9] = {1, 0, 0, 0, 0, 0, 1, 1, 1}; // x^8 + x^2 + x + 1
    for (std::size_t lead = 0; lead + 9 <= bits.size(); ++lead) {
        if (bits[lead] == 1) {
            for (std::size_t k = 0; k < 9; ++k) {
                bits[lead + k] ^= divisor[k];
            }
        }
    }

    unsigned remainder = 0;
    for (std::size_t k = bits.size() - 8; k < bits.size(); ++k) {
        remainder = (remainder << 1) | static_cast<unsigned>(bits[k]);
    }
    return static_cast<std::uint8_t>(remainder);
}
