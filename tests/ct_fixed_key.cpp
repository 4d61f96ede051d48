// The signing of a chunk with the secret key marked undefined, to be run
// under valgrind's memcheck (as ctgrind and TIMECOP do): memcheck then
// reports every branch and every memory index that depends on the key. The
// load's verdict (whether the key is fit) and the finished signatures are
// public, and are marked defined once made; before that, the program checks
// that the key's undefinedness did reach the loaded key and every signature,
// so that a clean run means something.
#include "qmtoken_fixed_key.h"

#include <array>
#include <blst.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <valgrind/memcheck.h>
#include <vector>

namespace {

constexpr uint8_t TAG[] = {'M', 'Y', '-', 'D', 'S', 'T'};
constexpr size_t POINTS = QMTOKEN_FIXED_KEY_MIN + 8;

// Whether every byte of [p, p + size) holds at least one undefined bit.
bool all_bytes_undefined(const void *p, size_t size) {
    std::vector<uint8_t> vbits(size);
    if (VALGRIND_GET_VBITS(p, vbits.data(), size) != 1)
        return false;
    for (uint8_t v : vbits)
        if (v == 0)
            return false;
    return true;
}

bool check_key(const blst_scalar &key_value, const char *name,
               const std::vector<blst_p1_affine> &points,
               const std::vector<blst_p1_affine> &times_abs_z, qmtoken_fixed_key_work *work) {
    std::vector<std::array<uint8_t, 48>> want(points.size()), got(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        blst_p1 p, product;
        blst_p1_from_affine(&p, &points[i]);
        blst_sign_pk_in_g2(&product, &p, &key_value);
        blst_p1_compress(want[i].data(), &product);
    }
    blst_scalar secret = key_value;
    VALGRIND_MAKE_MEM_UNDEFINED(&secret, sizeof secret);
    qmtoken_fixed_key key;
    int fit = qmtoken_fixed_key_load(&key, &secret);
    const bool key_tainted = all_bytes_undefined(&key, sizeof key);
    VALGRIND_MAKE_MEM_DEFINED(&fit, sizeof fit);
    if (fit != 1 || !key_tainted) {
        fprintf(stderr, "%s: fit %d, loaded key undefined: %d\n", name, fit, key_tainted);
        return false;
    }
    qmtoken_fixed_key_sign(reinterpret_cast<uint8_t(*)[48]>(got.data()), points.data(),
                           times_abs_z.data(), points.size(), &key, work);
    const bool out_tainted = all_bytes_undefined(got.data(), got.size() * 48);
    VALGRIND_MAKE_MEM_DEFINED(got.data(), got.size() * 48);
    qmtoken_fixed_key_wipe(&key);
    if (!out_tainted || got != want) {
        fprintf(stderr, "%s: signatures undefined: %d, equal to blst's: %d\n", name, out_tainted,
                got == want);
        return false;
    }
    printf("%s: %zu points signed\n", name, points.size());
    return true;
}

} // namespace

int main() {
    if (!RUNNING_ON_VALGRIND) {
        fprintf(stderr, "ct_fixed_key: run under valgrind --tool=memcheck\n");
        return 2;
    }
    std::vector<blst_p1_affine> points(POINTS);
    for (size_t i = 0; i < POINTS; ++i) {
        const uint8_t message[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        blst_p1 p;
        blst_hash_to_g1(&p, message, sizeof message, TAG, sizeof TAG, nullptr, 0);
        blst_p1_to_affine(&points[i], &p);
    }
    // |z| P, which signing requests takes from the subgroup check.
    std::vector<blst_p1_affine> times_abs_z(POINTS);
    auto check = std::make_unique<qmtoken_g1_check_work>();
    qmtoken_times_abs_z(times_abs_z.data(), points.data(), POINTS, check.get());
    auto work = std::make_unique<qmtoken_fixed_key_work>();
    // A key of blst_keygen, one whose second half is negative (2), r - 1,
    // and z^2, whose halves are both 1 and whose parts of Q and sigma(Q)
    // are then both -1.
    blst_scalar keys[4];
    const uint8_t ikm[32] = {0x5a, 0x17, 0x42};
    blst_keygen(&keys[0], ikm, sizeof ikm, nullptr, 0);
    uint8_t bytes[32] = {};
    bytes[31] = 2;
    blst_scalar_from_bendian(&keys[1], bytes);
    const uint8_t r_minus_one[32] = {0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48,
                                     0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
                                     0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe,
                                     0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00};
    blst_scalar_from_bendian(&keys[2], r_minus_one);
    const uint8_t z_squared[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0xac, 0x45, 0xa4, 0x01, 0x00, 0x01,
                                   0xa4, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    blst_scalar_from_bendian(&keys[3], z_squared);
    const char *names[4] = {"keygen key", "key 2", "key r - 1", "key z^2"};
    bool all = true;
    for (size_t k = 0; k < 4; ++k)
        all = check_key(keys[k], names[k], points, times_abs_z, work.get()) && all;
    qmtoken_fixed_key_wipe_work(work.get());
    return all ? 0 : 1;
}
