// blst's own way of checking many signatures of one key at once, beside
// BM_qmtoken_verify_batch: each token goes into one pairing context through
// blst_pairing_chk_n_mul_n_aggr_pk_in_g2 with a random scalar (its signature
// decoded and checked in G1, its Token ID hashed with the public key as
// augmentation), and blst_pairing_finalverify answers for the whole group.
// The answer is one for the group, so it tells no bad token from the others;
// only the all-valid stream compares. Items are tokens.
#include "bench_fixtures.h"
#include "qmtoken_private.h"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <blst.h>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct blst_batch {
    blst_p2_affine key;
    std::vector<const uint8_t *> tokens;
    size_t id_length;
    std::unique_ptr<void, decltype(&free)> context{nullptr, free};
};

// True when blst's path accepts the group of tokens [first, last).
bool blst_group_valid(const blst_batch &b, const uint8_t *public_key, size_t first, size_t last,
                      const uint8_t *scalars, size_t scalar_bits) {
    auto *context = static_cast<blst_pairing *>(b.context.get());
    blst_pairing_init(context, true, QMTOKEN_TAG, QMTOKEN_TAG_LENGTH);
    const size_t scalar_bytes = (scalar_bits + 7) / 8;
    for (size_t i = first; i < last; ++i) {
        blst_p1_affine signature;
        if (blst_p1_uncompress(&signature, b.tokens[i]) != BLST_SUCCESS)
            return false;
        // The key was checked in G2 once, as qmtoken_verifier_init checks it.
        if (blst_pairing_chk_n_mul_n_aggr_pk_in_g2(context, &b.key, false, &signature, true,
                                                   scalars + i * scalar_bytes, scalar_bits,
                                                   b.tokens[i] + QMTOKEN_G1_BYTES, b.id_length,
                                                   public_key, QMTOKEN_G2_BYTES) != BLST_SUCCESS)
            return false;
    }
    blst_pairing_commit(context);
    return blst_pairing_finalverify(context, nullptr);
}

// Arguments: the tokens per group, the bits of each random scalar.
void BM_blst_verify_batch(benchmark::State &state) {
    const token_set &s = tokens_128();
    const size_t group = static_cast<size_t>(state.range(0));
    const size_t scalar_bits = static_cast<size_t>(state.range(1));
    blst_batch b;
    if (blst_p2_uncompress(&b.key, s.record.public_key) != BLST_SUCCESS ||
        !blst_p2_affine_in_g2(&b.key)) {
        state.SkipWithError("the known target's key does not decode");
        return;
    }
    b.id_length = qmtoken_id_length(qmtoken_target_id_bits(&s.record));
    for (const auto &t : s.tokens)
        b.tokens.push_back(t.data());
    b.context.reset(malloc(blst_pairing_sizeof()));
    if (b.context == nullptr) {
        state.SkipWithError("no memory for the pairing context");
        return;
    }
    std::vector<uint8_t> scalars(b.tokens.size() * ((scalar_bits + 7) / 8));
    fill_bytes(scalars.data(), scalars.size(), 98);

    // The answers must be right before their speed counts: every group of
    // the stream valid, and a group with one bad token not.
    for (size_t done = 0; done < b.tokens.size(); done += group) {
        if (!blst_group_valid(b, s.record.public_key, done, std::min(b.tokens.size(), done + group),
                              scalars.data(), scalar_bits)) {
            state.SkipWithError("blst's batch path refused valid tokens");
            return;
        }
    }
    std::array<uint8_t, 80> bad = s.tokens[0];
    bad[QMTOKEN_G1_BYTES] ^= 1;
    const uint8_t *kept = b.tokens[0];
    b.tokens[0] = bad.data();
    const bool bad_accepted =
        blst_group_valid(b, s.record.public_key, 0, group, scalars.data(), scalar_bits);
    b.tokens[0] = kept;
    if (bad_accepted) {
        state.SkipWithError("blst's batch path accepted a bad token");
        return;
    }

    for (auto _ : state) {
        bool all = true;
        for (size_t done = 0; done < b.tokens.size(); done += group)
            all &= blst_group_valid(b, s.record.public_key, done,
                                    std::min(b.tokens.size(), done + group), scalars.data(),
                                    scalar_bits);
        benchmark::DoNotOptimize(all);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.tokens.size()));
}
BENCHMARK(BM_blst_verify_batch)
    ->ArgNames({"group", "bits"})
    ->Args({256, 128})
    ->Args({256, 64})
    ->Unit(benchmark::kMillisecond);

} // namespace
