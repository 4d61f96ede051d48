// Costs of the token scheme's functions and of the batch verifier; per-token
// figures are in items_per_second.
#include "bench_fixtures.h"
#include "qmtoken_batch.h"

#include <array>
#include <benchmark/benchmark.h>
#include <blst.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// ---- The token scheme ----------------------------------------------------------

void BM_qmtoken_gen_request(benchmark::State &state) {
    const auto &s = tokens_128();
    // The inputs are filled before the loop, so each iteration times only the making of a request,
    // from the same ID and factor every time.
    std::array<uint8_t, 32> id, factor;
    fill_bytes(id.data(), 32, 5);
    fill_bytes(factor.data(), 32, 6);
    for (auto _ : state) {
        std::array<uint8_t, 48> request;
        std::array<uint8_t, 64> request_state;
        qmtoken_gen_request(request.data(), request_state.data(), &s.record, id.data(),
                            factor.data());
        benchmark::DoNotOptimize(request);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_gen_request);

// Each iteration signs one request and passes the whole record, so whatever the call does to get
// the key ready from it is part of the time. BM_qmtoken_sign_request_with_key keeps that step
// outside its loop, and the difference between the two shows its cost.
void BM_qmtoken_sign_request(benchmark::State &state) {
    const auto &s = tokens_128();
    size_t i = 0;
    for (auto _ : state) {
        std::array<uint8_t, 48> blinded;
        // The index wraps round the fixture's requests, so successive iterations sign different
        // ones for as long as the benchmark runs.
        benchmark::DoNotOptimize(qmtoken_sign_request(s.requests[i++ % s.requests.size()].data(),
                                                      blinded.data(), &s.record));
        benchmark::DoNotOptimize(blinded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_sign_request);

void BM_qmtoken_sign_request_with_key(benchmark::State &state) {
    const auto &s = tokens_128();
    qmtoken_signing_key key;
    if (qmtoken_signing_key_init(&key, &s.record) != QMTOKEN_SUCCESS) {
        // SkipWithError only marks the run as failed and does not leave the function; the return
        // is what keeps a refused key from being used.
        state.SkipWithError("the fixture's secret key was refused");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        std::array<uint8_t, 48> blinded;
        benchmark::DoNotOptimize(qmtoken_sign_request_with_key(
            s.requests[i++ % s.requests.size()].data(), blinded.data(), &key));
        benchmark::DoNotOptimize(blinded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_sign_request_with_key);

// Requests handed over in groups of state.range(0) as bsign hands them, each
// group to sign(requests, count, signatures, results); items are requests.
template <class Sign> void sign_in_groups(benchmark::State &state, Sign &&sign) {
    const auto &s = tokens_128();
    size_t n = static_cast<size_t>(state.range(0));
    // The output buffers hold one group and are overwritten by each call, so no allocation of
    // theirs falls inside the timed loop.
    std::vector<std::array<uint8_t, 48>> out(n);
    std::vector<qmtoken_result> results(n);
    size_t first = 0;
    for (auto _ : state) {
        // The requests lie back to back in the vector, 48 bytes each, so the address of one serves
        // as an array of the n that follow.
        const auto *requests = reinterpret_cast<const uint8_t(*)[48]>(s.requests[first].data());
        sign(requests, n, reinterpret_cast<uint8_t(*)[48]>(out.data()), results.data());
        benchmark::DoNotOptimize(out.data());
        // Taking the remainder by size - n keeps first below that value, so the group first to
        // first + n - 1 always ends inside the vector. With 1024 requests and n = 256, first would
        // run 0, 256, 512 and then 768 % 768 = 0. The fixture must hold more requests than the
        // largest group, or the divisor is zero or wraps round.
        first = (first + n) % (s.requests.size() - n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The key prepared anew in every call.
void BM_qmtoken_sign_requests_with_key(benchmark::State &state) {
    qmtoken_signing_key key;
    if (qmtoken_signing_key_init(&key, &tokens_128().record) != QMTOKEN_SUCCESS) {
        state.SkipWithError("the fixture's secret key was refused");
        return;
    }
    sign_in_groups(state, [&](auto requests, size_t n, auto out, qmtoken_result *results) {
        qmtoken_sign_requests_with_key(requests, n, out, results, &key);
    });
    qmtoken_signing_key_wipe(&key);
}
BENCHMARK(BM_qmtoken_sign_requests_with_key)->Arg(8)->Arg(64)->Arg(256);

// Through one signer, the key prepared once, as bsign's workers sign.
void BM_qmtoken_sign_requests_with_signer(benchmark::State &state) {
    qmtoken_signing_key key;
    if (qmtoken_signing_key_init(&key, &tokens_128().record) != QMTOKEN_SUCCESS) {
        state.SkipWithError("the fixture's secret key was refused");
        return;
    }
    qmtoken_signer *signer = qmtoken_signer_new(&key);
    // Wiped before the null check, so that the key is cleared on both paths. The signing below
    // therefore depends on the signer not needing this object any more.
    qmtoken_signing_key_wipe(&key);
    if (signer == nullptr) {
        state.SkipWithError("no memory for a signer");
        return;
    }
    sign_in_groups(state, [&](auto requests, size_t n, auto out, qmtoken_result *results) {
        qmtoken_sign_requests_with_signer(signer, requests, n, out, results);
    });
    qmtoken_signer_free(signer);
}
BENCHMARK(BM_qmtoken_sign_requests_with_signer)->Arg(8)->Arg(64)->Arg(256);

// Times the requester's last step alone. The request and its signature are made once before the
// loop, in that order, because the signer answers the request and qmtoken_gen_token needs the
// state that belongs to it.
void BM_qmtoken_gen_token(benchmark::State &state) {
    const auto &s = tokens_128();
    std::array<uint8_t, 32> id, factor;
    fill_bytes(id.data(), 32, 5);
    fill_bytes(factor.data(), 32, 6);
    std::array<uint8_t, 48> request, blinded;
    std::array<uint8_t, 64> request_state;
    qmtoken_gen_request(request.data(), request_state.data(), &s.record, id.data(), factor.data());
    // A failed signature would leave the loop timing a refusal instead of a finished token, so the
    // program stops here.
    if (qmtoken_sign_request(request.data(), blinded.data(), &s.record) != QMTOKEN_SUCCESS)
        abort();
    for (auto _ : state) {
        std::array<uint8_t, 80> token;
        benchmark::DoNotOptimize(
            qmtoken_gen_token(request_state.data(), blinded.data(), token.data()));
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_gen_token);

// Streams of 1024 tokens: all valid, one bad in every 100 (at a random place
// within each hundred), all bad. Bad: a bit of the Token ID flipped.
std::vector<std::array<uint8_t, 80>> stream(int bad_kind) {
    const auto &s = tokens_128();
    // A copy, so that the flipped bits stay out of the fixture the other benchmarks share.
    std::vector<std::array<uint8_t, 80>> tokens = s.tokens;
    // The fixed seed puts the bad tokens at the same places in every run, which keeps the figures
    // comparable.
    std::mt19937_64 random(11);
    for (size_t start = 0; start < tokens.size(); start += 100) {
        for (size_t i = start; i < std::min(start + 100, tokens.size()); ++i)
            if (bad_kind == 2)
                tokens[i][48] ^= 1;
        // Kind 0 passes both tests and leaves the tokens as they are. Byte 48 is the first after
        // the 48-byte signature, so the signature still decodes and the token fails only later, in
        // the check against its ID.
        if (bad_kind == 1) {
            // The last hundred can be short: with 1024 tokens it starts at 1000 and has 24, so a
            // draw of 30 gives place 1030, which is past the end, and that hundred keeps no bad
            // token.
            size_t place = start + random() % 100;
            if (place < tokens.size())
                tokens[place][48] ^= 1;
        }
    }
    return tokens;
}

// One token per call, walking round the stream, so with bad = 1 the figure is an average over
// about one refusal in a hundred calls.
void BM_qmtoken_verify_token(benchmark::State &state) {
    const auto &s = tokens_128();
    auto tokens = stream(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const auto &t = tokens[i++ % tokens.size()];
        // The arrays have room for 80 bytes, but these tokens take 64: the 48-byte signature and a
        // 16-byte ID.
        benchmark::DoNotOptimize(qmtoken_verify_token(t.data(), 64, &s.record));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qmtoken_verify_token)->ArgName("bad")->Arg(0)->Arg(1)->Arg(2);

// Tokens per call, as bverify hands them over.
constexpr size_t BATCH_CALL_TOKENS = 256;

// The whole stream per iteration, in calls of BATCH_CALL_TOKENS tokens, one
// verifier for all of them as a bulk stream would hold; items are tokens.
void BM_qmtoken_verify_batch(benchmark::State &state) {
    const auto &s = tokens_128();
    auto tokens = stream(static_cast<int>(state.range(0)));
    // These point into tokens, which must therefore stay alive and unresized until the last call.
    std::vector<const uint8_t *> pointers;
    for (const auto &t : tokens)
        pointers.push_back(t.data());
    std::vector<qmtoken_result> results(tokens.size());
    // The verifier's size is known only at run time, so it lives in raw memory, which the deleter
    // frees on the early return too.
    std::unique_ptr<void, decltype(&free)> storage(malloc(qmtoken_verifier_sizeof()), free);
    auto *verifier = static_cast<qmtoken_verifier *>(storage.get());
    if (qmtoken_verifier_init(verifier, &s.record) != QMTOKEN_SUCCESS) {
        state.SkipWithError("the fixture's target was refused");
        return;
    }
    for (auto _ : state) {
        for (size_t done = 0; done < tokens.size(); done += BATCH_CALL_TOKENS) {
            // The 1024 tokens make four full calls; the minimum shortens the last one if the count
            // is ever not a multiple of 256. Pointers and results move by the same offset, so
            // result i belongs to token i.
            size_t n = std::min<size_t>(BATCH_CALL_TOKENS, tokens.size() - done);
            qmtoken_verify_batch(verifier, pointers.data() + done, n, results.data() + done);
        }
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tokens.size()));
}
BENCHMARK(BM_qmtoken_verify_batch)
    ->ArgName("bad")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

} // namespace
