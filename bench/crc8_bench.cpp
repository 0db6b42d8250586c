// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

// Figures to read, not to assert: how long one step takes, a whole table's
// 768 steps, and the table formatted and written to /dev/null.

#include "check_table.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

namespace {

// Each step waits for the one before it, so this is latency, not throughput.
void StepLatency(benchmark::State& state)
{
    std::uint8_t crc = 0x01;
    for (auto _ : state) {
        crc = crc8_step(static_cast<std::uint16_t>(crc << 8));
        benchmark::DoNotOptimize(crc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StepLatency);

void WholeTableSteps(benchmark::State& state)
{
    for (auto _ : state) {
        for (unsigned i = 0; i < 256; ++i) {
            benchmark::DoNotOptimize(lead_byte_check(static_cast<std::uint8_t>(i)));
        }
    }
    state.SetItemsProcessed(state.iterations() * 768);
}
BENCHMARK(WholeTableSteps);

// The program's own loop, rows formatted the same way, into a buffered
// /dev/null that is flushed once per table, as the program's output is.
void WholeTableToDevNull(benchmark::State& state)
{
    std::FILE* const out = std::fopen("/dev/null", "w");
    if (out == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned d = lead_byte_check(static_cast<std::uint8_t>(i));
            std::fprintf(out, "%02X\t%02X\t%u\t%u\n", i, d, i, d);
        }
        std::fflush(out);
    }
    std::fclose(out);
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(WholeTableToDevNull);

} // namespace
