// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

#pragma once

#include "crc8.hpp"

#include <cstdint>

// The check value of the three-byte word i, 0x00, 0x00: the running value
// starts as i and is extended by two zero bytes, so the step runs three times,
// each time on the previous result in the high byte.
inline std::uint8_t lead_byte_check(std::uint8_t i)
{
    const std::uint8_t c1 = crc8_step(static_cast<std::uint16_t>(i << 8));
    const std::uint8_t c2 = crc8_step(static_cast<std::uint16_t>(c1 << 8));
    return crc8_step(static_cast<std::uint16_t>(c2 << 8));
}
