// Inputs for bulk.sh, made in-process with the token scheme.
//
//   gen_bulk target <file> <id_bits> <ikm: 64 hex digits>
//       writes a 134-byte target file, as "qtu keygen" would with that IKM.
//   gen_bulk inputs <target file> <count> <prefix> [seed]
//       writes, for count Token IDs drawn from the seed:
//         <prefix>.requests      base64 Token Request Codes, one per line
//         <prefix>.signatures    the blinded signatures bsign must answer
//         <prefix>.valid         valid tokens
//         <prefix>.bad100        the same with one bad token in every 100
//         <prefix>.allbad        bad tokens only
//       and the same streams as raw bytes (<name>.bin) for the floor program.
//   A bad token is a valid encoding of a point of G1 that fails the pairing:
//   a token with a bit of its Token ID flipped, or (every other one in the
//   all-bad stream) the signature of the next token.
#include "base64.h"
#include "qmtoken.h"
#include "qmtoken_private.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: gen_bulk target <file> <id_bits> <ikm hex>\n"
                    "       gen_bulk inputs <target file> <count> <prefix> [seed]\n");
    return 2;
}

int write_target(const char *path, int id_bits, const char *ikm_hex) {
    if (strlen(ikm_hex) != 64 || !qmtoken_id_bits_in_range(id_bits))
        return usage();
    std::array<uint8_t, 32> ikm;
    for (size_t i = 0; i < 32; ++i) {
        char pair[3] = {ikm_hex[2 * i], ikm_hex[2 * i + 1], 0};
        ikm[i] = static_cast<uint8_t>(strtol(pair, nullptr, 16));
    }
    target_record record{};
    record.has_secret_key = 1;
    qmtoken_target_set_bits(&record, id_bits, 256);
    qmtoken_keygen(ikm.data(), record.secret_key, record.public_key);
    FILE *file = fopen(path, "wb");
    if (file == nullptr || fwrite(&record, sizeof record, 1, file) != 1 || fclose(file) != 0) {
        perror(path);
        return 1;
    }
    return 0;
}

struct output {
    FILE *text;
    FILE *binary;
};

bool open_output(output *out, const std::string &prefix, const char *name, bool with_binary) {
    std::string path = prefix + "." + name;
    out->text = fopen(path.c_str(), "w");
    out->binary = with_binary ? fopen((path + ".bin").c_str(), "wb") : nullptr;
    if (out->text == nullptr || (with_binary && out->binary == nullptr)) {
        perror(path.c_str());
        return false;
    }
    return true;
}

void put(output &out, const uint8_t *bytes, size_t length) {
    char text[128];
    base64_encode_oneshot(bytes, static_cast<int32_t>(length), text);
    fputs(text, out.text);
    fputc('\n', out.text);
    if (out.binary != nullptr)
        fwrite(bytes, 1, length, out.binary);
}

bool close_output(output &out) {
    bool ok = fclose(out.text) == 0;
    if (out.binary != nullptr)
        ok = fclose(out.binary) == 0 && ok;
    return ok;
}

int write_inputs(const char *target_path, long count, const std::string &prefix,
                 unsigned long seed) {
    target_record record;
    FILE *file = fopen(target_path, "rb");
    if (file == nullptr || fread(&record, sizeof record, 1, file) != 1) {
        perror(target_path);
        return 1;
    }
    fclose(file);
    if (!qmtoken_id_bits_in_range(qmtoken_target_id_bits(&record)) || record.has_secret_key != 1 ||
        count < 1) {
        fprintf(stderr, "gen_bulk: need a target with a secret key and a positive count\n");
        return 1;
    }
    size_t length = static_cast<size_t>(qmtoken_target_token_length(&record));
    size_t id_last = length - 1; // the last Token ID byte; its lowest bit is always kept

    std::mt19937_64 random(seed);
    std::vector<std::array<uint8_t, 80>> tokens(static_cast<size_t>(count));
    output requests, signatures;
    if (!open_output(&requests, prefix, "requests", true) ||
        !open_output(&signatures, prefix, "signatures", false))
        return 1;
    for (auto &token : tokens) {
        std::array<uint8_t, 32> id, factor;
        for (auto &b : id)
            b = static_cast<uint8_t>(random());
        for (auto &b : factor)
            b = static_cast<uint8_t>(random());
        std::array<uint8_t, 48> request, blinded;
        std::array<uint8_t, 64> state;
        qmtoken_gen_request(request.data(), state.data(), &record, id.data(), factor.data());
        if (qmtoken_sign_request(request.data(), blinded.data(), &record) != QMTOKEN_SUCCESS ||
            qmtoken_gen_token(state.data(), blinded.data(), token.data()) != QMTOKEN_SUCCESS) {
            fprintf(stderr, "gen_bulk: the exchange failed\n");
            return 1;
        }
        put(requests, request.data(), 48);
        put(signatures, blinded.data(), 48);
    }

    output valid, bad100, allbad;
    if (!open_output(&valid, prefix, "valid", true) ||
        !open_output(&bad100, prefix, "bad100", true) ||
        !open_output(&allbad, prefix, "allbad", true))
        return 1;
    size_t bad_place = random() % 100;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::array<uint8_t, 80> token = tokens[i];
        put(valid, token.data(), length);

        std::array<uint8_t, 80> flipped = token;
        flipped[id_last] ^= 0x01;
        if (i % 100 == 0)
            bad_place = i + random() % 100;
        put(bad100, i == bad_place ? flipped.data() : token.data(), length);

        std::array<uint8_t, 80> other = token;
        memcpy(other.data(), tokens[(i + 1) % tokens.size()].data(), 48);
        bool use_other = i % 2 == 1 && tokens.size() > 1;
        put(allbad, use_other ? other.data() : flipped.data(), length);
    }
    bool ok = close_output(requests) && close_output(signatures) && close_output(valid) &&
              close_output(bad100) && close_output(allbad);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "target") == 0)
        return write_target(argv[2], atoi(argv[3]), argv[4]);
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "inputs") == 0)
        return write_inputs(argv[2], atol(argv[3]), argv[4],
                            argc == 6 ? strtoul(argv[5], nullptr, 10) : 1);
    return usage();
}
