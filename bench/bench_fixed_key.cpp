// The fixed-key multiplication of signing, per point, against chunk size;
// compare with BM_sign_points (blst's multiplication, one shared affine
// conversion) to see where QMTOKEN_FIXED_KEY_MIN pays.
#include "bench_fixtures.h"
#include "qmtoken_fixed_key.h"

#include <array>
#include <benchmark/benchmark.h>
#include <blst.h>
#include <memory>
#include <string.h>
#include <vector>

namespace {

void BM_fixed_key_sign(benchmark::State &state) {
    const auto &s = tokens_128();
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<blst_p1_affine> points(n);
    for (size_t i = 0; i < n; ++i)
        blst_p1_uncompress(&points[i], s.requests[i % s.requests.size()].data());
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, s.record.secret_key);
    qmtoken_fixed_key key;
    if (!qmtoken_fixed_key_load(&key, &sk)) {
        state.SkipWithError("the benchmark key is unfit for the fixed-key way");
        return;
    }
    // |z| P comes from the subgroup check when signing requests: not timed.
    std::vector<blst_p1_affine> times_abs_z(n);
    auto check = std::make_unique<qmtoken_g1_check_work>();
    qmtoken_times_abs_z(times_abs_z.data(), points.data(), n, check.get());
    auto work = std::make_unique<qmtoken_fixed_key_work>();
    std::vector<std::array<uint8_t, 48>> out(n);
    for (auto _ : state) {
        qmtoken_fixed_key_sign(reinterpret_cast<uint8_t(*)[48]>(out.data()), points.data(),
                               times_abs_z.data(), n, &key, work.get());
        benchmark::DoNotOptimize(out.data());
    }
    qmtoken_fixed_key_wipe(&key);
    qmtoken_fixed_key_wipe_work(work.get());
    explicit_bzero(&sk, sizeof sk);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_fixed_key_sign)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(QMTOKEN_FIXED_KEY_CHUNK);

// What loading a key costs: the split, the recoding and the replay.
void BM_fixed_key_load(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, s.record.secret_key);
    qmtoken_fixed_key key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmtoken_fixed_key_load(&key, &sk));
        benchmark::DoNotOptimize(key);
    }
    qmtoken_fixed_key_wipe(&key);
    explicit_bzero(&sk, sizeof sk);
}
BENCHMARK(BM_fixed_key_load);

} // namespace
