// Costs of the curve operations that bulk signing and bulk verification are
// made of, of the token scheme's functions and of the codec. Per-token and
// per-point figures are in items_per_second.
#include "base64.h"
#include "qmtoken.h"
#include "qmtoken_batch.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// A list of characters and not a string literal, so there is no terminating zero and the size is
// exactly 6. The calls below pass that 6 as a number and must change with the tag. A token
// verifies only under the tag its ID was hashed with.
constexpr uint8_t TAG[] = {'M', 'Y', '-', 'D', 'S', 'T'};

// Builds a record that can both sign and verify, with the same key pair in every run, so that
// figures from different runs come from the same inputs.
target_record make_target(int id_bits) {
    // The braces zero the whole record first, so a field not set below is zero and not
    // indeterminate.
    target_record record{};
    std::array<uint8_t, 32> ikm;
    ikm.fill(0x5a);
    qmtoken_keygen(ikm, record.secret_key, record.public_key);
    record.has_secret_key = 1;
    // The ID length in bits decides the token length: 128 bits are 16 bytes, the length that the
    // direct blst calls below pass as a number.
    record.id_bits = static_cast<uint16_t>(id_bits);
    record.hash_bits = 256;
    return record;
}

// Deterministic filler, different for every (seed, i).
void fill_bytes(uint8_t *out, size_t n, uint64_t seed) {
    // The state must not be zero, because shifts and XOR would keep it zero and write only zeros.
    // The + 1 gives seed 0 the state 1.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        // For seed 0 the first round goes from 1 to 0x2001, then 0x2041, then 0x40822041, and bits
        // 24 to 31 give the first byte, 0x40. The bytes depend on the seed and position alone, so
        // a longer fill begins with the shorter one.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
}

// tokens[i] is the result of requests[i]. A token has room for the 48-byte signature and an ID of
// up to 32 bytes; with 128-bit IDs its first 64 bytes count.
struct token_set {
    target_record record;
    std::vector<std::array<uint8_t, 80>> tokens;
    std::vector<std::array<uint8_t, 48>> requests;
};

// Tokens made by the whole exchange, as requesters would hold them.
const token_set &tokens_128() {
    // Built on the first call and shared by later ones. The benchmarks call this before their
    // timed loops, so the 1024 exchanges do not enter a figure. The set is const to callers;
    // stream copies it before changing anything.
    static token_set set = [] {
        token_set s;
        s.record = make_target(128);
        constexpr size_t COUNT = 1024;
        s.tokens.resize(COUNT);
        s.requests.resize(COUNT);
        for (size_t i = 0; i < COUNT; ++i) {
            std::array<uint8_t, 32> id, factor;
            // Odd seeds give the IDs and even seeds the factors: token 0 uses 1 and 2, token 1
            // uses 3 and 4, so no seed is used twice within the set.
            fill_bytes(id.data(), id.size(), 2 * i + 1);
            fill_bytes(factor.data(), factor.size(), 2 * i + 2);
            std::array<uint8_t, 64> state;
            std::array<uint8_t, 48> blinded;
            // The order matters: the request step produces the request and the state, signing
            // turns the request into the blinded signature, and the last step needs both the state
            // and that signature.
            qmtoken_gen_request(s.requests[i], state, s.record, id, factor);
            qmtoken_sign_request(s.requests[i], blinded, s.record);
            qmtoken_gen_token(state, blinded, s.tokens[i]);
        }
        return s;
    }();
    return set;
}

// ---- Curve operations -----------------------------------------------------

