// The eight-lane kernels against blst doing the same eight elements or
// points one by one: items are field elements or points, so the rates
// compare directly. The kernel cases skip where the CPU has no AVX-512 IFMA.
#include "bench_fixtures.h"
#include "qmtoken_curve.h"
#include "qmtoken_fp8.h"

#include <benchmark/benchmark.h>
#include <blst.h>
#include <memory>
#include <vector>

namespace {

// Sets the size of each input and the item count per iteration, in the kernel cases and the blst
// ones alike, so that their rates stay comparable.
constexpr size_t LANES = QMTOKEN_FP8_LANES;

// True means the benchmark is already marked as skipped and the caller must return at once.
// Callers ask before they touch a kernel, because executing an instruction the CPU lacks ends the
// process.
bool skip_without_ifma(benchmark::State &state) {
    if (qmtoken_cpu_has_ifma())
        return false;
    state.SkipWithError("this CPU has no AVX-512 IFMA");
    return true;
}

// Eight reduced elements from the signatures' x.
std::vector<blst_fp> elements() {
    const auto &s = tokens_128();
    std::vector<blst_fp> out(LANES);
    for (size_t i = 0; i < LANES; ++i) {
        blst_p1_affine p;
        blst_p1_uncompress(&p, s.tokens[i].data());
        // blst keeps the coordinate in Montgomery form, and it is copied as it is, without
        // conversion.
        out[i] = p.x;
    }
    return out;
}

void BM_fp8_mul(benchmark::State &state) {
    if (skip_without_ifma(state))
        return;
    const std::vector<blst_fp> e = elements();
    qmtoken_fp8 a, b;
    qmtoken_fp8_from_blst(&a, e.data());
    // b keeps the starting value x while a is multiplied by it again and again: after k iterations
    // each lane of a holds x to the power k + 1. Each product needs the previous one, so the
    // figure reflects latency.
    b = a;
    for (auto _ : state) {
        qmtoken_fp8_mul(&a, &a, &b);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations() * LANES);
}
BENCHMARK(BM_fp8_mul);

void BM_fp8_sqr(benchmark::State &state) {
    if (skip_without_ifma(state))
        return;
    const std::vector<blst_fp> e = elements();
    qmtoken_fp8 a;
    qmtoken_fp8_from_blst(&a, e.data());
    for (auto _ : state) {
        // Squaring in place chains the iterations in the same way: after k of them a lane holds x
        // to the power 2^k.
        qmtoken_fp8_sqr(&a, &a);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations() * LANES);
}
BENCHMARK(BM_fp8_sqr);

void BM_blst_fp_mul_8(benchmark::State &state) {
    std::vector<blst_fp> a = elements(), b = a;
    for (auto _ : state) {
        for (size_t i = 0; i < LANES; ++i)
            blst_fp_mul(&a[i], &a[i], &b[i]);
        benchmark::DoNotOptimize(a.data());
    }
    state.SetItemsProcessed(state.iterations() * LANES);
}
BENCHMARK(BM_blst_fp_mul_8);

void BM_fp8_sqrt(benchmark::State &state) {
    if (skip_without_ifma(state))
        return;
    std::vector<blst_fp> in = elements(), out(LANES);
    // An x coordinate need not be a square, so a lane may have no root; the flags are as much a
    // result as the roots.
    bool is_root[LANES];
    for (auto _ : state) {
        qmtoken_fp8_sqrt(out.data(), is_root, in.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * LANES);
}
BENCHMARK(BM_fp8_sqrt);

void BM_blst_fp_sqrt_8(benchmark::State &state) {
    std::vector<blst_fp> in = elements(), out(LANES);
    for (auto _ : state) {
        for (size_t i = 0; i < LANES; ++i)
            benchmark::DoNotOptimize(blst_fp_sqrt(&out[i], &in[i]));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * LANES);
}
BENCHMARK(BM_blst_fp_sqrt_8);

// The subgroup checks of a full chunk of signatures, by the batch that
// takes groups of eight to the kernel and by the scalar batch.
std::vector<blst_p1_affine> signatures(size_t count) {
    const auto &s = tokens_128();
    std::vector<blst_p1_affine> out(count);
    for (size_t i = 0; i < count; ++i)
        blst_p1_uncompress(&out[i], s.tokens[i % s.tokens.size()].data());
    return out;
}

void BM_in_g1_chunk(benchmark::State &state) {
    const bool vector_path = state.range(0) != 0;
    // Only the vector case needs the CPU feature; the scalar case runs everywhere.
    if (vector_path && skip_without_ifma(state))
        return;
    const std::vector<blst_p1_affine> points = signatures(QMTOKEN_G1_CHECK_MAX);
    std::vector<int> results(points.size());
    auto work = std::make_unique<qmtoken_g1_check_work>();
    for (auto _ : state) {
        // The choice is the same in all iterations, so the branch is predicted and adds next to
        // nothing to a whole chunk.
        if (vector_path)
            qmtoken_in_g1_batch_simd(results.data(), points.data(), points.size(), work.get());
        else
            qmtoken_in_g1_batch(results.data(), points.data(), points.size(), work.get());
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_in_g1_chunk)->ArgName("vector")->Arg(0)->Arg(1);

} // namespace
