// get_target on arbitrary file contents. A record is accepted exactly when
// the file has at least 134 bytes, both bit counts lie in 1..256 and, where
// byte 1 says it holds a secret key, that key lies in 1..r-1; then it is the
// first 134 bytes. verify on the accepted record may pass the known
// token only for the known key and a 16-byte Token ID.
#include "fuzz_support.h"

#include <algorithm>
#include <array>

namespace {

// The token of the 0x6b key for the Token ID 00 01 .. 0f at 128 ID bits.
constexpr const char *KNOWN_TOKEN =
    "ldPeKANntKdG6g4xcbnyR63Qvaz5j37aDA3G+ZyBmmGdO5pPClhw+sSK9DXlLHV8AAECAwQFBgcICQoLDA0ODw==";

// The group order r, big-endian.
constexpr std::array<uint8_t, 32> GROUP_ORDER = {
    0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
    0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

// 0 < key < r for a 32-byte big-endian key.
bool secret_key_in_range(const uint8_t *key) {
    bool nonzero = false;
    for (size_t i = 0; i < 32; ++i)
        nonzero = nonzero || key[i] != 0;
    return nonzero &&
           std::lexicographical_compare(key, key + 32, GROUP_ORDER.begin(), GROUP_ORDER.end());
}

std::string target_file;
std::array<uint8_t, 96> known_public_key;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_make_token_path();
    target_file = fuzz_token_dir() + "/targets/f.target";
    const target_record known = known_target();
    memcpy(known_public_key.data(), known.public_key, 96);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *file = fopen(target_file.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(fclose(file) == 0);

    bool usable = false;
    if (size >= sizeof(target_record)) {
        unsigned id_bits = data[2] | data[3] << 8;
        unsigned hash_bits = data[4] | data[5] << 8;
        usable = id_bits >= 1 && id_bits <= 256 && hash_bits >= 1 && hash_bits <= 256 &&
                 (data[1] != 1 || secret_key_in_range(data + 6));
    }

    target_record record;
    memset(&record, 0xee, sizeof record);
    fuzz_streams saved = fuzz_silence();
    int kind = get_target("f", &record);
    int info = targinfo("f");
    int verified = verify_single("f", KNOWN_TOKEN);
    fuzz_restore(saved);

    if (!usable) {
        FUZZ_CHECK(kind == 0);
        FUZZ_CHECK(info == 1);
        FUZZ_CHECK(verified == -1);
        return 0;
    }
    FUZZ_CHECK(kind == data[1] + 1);
    FUZZ_CHECK(memcmp(&record, data, sizeof record) == 0);
    const int id_bits = qmtoken_target_id_bits(&record);
    const int hash_bits = qmtoken_target_hash_bits(&record);
    FUZZ_CHECK(id_bits >= 1 && id_bits <= 256);
    FUZZ_CHECK(hash_bits >= 1 && hash_bits <= 256);
    FUZZ_CHECK(info == 0);
    FUZZ_CHECK(verified >= 0 && verified <= 2);
    if (verified == 0) {
        FUZZ_CHECK(memcmp(record.public_key, known_public_key.data(), 96) == 0);
        FUZZ_CHECK(id_bits >= 121 && id_bits <= 128);
    }
    return 0;
}