void BM_hash_to_g1(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t i = 0;
    for (auto _ : state) {
        blst_p1 h;
        // Offset 48 skips the signature, leaving the 16 bytes of the Token ID as the message. The
        // public key is hashed in front of it, so the point depends on both.
        blst_hash_to_g1(&h, s.tokens[i % s.tokens.size()].data() + 48, 16, TAG, 6,
                        s.record.public_key, 96);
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
        // The status and, below, the point are both marked as used, so the compiler cannot treat
        // either result as dead.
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
    // One fixed point is enough: it is a valid signature, so each iteration runs the test to a
    // positive answer.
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
    // This takes a request and not a token because a request is what the secret key multiplies.
    // Decoding it and loading the key stay outside the loop, which leaves the multiplication
    // alone.
    blst_p1_uncompress(&a, s.requests[0].data());
    blst_p1 p;
    blst_p1_from_affine(&p, &a);
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, s.record.secret_key);
    for (auto _ : state) {
        blst_p1 out;
        blst_sign_pk_in_g2(&out, &p, &sk);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_p1_mult_by_secret);

void BM_scalar_from_bendian(benchmark::State &state) {
    const auto &s = tokens_128();
    for (auto _ : state) {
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
    // Decoding accepts any point on the curve of G2, so a key from outside needs this membership
    // test too. Both are costs per key, not per token.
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
    // All vectors get their final size here, because the loop below stores addresses of their
    // elements.
    std::vector<blst_p1_affine> points(n);
    std::vector<const blst_p1_affine *> point_ptrs(n);
    std::vector<uint8_t> scalars(16 * n);
    std::vector<const uint8_t *> scalar_ptrs(n);
    fill_bytes(scalars.data(), scalars.size(), 77);
    for (size_t i = 0; i < n; ++i) {
        blst_p1_uncompress(&points[i], s.tokens[i % s.tokens.size()].data());
        point_ptrs[i] = &points[i];
        scalar_ptrs[i] = &scalars[16 * i];
    }
    std::vector<limb_t> scratch(blst_p1s_mult_pippenger_scratch_sizeof(n) / sizeof(limb_t));
    for (auto _ : state) {
        blst_p1 sum;
        // The 128 is the scalar length in bits and has to agree with the 16 bytes set aside per
        // scalar above.
        blst_p1s_mult_pippenger(&sum, point_ptrs.data(), n, scalar_ptrs.data(), 128,
                                scratch.data());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_p1s_mult_pippenger_128)->RangeMultiplier(2)->Range(2, 1024);

void BM_p1s_to_affine(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<blst_p1> points(n);
    std::vector<const blst_p1 *> ptrs(n);
    for (size_t i = 0; i < n; ++i) {
        blst_hash_to_g1(&points[i], s.tokens[i % s.tokens.size()].data() + 48, 16, TAG, 6,
                        s.record.public_key, 96);
        ptrs[i] = &points[i];
    }
    std::vector<blst_p1_affine> out(n);
    for (auto _ : state) {
        blst_p1s_to_affine(out.data(), ptrs.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_p1s_to_affine)->Arg(1)->Arg(256);

void BM_miller_loop(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p2_affine k;
    blst_p2_uncompress(&k, s.record.public_key);
    blst_p1_affine p;
    blst_p1_uncompress(&p, s.tokens[0].data());
    for (auto _ : state) {
        blst_fp12 f;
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
    // 68 is the number of lines that blst writes for one G2 point; a shorter array would be
    // overrun.
    static blst_fp6 lines[68];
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
    static blst_fp6 lines[68];
    // Done once per key, ahead of the loop. The loop below then evaluates the stored lines at the
    // point and does no arithmetic on the G2 side.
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
    // The exponentiation gets a real Miller loop value, made once and left unchanged by the loop.
    blst_miller_loop(&f, &k, &p);
    for (auto _ : state) {
        blst_fp12 g;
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
        // The message, tag and augmentation must be the same as when the token was signed, or the
        // two sides of the pairing equation differ. Decoding the signature is inside the timed
        // part, decoding the key is not.
        benchmark::DoNotOptimize(blst_core_verify_pk_in_g2(&k, &p, true, t.data() + 48, 16, TAG, 6,
                                                           s.record.public_key, 96));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_core_verify_pk_in_g2);

void BM_p1_mult_128(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_p1_affine a;
    blst_p1_uncompress(&a, s.tokens[0].data());
    blst_p1 p;
    blst_p1_from_affine(&p, &a);
    // 16 bytes hold exactly the 128 bits named in the call below.
    uint8_t scalar[16];
    fill_bytes(scalar, sizeof scalar, 3);
    for (auto _ : state) {
        blst_p1 out;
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
        // f is both input and output, which chains the iterations; the start values come from one
        // Miller loop and its final exponentiation.
        blst_fp12_mul(&f, &f, &g);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fp12_mul);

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
        // The answer is kept but does not steer the steps below: conversion, multiplication and
        // compression run in each iteration, so the figure is the sum of all the steps for one
        // request.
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
        // The steps run from left to right and stop at the first failure; a valid token passes
        // through all of them. BM_qmtoken_verify_token with no bad tokens is the figure to set
        // beside this one.
        bool ok = blst_p1_uncompress(&p, t.data()) == BLST_SUCCESS && blst_p1_affine_in_g1(&p) &&
                  blst_core_verify_pk_in_g2(&k, &p, true, t.data() + 48, 16, TAG, 6,
                                            s.record.public_key, 96) == BLST_SUCCESS;
        benchmark::DoNotOptimize(ok);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_verify);

// ---- The token scheme ----------------------------------------------------------

void BM_qmtoken_gen_request(benchmark::State &state) {
    const auto &s = tokens_128();
    std::array<uint8_t, 32> id, factor;
    // Seeds 5 and 6 are the ones tokens_128 uses for i = 2, so this is the same ID and factor as
    // for that token. Both are filled before the loop, which keeps the making of random bytes out
    // of the figure.
    fill_bytes(id.data(), 32, 5);
    fill_bytes(factor.data(), 32, 6);
    for (auto _ : state) {
        std::array<uint8_t, 48> request;
        // The state is an output that the requester must keep until the blinded signature arrives,
        // as qmtoken_gen_token reads it.
        std::array<uint8_t, 64> request_state;
        qmtoken_gen_request(request, request_state, s.record, id, factor);
        benchmark::DoNotOptimize(request);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_gen_request);

void BM_qmtoken_sign_request(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t i = 0;
    for (auto _ : state) {
        std::array<uint8_t, 48> blinded;
        benchmark::DoNotOptimize(
            qmtoken_sign_request(s.requests[i++ % s.requests.size()], blinded, s.record));
        benchmark::DoNotOptimize(blinded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_sign_request);

void BM_qmtoken_sign_request_scalar(benchmark::State &state) {
    const auto &s = tokens_128();
    blst_scalar secret;
    // The key is converted once here, whereas BM_qmtoken_sign_request passes the whole record on
    // every call. The difference between the two figures shows what a caller gains by keeping the
    // scalar.
    blst_scalar_from_bendian(&secret, s.record.secret_key);
    size_t i = 0;
    for (auto _ : state) {
        std::array<uint8_t, 48> blinded;
        benchmark::DoNotOptimize(
            qmtoken_sign_request_scalar(s.requests[i++ % s.requests.size()], blinded, secret));
        benchmark::DoNotOptimize(blinded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_sign_request_scalar);

void BM_qmtoken_gen_token(benchmark::State &state) {
    const auto &s = tokens_128();
    std::array<uint8_t, 32> id, factor;
    fill_bytes(id.data(), 32, 5);
    fill_bytes(factor.data(), 32, 6);
    std::array<uint8_t, 48> request, blinded;
    std::array<uint8_t, 64> request_state;
    // One exchange is run up to the last step, so that the loop times just the requester's final
    // part. State and blinded signature must come from the same request to give a valid token.
    qmtoken_gen_request(request, request_state, s.record, id, factor);
    qmtoken_sign_request(request, blinded, s.record);
    for (auto _ : state) {
        std::array<uint8_t, 80> token;
        // The same state is passed again in each iteration, which repeats the same work on the
        // same input.
        benchmark::DoNotOptimize(qmtoken_gen_token(request_state, blinded, token));
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_gen_token);

// Streams of 1024 tokens: all valid, one bad in every 100 (at a random place
// within each hundred), all bad. Bad: a bit of the Token ID flipped.
std::vector<std::array<uint8_t, 80>> stream(int bad_kind) {
    const auto &s = tokens_128();
    // A copy, because the shared set must stay valid for the other benchmarks. With bad_kind 0 it
    // is returned unchanged.
    std::vector<std::array<uint8_t, 80>> tokens = s.tokens;
    // A fixed seed puts the bad tokens at the same places in every run. The generator's output is
    // laid down by the C++ standard and the remainder is taken by hand, so the places do not
    // depend on the library either.
    std::mt19937_64 random(11);
    for (size_t start = 0; start < tokens.size(); start += 100) {
        // The last group starts at 1000 and has 24 tokens, so the end is cut to the size of the
        // stream.
        for (size_t i = start; i < std::min(start + 100, tokens.size()); ++i)
            if (bad_kind == 2)
                tokens[i][48] ^= 1;
        if (bad_kind == 1) {
            // The place is drawn from a full hundred even in the last group. There a draw of 50
            // gives 1050, past the 1024 tokens, and the group stays all valid; the test below
            // keeps the write in bounds.
            size_t place = start + random() % 100;
            if (place < tokens.size())
                tokens[place][48] ^= 1;
        }
    }
    return tokens;
}

void BM_qmtoken_verify_token(benchmark::State &state) {
    const auto &s = tokens_128();
    auto tokens = stream(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const auto &t = tokens[i++ % tokens.size()];
        benchmark::DoNotOptimize(
            qmtoken_verify_token(std::span<const uint8_t>(t.data(), 64), s.record));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_verify_token)->ArgName("bad")->Arg(0)->Arg(1)->Arg(2);

// The whole stream per iteration, in calls of QMTOKEN_BATCH_MAX tokens, one
// verifier for all of them as a bulk stream would hold; items are tokens.
void BM_qmtoken_verify_batch(benchmark::State &state) {
    const auto &s = tokens_128();
    auto tokens = stream(static_cast<int>(state.range(0)));
    std::vector<const uint8_t *> pointers;
    for (const auto &t : tokens)
        pointers.push_back(t.data());
    // One coefficient per token, made once and reused in all iterations, so the cost of random
    // bytes is not in the figure.
    std::vector<uint8_t> coefficients(tokens.size() * QMTOKEN_COEFFICIENT_BYTES);
    fill_bytes(coefficients.data(), coefficients.size(), 99);
    std::vector<int> results(tokens.size());
    auto verifier = std::make_unique<qmtoken_verifier>();
    // Whatever is prepared for the key is prepared here, once, and stays out of the timed part;
    // all calls below share the verifier.
    qmtoken_verifier_init(verifier.get(), s.record);
    for (auto _ : state) {
        for (size_t done = 0; done < tokens.size(); done += QMTOKEN_BATCH_MAX) {
            // The last call takes what is left of the stream, so no call goes past the arrays.
            size_t n = std::min(QMTOKEN_BATCH_MAX, tokens.size() - done);
            // All three arrays advance by the same number of tokens. The coefficients are counted
            // in bytes, so their offset is scaled; if it were not, the calls would reuse
            // overlapping coefficients.
            qmtoken_verify_batch(verifier.get(), pointers.data() + done, n,
                                 coefficients.data() + done * QMTOKEN_COEFFICIENT_BYTES,
                                 results.data() + done);
        }
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tokens.size()));
}
// Milliseconds suit an iteration that covers the whole stream of 1024 tokens; the cost per token
// is read from the item rate.
BENCHMARK(BM_qmtoken_verify_batch)
    ->ArgName("bad")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// ---- The codec -------------------------------------------------------------

void BM_base64_encode_48(benchmark::State &state) {
    uint8_t in[48];
    fill_bytes(in, sizeof in, 1);
    for (auto _ : state) {
        // Base64 turns 3 bytes into 4 characters, so 48 bytes fill 64 places; one more is kept for
        // the end of the string.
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
        // The 64 characters decode to 48 bytes, one less than the buffer holds.
        uint8_t out[49];
        base64_decode_oneshot(text, 64, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_base64_decode_64);

void BM_base64_decode_token_88(benchmark::State &state) {
    const auto &s = tokens_128();
    char text[89];
    // Encodes just the 64 bytes in use. As 64 leaves a remainder of 1 when divided by 3, the text
    // ends in padding, a case that BM_base64_decode_64 does not reach.
    base64_encode_oneshot(s.tokens[0].data(), 64, text);
    for (auto _ : state) {
        uint8_t out[81];
        benchmark::DoNotOptimize(base64_binlength(text));
        base64_decode_oneshot(text, 88, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_base64_decode_token_88);

} // namespace

BENCHMARK_MAIN();
