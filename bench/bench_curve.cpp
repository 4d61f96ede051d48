// Costs of the blst operations that bulk signing and bulk verification are
// made of, and the floors: one request and one token with blst alone.
#include "bench_fixtures.h"
#include "qmtoken_curve.h"
#include "qmtoken_private.h"

#include <array>
#include <benchmark/benchmark.h>
#include <blst.h>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// ---- Curve operations -----------------------------------------------------

void BM_hash_to_g1(benchmark::State &state) {
    const auto &s = tokens_128();
    // The index moves to another token in each iteration and the modulo wraps it after the last,
    // so the figure is an average over many messages.
    size_t i = 0;
    for (auto _ : state) {
        blst_p1 h;
        // A token holds its 48-byte signature first and the Token ID behind it, 16 bytes for a
        // 128-bit ID. The 96-byte compressed public key goes in as augmentation, which ties the
        // hash to the key: the same ID under another key gives another point.
        blst_hash_to_g1(&h, s.tokens[i % s.tokens.size()].data() + 48, 16, QMTOKEN_TAG,
                        QMTOKEN_TAG_LENGTH, s.record.public_key, 96);
        benchmark::DoNotOptimize(h);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_hash_to_g1);

void BM_p1_uncompress(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t i = 0;
    for (auto _ : state) {
        blst_p1_affine p;
        // Decoding finds y from x, so most of its cost is a square root in the field. It does not
        // test membership in G1; BM_p1_affine_in_g1 times that step.
        benchmark::DoNotOptimize(blst_p1_uncompress(&p, s.tokens[i % s.tokens.size()].data()));
        benchmark::DoNotOptimize(p);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p1_uncompress);

void BM_p1_affine_in_g1(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p1_affine p;
    blst_p1_uncompress(&p, s.tokens[0].data());
    for (auto _ : state)
        benchmark::DoNotOptimize(blst_p1_affine_in_g1(&p));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p1_affine_in_g1);

void BM_p1_compress(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p1_affine a;
    blst_p1_uncompress(&a, s.tokens[0].data());
    blst_p1 p;
    // A point taken from affine form has z = 1, which leaves compression no division by z to do.
    // The doubling below gives it a z that must be divided out.
    blst_p1_from_affine(&p, &a);
    blst_p1_double(&p, &p); // Jacobian with z != 1, as a product is
    for (auto _ : state) {
        uint8_t out[48];
        blst_p1_compress(out, &p);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p1_compress);

void BM_p1_mult_by_secret(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p1_affine a;
    blst_p1_uncompress(&a, s.requests[0].data());
    blst_p1 p;
    blst_p1_from_affine(&p, &a);
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, s.record.secret_key);
    for (auto _ : state) {
        blst_p1 out;
        // With keys in G2, blst's signing step is just the multiplication of a G1 point by the
        // secret scalar. Nothing is hashed here, because the request already is the point to
        // multiply.
        blst_sign_pk_in_g2(&out, &p, &sk);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p1_mult_by_secret);

void BM_scalar_from_bendian(benchmark::State &state) {
    const auto &s = tokens_128();
    for (auto _ : state) {
        // The record keeps the secret key as big-endian bytes while blst multiplies by a
        // blst_scalar, so code that starts from the record needs this conversion first.
        blst_scalar sk;
        blst_scalar_from_bendian(&sk, s.record.secret_key);
        benchmark::DoNotOptimize(sk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_scalar_from_bendian);

void BM_p2_uncompress(benchmark::State &state) {
    const auto &s = tokens_128();
    for (auto _ : state) {
        // Coordinates in G2 lie in the quadratic extension field, so this square root costs more
        // than the one in BM_p1_uncompress. With one fixed key it is needed once, which is why the
        // verification benchmarks do it before their loops.
        blst_p2_affine k;
        benchmark::DoNotOptimize(blst_p2_uncompress(&k, s.record.public_key));
        benchmark::DoNotOptimize(k);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p2_uncompress);

void BM_p2_affine_in_g2(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    for (auto _ : state)
        benchmark::DoNotOptimize(blst_p2_affine_in_g2(&k));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p2_affine_in_g2);

// Multi-scalar multiplication with 128-bit scalars; items are points.
void BM_p1s_mult_pippenger_128(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<blst_p1_affine> points(n);
    std::vector<const blst_p1_affine *> point_ptrs(n);
    // Each scalar takes 16 bytes: point 3 uses bytes 48 to 63.
    std::vector<uint8_t> scalars(16 * n);
    std::vector<const uint8_t *> scalar_ptrs(n);
    fill_bytes(scalars.data(), scalars.size(), 77);
    for (size_t i = 0; i < n; ++i) {
        blst_p1_uncompress(&points[i], s.tokens[i % s.tokens.size()].data());
        // The vectors already have their full size, so the addresses stored here stay valid;
        // growing either one later would leave the pointer arrays dangling.
        point_ptrs[i] = &points[i];
        scalar_ptrs[i] = &scalars[16 * i];
    }
    // blst states the scratch size in bytes and the vector counts limbs, hence the division. One
    // buffer serves all iterations, so its allocation is not timed.
    std::vector<limb_t> scratch(blst_p1s_mult_pippenger_scratch_sizeof(n) / sizeof(limb_t));
    for (auto _ : state) {
        blst_p1 sum;
        blst_p1s_mult_pippenger(&sum, point_ptrs.data(), n, scalar_ptrs.data(), 128,
                                scratch.data());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The sizes double from 2 to 1024. The bucket method shares work between points, so the cost per
// point falls as the count grows.
BENCHMARK(BM_p1s_mult_pippenger_128)->RangeMultiplier(2)->Range(2, 1024);

void BM_p1s_to_affine(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<blst_p1> points(n);
    std::vector<const blst_p1 *> ptrs(n);
    for (size_t i = 0; i < n; ++i) {
        // Hashing leaves the points in projective form, so the conversion has real divisions to
        // do. Points made from affine ones would have z = 1.
        blst_hash_to_g1(&points[i], s.tokens[i % s.tokens.size()].data() + 48, 16, QMTOKEN_TAG,
                        QMTOKEN_TAG_LENGTH, s.record.public_key, 96);
        ptrs[i] = &points[i];
    }
    std::vector<blst_p1_affine> out(n);
    for (auto _ : state) {
        blst_p1s_to_affine(out.data(), ptrs.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// A batch shares one field inversion among its points, at the price of a few multiplications each.
// With one point there is nothing to share, so the two sizes show what the sharing saves.
BENCHMARK(BM_p1s_to_affine)->Arg(1)->Arg(256);

void BM_miller_loop(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    blst_p1_affine p;
    blst_p1_uncompress(&p, s.tokens[0].data());
    for (auto _ : state) {
        blst_fp12 f;
        // This loop works out the key's line functions as it goes. Its result is not yet a pairing
        // value; that takes the final exponentiation, timed in BM_final_exp.
        blst_miller_loop(&f, &k, &p);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_miller_loop);

void BM_precompute_lines(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    // Static storage keeps the table off the stack. The library may call this function several
    // times to settle on an iteration count, and each call overwrites the same table.
    static blst_fp6 lines[QMTOKEN_LINE_COUNT];
    for (auto _ : state) {
        blst_precompute_lines(lines, &k);
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_precompute_lines);

void BM_miller_loop_lines(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    static blst_fp6 lines[QMTOKEN_LINE_COUNT];
    // The lines depend on the key alone, so one table serves any number of points. Computing it
    // here leaves the part per point in the figure; the gain over BM_miller_loop has to pay back
    // the cost shown by BM_precompute_lines.
    blst_precompute_lines(lines, &k);
    blst_p1_affine p;
    blst_p1_uncompress(&p, s.tokens[0].data());
    for (auto _ : state) {
        blst_fp12 f;
        blst_miller_loop_lines(&f, lines, &p);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_miller_loop_lines);

void BM_final_exp(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    blst_p1_affine p;
    blst_p1_uncompress(&p, s.tokens[0].data());
    blst_fp12 f;
    blst_miller_loop(&f, &k, &p);
    for (auto _ : state) {
        blst_fp12 g;
        // f is only read, so every iteration does the same work. Values of several Miller loops
        // can be multiplied together before this step, so a check over many pairs pays for it
        // once.
        blst_final_exp(&g, &f);
        benchmark::DoNotOptimize(g);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_final_exp);

// The one-pairing check per token that bulk verification is measured against.
void BM_core_verify_pk_in_g2(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    size_t i = 0;
    for (auto _ : state) {
        const auto &t = s.tokens[i % s.tokens.size()];
        blst_p1_affine p;
        blst_p1_uncompress(&p, t.data());
        // The argument true selects the full hash to the curve, as blst_hash_to_g1 does it, and
        // not the cheaper encoding. The two give different points, so a token signed over one does
        // not verify with the other.
        benchmark::DoNotOptimize(blst_core_verify_pk_in_g2(&k, &p, true, t.data() + 48, 16,
                                                           QMTOKEN_TAG, QMTOKEN_TAG_LENGTH,
                                                           s.record.public_key, 96));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_core_verify_pk_in_g2);

// The split multiplication of the batch check: count tokens' points and
// their images under sigma with two 64-bit halves each, 2 count points;
// items are tokens, compare with BM_p1s_mult_pippenger_128 at count points.
void BM_mult_split_many(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<blst_p1_affine> points(2 * n);
    std::vector<const blst_p1_affine *> point_ptrs(2 * n);
    // There are 2 * n scalars of 8 bytes, which takes the same 16 * n bytes as one 128-bit scalar
    // per token.
    std::vector<uint8_t> scalars(16 * n);
    std::vector<const uint8_t *> scalar_ptrs(2 * n);
    fill_bytes(scalars.data(), scalars.size(), 78);
    for (size_t i = 0; i < n; ++i) {
        blst_p1_uncompress(&points[2 * i], s.tokens[i % s.tokens.size()].data());
        // Each point is followed directly by its image: token 1 owns points 2 and 3, with scalar
        // bytes 16 to 23 and 24 to 31. The multiplication below is given n, the number of tokens,
        // though both pointer arrays have 2 * n entries.
        qmtoken_sigma(&points[2 * i + 1], &points[2 * i], 1);
    }
    for (size_t i = 0; i < 2 * n; ++i) {
        point_ptrs[i] = &points[i];
        scalar_ptrs[i] = &scalars[8 * i];
    }
    // The division rounds down, so the added limb covers a size that is no multiple of limb_t.
    std::vector<limb_t> scratch(qmtoken_mult_split_many_scratch_sizeof(n) / sizeof(limb_t) + 1);
    for (auto _ : state) {
        blst_p1 sum;
        qmtoken_mult_split_many(&sum, point_ptrs.data(), scalar_ptrs.data(), n, 64, scratch.data());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Runs with 1, 4, 16, 64, 256 and 1024 tokens.
BENCHMARK(BM_mult_split_many)->Arg(1)->RangeMultiplier(4)->Range(4, 1024);

// Items are points.
void BM_sigma(benchmark::State &state) {
    const auto &s = tokens_128();
    // The output is a separate vector, so the input stays the same in every iteration.
    std::vector<blst_p1_affine> points(256), out(256);
    for (size_t i = 0; i < points.size(); ++i)
        blst_p1_uncompress(&points[i], s.tokens[i % s.tokens.size()].data());
    for (auto _ : state) {
        qmtoken_sigma(out.data(), points.data(), points.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_sigma);

void BM_p1_mult_128(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p1_affine a;
    blst_p1_uncompress(&a, s.tokens[0].data());
    blst_p1 p;
    blst_p1_from_affine(&p, &a);
    uint8_t scalar[16];
    fill_bytes(scalar, sizeof scalar, 3);
    for (auto _ : state) {
        blst_p1 out;
        // One multiplication by a 128-bit scalar on its own: the cost per point that
        // BM_p1s_mult_pippenger_128 has to beat.
        blst_p1_mult(&out, &p, scalar, 128);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p1_mult_128);

void BM_fp12_mul(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    blst_p1_affine p;
    blst_p1_uncompress(&p, s.tokens[0].data());
    blst_fp12 f, g;
    blst_miller_loop(&f, &k, &p);
    blst_final_exp(&g, &f);
    for (auto _ : state) {
        // The product goes back into f, so each multiplication waits for the one before it and the
        // figure is the latency of a single one. The operands stay general values of the field,
        // since g is a finished pairing value.
        blst_fp12_mul(&f, &f, &g);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fp12_mul);

// ---- The scheme's own curve primitives (qmtoken_curve.h) ---------------------

void BM_hash_to_curve_uncleared(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t i = 0;
    for (auto _ : state) {
        blst_p1 q;
        // No tag is passed here, unlike in blst_hash_to_g1. The point is on the curve but need not
        // lie in G1 until its cofactor is cleared, so this cost and that of BM_clear_cofactor
        // together compare with BM_hash_to_g1.
        qmtoken_hash_to_curve_uncleared(&q, s.tokens[i % s.tokens.size()].data() + 48, 16,
                                        s.record.public_key, 96);
        benchmark::DoNotOptimize(q);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_hash_to_curve_uncleared);

// A verifier's chunk of Token IDs per iteration; items are IDs.
void BM_hash_to_curve_uncleared_batch(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    // The pointers lead into the token set, which is static and never changed, so they stay valid
    // for the whole run.
    std::vector<const uint8_t *> ids(n);
    for (size_t i = 0; i < n; ++i)
        ids[i] = s.tokens[i % s.tokens.size()].data() + 48;
    std::vector<blst_p1_affine> out(n);
    for (auto _ : state) {
        qmtoken_hash_to_curve_uncleared_batch(out.data(), ids.data(), 16, n, s.record.public_key,
                                              96);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_hash_to_curve_uncleared_batch)->Arg(32)->Arg(256);

void BM_clear_cofactor(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p1 q;
    // The input must be an uncleared hash point, and it is made before the loop so that hashing
    // stays out of the figure.
    qmtoken_hash_to_curve_uncleared(&q, s.tokens[0].data() + 48, 16, s.record.public_key, 96);
    for (auto _ : state) {
        blst_p1 h;
        qmtoken_clear_cofactor(&h, &q);
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_clear_cofactor);

// Items are points; compare with BM_p1_affine_in_g1.
void BM_in_g1_batch(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<blst_p1_affine> points(n);
    for (size_t i = 0; i < n; ++i)
        blst_p1_uncompress(&points[i], s.tokens[i % s.tokens.size()].data());
    std::vector<int> results(n);
    // The work area is allocated once and reused, so the figure holds neither its allocation nor
    // its release.
    auto work = std::make_unique<qmtoken_g1_check_work>();
    for (auto _ : state) {
        qmtoken_in_g1_batch(results.data(), points.data(), n, work.get());
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The two named limits of the group size show how far the cost per point falls between them.
BENCHMARK(BM_in_g1_batch)->Arg(QMTOKEN_G1_CHECK_MIN)->Arg(QMTOKEN_G1_CHECK_MAX);

// Both pairs of a check in one loop; compare with twice BM_miller_loop_lines.
void BM_miller_loop_lines_2(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    static blst_fp6 key_lines[QMTOKEN_LINE_COUNT], generator_lines[QMTOKEN_LINE_COUNT];
    blst_precompute_lines(key_lines, &k);
    // The other table belongs to the generator of G2, which a signature is paired with, while the
    // hash is paired with the key. Both tables are fixed for a key and are made once.
    blst_precompute_lines(generator_lines, blst_p2_affine_generator());
    blst_p1_affine a, b;
    blst_p1_uncompress(&a, s.tokens[0].data());
    blst_p1_uncompress(&b, s.tokens[1].data());
    for (auto _ : state) {
        blst_fp12 f;
        // Each table is followed by the point it is paired with. The second point is another
        // token's signature; the loop does the same work for any point of G1.
        qmtoken_miller_loop_lines_2(&f, generator_lines, &a, key_lines, &b);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_miller_loop_lines_2);

// Items are points; compare with BM_p1_mult_by_secret.
void BM_sign_points(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<blst_p1> points(n);
    for (size_t i = 0; i < n; ++i) {
        blst_p1_affine a;
        blst_p1_uncompress(&a, s.requests[i % s.requests.size()].data());
        // Signing takes projective points, so the decoded requests are converted here, outside the
        // timed part.
        blst_p1_from_affine(&points[i], &a);
    }
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, s.record.secret_key);
    std::vector<std::array<uint8_t, 48>> out(n);
    for (auto _ : state) {
        // The cast views the vector as consecutive 48-byte rows, which holds because its elements
        // are plain arrays of 48 bytes stored without gaps.
        qmtoken_sign_points(reinterpret_cast<uint8_t(*)[48]>(out.data()), points.data(), n, &sk);
        benchmark::DoNotOptimize(out.data());
    }
    // An ordinary memset on an object that is not read again may be dropped by the compiler;
    // explicit_bzero is not.
    explicit_bzero(&sk, sizeof sk);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sign_points)->Arg(1)->Arg(QMTOKEN_SIGN_CHUNK);

// ---- The floors: what one request and one token cost with blst alone --------

void BM_floor_sign(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, s.record.secret_key);
    size_t i = 0;
    for (auto _ : state) {
        blst_p1_affine a;
        blst_p1 p, out;
        uint8_t compressed[48];
        // Decoding alone proves that a point is on the curve, so the membership test is part of
        // the cost of a request. The requests are well formed, so the right-hand side of && is
        // reached and timed.
        bool ok =
            blst_p1_uncompress(&a, s.requests[i % s.requests.size()].data()) == BLST_SUCCESS &&
            blst_p1_affine_in_g1(&a);
        blst_p1_from_affine(&p, &a);
        blst_sign_pk_in_g2(&out, &p, &sk);
        blst_p1_compress(compressed, &out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(compressed);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_sign);

void BM_floor_verify(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    size_t i = 0;
    for (auto _ : state) {
        const auto &t = s.tokens[i % s.tokens.size()];
        blst_p1_affine p;
        // The && stops at the first failure, so the figure is the full cost just for tokens that
        // pass each step: decoding, the membership test, then hashing and pairing. The key is
        // decoded before the loop and not counted.
        bool ok =
            blst_p1_uncompress(&p, t.data()) == BLST_SUCCESS && blst_p1_affine_in_g1(&p) &&
            blst_core_verify_pk_in_g2(&k, &p, true, t.data() + 48, 16, QMTOKEN_TAG,
                                      QMTOKEN_TAG_LENGTH, s.record.public_key, 96) == BLST_SUCCESS;
        benchmark::DoNotOptimize(ok);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_verify);

} // namespace
