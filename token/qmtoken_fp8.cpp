// The choice between the vector kernels and blst, and the batches around
// them. Compiled for any x86-64: only qmtoken_fp8_ifma.cpp holds AVX-512.
#include "qmtoken_fp8.h"

#include <cpuid.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The operating system saves the AVX-512 state: XCR0's SSE, AVX, opmask,
// ZMM_Hi256 and Hi16_ZMM bits.
constexpr unsigned XCR0_AVX512 = 0xe6;

bool cpu_has_ifma() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE))
        return false;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & XCR0_AVX512) != XCR0_AVX512)
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & bit_AVX512F) && (b & bit_AVX512IFMA);
}

bool simd_enabled;
pthread_once_t simd_once = PTHREAD_ONCE_INIT;

void decide_simd() {
    const char *setting = getenv("QMTOKEN_SIMD");
    simd_enabled = cpu_has_ifma() && !(setting != nullptr && strcmp(setting, "off") == 0);
}

// The big-endian bytes of p, for the check that an encoded x lies below it.
constexpr uint8_t P_BYTES[48] = {
    0x1a, 0x01, 0x11, 0xea, 0x39, 0x7f, 0xe6, 0x9a, 0x4b, 0x1b, 0xa7, 0xb6, 0x43, 0x4b, 0xac, 0xd7,
    0x64, 0x77, 0x4b, 0x84, 0xf3, 0x85, 0x12, 0xbf, 0x67, 0x30, 0xd2, 0xa0, 0xf6, 0xb0, 0xf6, 0x24,
    0x1e, 0xab, 0xff, 0xfe, 0xb1, 0x53, 0xff, 0xff, 0xb9, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xaa, 0xab};

// x of a compressed point that blst would decode by its square root: the
// compression bit set, the infinity bit clear, 0 < x < p. Any other encoding
// is left to blst itself, and so is x = 0, which blst refuses after its root.
bool usual_x(blst_fp *x, const uint8_t in[48]) {
    if ((in[0] & 0xc0) != 0x80)
        return false;
    uint8_t bytes[48];
    memcpy(bytes, in, 48);
    bytes[0] &= 0x1f;
    if (memcmp(bytes, P_BYTES, 48) >= 0)
        return false;
    uint8_t any = 0;
    for (uint8_t byte : bytes)
        any |= byte;
    if (any == 0)
        return false;
    blst_fp_from_bendian(x, bytes);
    return true;
}

// blst's sign of y: y > (p - 1) / 2, that is 2 y > p.
bool y_is_large(const blst_fp &y) {
    uint64_t value[6], twice[6];
    blst_uint64_from_fp(value, &y);
    uint64_t carry = 0;
    for (size_t i = 0; i < 6; ++i) {
        twice[i] = value[i] << 1 | carry;
        carry = value[i] >> 63;
    }
    for (size_t i = 6; i-- > 0;) {
        uint64_t p_limb = 0;
        for (size_t k = 0; k < 8; ++k)
            p_limb = p_limb << 8 | P_BYTES[47 - 8 * i - 7 + k];
        if (twice[i] != p_limb)
            return twice[i] > p_limb;
    }
    return false; // 2 y = p cannot be, p is odd
}

// Eight compressed points: blst's results, the roots taken by the kernel.
void uncompress_eight(blst_p1_affine out[], BLST_ERROR results[], const uint8_t *const in[]) {
    blst_fp y_squared[QMTOKEN_FP8_LANES], y[QMTOKEN_FP8_LANES];
    bool usual[QMTOKEN_FP8_LANES], is_root[QMTOKEN_FP8_LANES];
    blst_fp four;
    const uint64_t four_value[6] = {4};
    blst_fp_from_uint64(&four, four_value);
    for (size_t lane = 0; lane < QMTOKEN_FP8_LANES; ++lane) {
        usual[lane] = usual_x(&out[lane].x, in[lane]);
        if (!usual[lane]) {
            results[lane] = blst_p1_uncompress(&out[lane], in[lane]);
            y_squared[lane] = four; // a lane like the others, its root unused
            continue;
        }
        blst_fp_sqr(&y_squared[lane], &out[lane].x);
        blst_fp_mul(&y_squared[lane], &y_squared[lane], &out[lane].x);
        blst_fp_add(&y_squared[lane], &y_squared[lane], &four);
    }
    qmtoken_fp8_sqrt(y, is_root, y_squared);
    for (size_t lane = 0; lane < QMTOKEN_FP8_LANES; ++lane) {
        if (!usual[lane])
            continue;
        if (!is_root[lane]) {
            results[lane] = BLST_POINT_NOT_ON_CURVE;
            continue;
        }
        const bool want_large = (in[lane][0] & 0x20) != 0;
        blst_fp_cneg(&out[lane].y, &y[lane], y_is_large(y[lane]) != want_large);
        results[lane] = BLST_SUCCESS;
    }
}

} // namespace

bool qmtoken_cpu_has_ifma() {
    return cpu_has_ifma();
}

bool qmtoken_simd_enabled() {
    pthread_once(&simd_once, decide_simd);
    return simd_enabled;
}

void qmtoken_sqrt_batch(blst_fp out[], bool is_root[], const blst_fp in[], size_t count) {
    size_t done = 0;
    if (qmtoken_simd_enabled())
        for (; count - done >= QMTOKEN_FP8_LANES; done += QMTOKEN_FP8_LANES)
            qmtoken_fp8_sqrt(out + done, is_root + done, in + done);
    for (; done < count; ++done)
        is_root[done] = blst_fp_sqrt(&out[done], &in[done]);
}

void qmtoken_p1_uncompress_batch(blst_p1_affine out[], BLST_ERROR results[],
                                 const uint8_t *const in[], size_t count) {
    size_t done = 0;
    if (qmtoken_simd_enabled())
        for (; count - done >= QMTOKEN_FP8_LANES; done += QMTOKEN_FP8_LANES)
            uncompress_eight(out + done, results + done, in + done);
    for (; done < count; ++done)
        results[done] = blst_p1_uncompress(&out[done], in[done]);
}

void qmtoken_in_g1_batch_simd(int results[], const blst_p1_affine points[], size_t count,
                              qmtoken_g1_check_work *work) {
    size_t done = 0;
    if (qmtoken_simd_enabled()) {
        const blst_fp *beta_squared = qmtoken_beta_squared();
        for (; count - done >= QMTOKEN_FP8_LANES; done += QMTOKEN_FP8_LANES) {
            qmtoken_fp8_in_g1(results + done, points + done, beta_squared);
            for (size_t i = done; i < done + QMTOKEN_FP8_LANES; ++i)
                if (results[i] < 0 || blst_p1_affine_is_inf(&points[i]))
                    results[i] = blst_p1_affine_in_g1(&points[i]);
        }
    }
    qmtoken_in_g1_batch(results + done, points + done, count - done, work);
}
