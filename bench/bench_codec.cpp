// Costs of the base64 codec on the texts qtu exchanges.
#include "base64.h"
#include "bench_fixtures.h"

#include <array>
#include <benchmark/benchmark.h>
#include <blst.h>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// ---- The codec -------------------------------------------------------------

void BM_base64_encode_48(benchmark::State &state) {
    uint8_t in[48];
    fill_bytes(in, sizeof in, 1);
    for (auto _ : state) {
        // 48 bytes make 48 / 3 * 4 = 64 characters with no padding; the 65th place is for a
        // terminating zero.
        char out[65];
        base64_encode_oneshot(in, 48, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_base64_encode_48);

void BM_base64_decode_64(benchmark::State &state) {
    uint8_t in[48];
    fill_bytes(in, sizeof in, 1);
    char text[65];
    base64_encode_oneshot(in, 48, text);
    for (auto _ : state) {
        uint8_t out[49];
        base64_decode_oneshot(text, 64, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_base64_decode_64);

void BM_base64_decode_token_88(benchmark::State &state) {
    const auto &s = tokens_128();
    // A token with a 128-bit ID has 48 + 16 = 64 bytes: 22 groups of three, the last holding a
    // single byte, so 22 * 4 = 88 characters of which two are padding.
    char text[89];
    base64_encode_oneshot(s.tokens[0].data(), 64, text);
    for (auto _ : state) {
        uint8_t out[81];
        // The length query gets only the text, so it has to find the end itself; it is timed
        // together with the decoding.
        benchmark::DoNotOptimize(base64_binlength(text));
        base64_decode_oneshot(text, 88, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_base64_decode_token_88);

} // namespace

// Defines main, so just one file of a program can hold this line.
BENCHMARK_MAIN();
