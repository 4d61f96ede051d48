// The hash follows RFC 9380 for BLS12-381 G1 (expand_message_xmd, the
// simplified SWU map, the 11-isogeny of its appendix E.2), arranged as blst
// arranges it so that every value can be checked against blst. The Miller
// loop repeats blst's miller_loop_lines step for step.
#include "qmtoken_curve.h"

#include "qmtoken_fp8.h"
#include "qmtoken_private.h"

#include <algorithm>
#include <bit>
#include <blst_aux.h>
#include <cstdlib>
#include <pthread.h>
#include <string.h>

namespace {

// E': y^2 = x^3 + A' x + B', isogenous to E: y^2 = x^3 + 4.
constexpr const char *A_PRIME = "0x144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98"
                                "936f8da0e0f97f5cf428082d584c1d";
constexpr const char *B_PRIME = "0x12e2908d11688030018b12e8753eee3b2016c1f0f24f4070a0b9c14fcef35ef5"
                                "5a23215a316ceaa5d1cc48e98e172be0";

// blst's beta (e1.c), the cube root of unity of its endomorphism sigma(x, y) = (beta x, y).
constexpr const char *BETA = "0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b"
                             "409427eb4f49fffd8bfd00000000aaac";

// The 11-isogeny E' -> E: x = x_num(x') / x_den(x'), y = y' y_num(x') / y_den(x'),
// coefficients from the constant term up; both denominators are monic, their
// leading 1 is left out.
// clang-format off
constexpr const char *X_NUMERATOR[12] = {
    "0x11a05f2b1e833340b809101dd99815856b303e88a2d7005ff2627b56cdb4e2c85610c2d5f2e62d6eaeac1662734649b7",
    "0x17294ed3e943ab2f0588bab22147a81c7c17e75b2f6a8417f565e33c70d1e86b4838f2a6f318c356e834eef1b3cb83bb",
    "0xd54005db97678ec1d1048c5d10a9a1bce032473295983e56878e501ec68e25c958c3e3d2a09729fe0179f9dac9edcb0",
    "0x1778e7166fcc6db74e0609d307e55412d7f5e4656a8dbf25f1b33289f1b330835336e25ce3107193c5b388641d9b6861",
    "0xe99726a3199f4436642b4b3e4118e5499db995a1257fb3f086eeb65982fac18985a286f301e77c451154ce9ac8895d9",
    "0x1630c3250d7313ff01d1201bf7a74ab5db3cb17dd952799b9ed3ab9097e68f90a0870d2dcae73d19cd13c1c66f652983",
    "0xd6ed6553fe44d296a3726c38ae652bfb11586264f0f8ce19008e218f9c86b2a8da25128c1052ecaddd7f225a139ed84",
    "0x17b81e7701abdbe2e8743884d1117e53356de5ab275b4db1a682c62ef0f2753339b7c8f8c8f475af9ccb5618e3f0c88e",
    "0x80d3cf1f9a78fc47b90b33563be990dc43b756ce79f5574a2c596c928c5d1de4fa295f296b74e956d71986a8497e317",
    "0x169b1f8e1bcfa7c42e0c37515d138f22dd2ecb803a0c5c99676314baf4bb1b7fa3190b2edc0327797f241067be390c9e",
    "0x10321da079ce07e272d8ec09d2565b0dfa7dccdde6787f96d50af36003b14866f69b771f8c285decca67df3f1605fb7b",
    "0x6e08c248e260e70bd1e962381edee3d31d79d7e22c837bc23c0bf1bc24c6b68c24b1b80b64d391fa9c8ba2e8ba2d229",
};
constexpr const char *X_DENOMINATOR[10] = {
    "0x8ca8d548cff19ae18b2e62f4bd3fa6f01d5ef4ba35b48ba9c9588617fc8ac62b558d681be343df8993cf9fa40d21b1c",
    "0x12561a5deb559c4348b4711298e536367041e8ca0cf0800c0126c2588c48bf5713daa8846cb026e9e5c8276ec82b3bff",
    "0xb2962fe57a3225e8137e629bff2991f6f89416f5a718cd1fca64e00b11aceacd6a3d0967c94fedcfcc239ba5cb83e19",
    "0x3425581a58ae2fec83aafef7c40eb545b08243f16b1655154cca8abc28d6fd04976d5243eecf5c4130de8938dc62cd8",
    "0x13a8e162022914a80a6f1d5f43e7a07dffdfc759a12062bb8d6b44e833b306da9bd29ba81f35781d539d395b3532a21e",
    "0xe7355f8e4e667b955390f7f0506c6e9395735e9ce9cad4d0a43bcef24b8982f7400d24bc4228f11c02df9a29f6304a5",
    "0x772caacf16936190f3e0c63e0596721570f5799af53a1894e2e073062aede9cea73b3538f0de06cec2574496ee84a3a",
    "0x14a7ac2a9d64a8b230b3f5b074cf01996e7f63c21bca68a81996e1cdf9822c580fa5b9489d11e2d311f7d99bbdcc5a5e",
    "0xa10ecf6ada54f825e920b3dafc7a3cce07f8d1d7161366b74100da67f39883503826692abba43704776ec3a79a1d641",
    "0x95fc13ab9e92ad4476d6e3eb3a56680f682b4ee96f7d03776df533978f31c1593174e4b4b7865002d6384d168ecdd0a",
};
constexpr const char *Y_NUMERATOR[16] = {
    "0x90d97c81ba24ee0259d1f094980dcfa11ad138e48a869522b52af6c956543d3cd0c7aee9b3ba3c2be9845719707bb33",
    "0x134996a104ee5811d51036d776fb46831223e96c254f383d0f906343eb67ad34d6c56711962fa8bfe097e75a2e41c696",
    "0xcc786baa966e66f4a384c86a3b49942552e2d658a31ce2c344be4b91400da7d26d521628b00523b8dfe240c72de1f6",
    "0x1f86376e8981c217898751ad8746757d42aa7b90eeb791c09e4a3ec03251cf9de405aba9ec61deca6355c77b0e5f4cb",
    "0x8cc03fdefe0ff135caf4fe2a21529c4195536fbe3ce50b879833fd221351adc2ee7f8dc099040a841b6daecf2e8fedb",
    "0x16603fca40634b6a2211e11db8f0a6a074a7d0d4afadb7bd76505c3d3ad5544e203f6326c95a807299b23ab13633a5f0",
    "0x4ab0b9bcfac1bbcb2c977d027796b3ce75bb8ca2be184cb5231413c4d634f3747a87ac2460f415ec961f8855fe9d6f2",
    "0x987c8d5333ab86fde9926bd2ca6c674170a05bfe3bdd81ffd038da6c26c842642f64550fedfe935a15e4ca31870fb29",
    "0x9fc4018bd96684be88c9e221e4da1bb8f3abd16679dc26c1e8b6e6a1f20cabe69d65201c78607a360370e577bdba587",
    "0xe1bba7a1186bdb5223abde7ada14a23c42a0ca7915af6fe06985e7ed1e4d43b9b3f7055dd4eba6f2bafaaebca731c30",
    "0x19713e47937cd1be0dfd0b8f1d43fb93cd2fcbcb6caf493fd1183e416389e61031bf3a5cce3fbafce813711ad011c132",
    "0x18b46a908f36f6deb918c143fed2edcc523559b8aaf0c2462e6bfe7f911f643249d9cdf41b44d606ce07c8a4d0074d8e",
    "0xb182cac101b9399d155096004f53f447aa7b12a3426b08ec02710e807b4633f06c851c1919211f20d4c04f00b971ef8",
    "0x245a394ad1eca9b72fc00ae7be315dc757b3b080d4c158013e6632d3c40659cc6cf90ad1c232a6442d9d3f5db980133",
    "0x5c129645e44cf1102a159f748c4a3fc5e673d81d7e86568d9ab0f5d396a7ce46ba1049b6579afb7866b1e715475224b",
    "0x15e6be4e990f03ce4ea50b3b42df2eb5cb181d8f84965a3957add4fa95af01b2b665027efec01c7704b456be69c8b604",
};
constexpr const char *Y_DENOMINATOR[15] = {
    "0x16112c4c3a9c98b252181140fad0eae9601a6de578980be6eec3232b5be72e7a07f3688ef60c206d01479253b03663c1",
    "0x1962d75c2381201e1a0cbd6c43c348b885c84ff731c4d59ca4a10356f453e01f78a4260763529e3532f6102c2e49a03d",
    "0x58df3306640da276faaae7d6e8eb15778c4855551ae7f310c35a5dd279cd2eca6757cd636f96f891e2538b53dbf67f2",
    "0x16b7d288798e5395f20d23bf89edb4d1d115c5dbddbcd30e123da489e726af41727364f2c28297ada8d26d98445f5416",
    "0xbe0e079545f43e4b00cc912f8228ddcc6d19c9f0f69bbb0542eda0fc9dec916a20b15dc0fd2ededda39142311a5001d",
    "0x8d9e5297186db2d9fb266eaac783182b70152c65550d881c5ecd87b6f0f5a6449f38db9dfa9cce202c6477faaf9b7ac",
    "0x166007c08a99db2fc3ba8734ace9824b5eecfdfa8d0cf8ef5dd365bc400a0051d5fa9c01a58b1fb93d1a1399126a775c",
    "0x16a3ef08be3ea7ea03bcddfabba6ff6ee5a4375efa1f4fd7feb34fd206357132b920f5b00801dee460ee415a15812ed9",
    "0x1866c8ed336c61231a1be54fd1d74cc4f9fb0ce4c6af5920abc5750c4bf39b4852cfe2f7bb9248836b233d9d55535d4a",
    "0x167a55cda70a6e1cea820597d94a84903216f763e13d87bb5308592e7ea7d4fbc7385ea3d529b35e346ef48bb8913f55",
    "0x4d2f259eea405bd48f010a01ad2911d9c6dd039bb61a6290e591b36e636a5c871a5c29f4f83060400f8b49cba8f6aa8",
    "0xaccbb67481d033ff5852c1e48c50c477f94ff8aefce42d28c0f9a88cea7913516f968986f7ebbea9684b529e2561092",
    "0xad6b9514c767fe3c3613144b45f1496543346d98adf02267d5ceef9a00d9b8693000763e3b90ac11e99b138573345cc",
    "0x2660400eb2e4f3b628bdd0d53cd76f2bf565b94e72927c1cb748df27942480e420517bd8714cc80d1fadc1326ed06f7",
    "0xe0fa1d816ddc03e6b24255e0d7819c171c40f65e273b853324efcd6356caa205ca2f570f13497804415473a1d634b8f",
};
// clang-format on

struct curve_constants {
    blst_fp one;
    blst_fp a, b;    // of E'
    blst_fp z;       // the map's Z = 11
    blst_fp minus_a; // -A'
    blst_fp z_a;     // Z A', the x denominator when Z^2 u^4 + Z u^2 = 0
    blst_fp c2;      // sqrt(-Z^3); either root will do, y's sign is set later
    blst_fp two_256; // 2^256, to reduce 64 uniform bytes
    blst_fp beta;    // blst's cube root of unity: sigma(x, y) = (beta x, y)
    blst_fp beta_2;  // beta^2: sigma^2(x, y) = (beta^2 x, y)
    blst_fp x_numerator[12], x_denominator[10], y_numerator[16], y_denominator[15];
};

void from_hex(blst_fp *out, const char *hex) {
    blst_fp_from_hexascii(out, reinterpret_cast<const byte *>(hex));
}

void from_hex_table(blst_fp *out, const char *const hex[], size_t count) {
    for (size_t i = 0; i < count; ++i)
        from_hex(&out[i], hex[i]);
}

curve_constants make_constants() {
    curve_constants k;
    const uint64_t one[6] = {1}, eleven[6] = {11};
    blst_fp_from_uint64(&k.one, one);
    blst_fp_from_uint64(&k.z, eleven);
    from_hex(&k.a, A_PRIME);
    from_hex(&k.b, B_PRIME);
    blst_fp_cneg(&k.minus_a, &k.a, true);
    blst_fp_mul(&k.z_a, &k.z, &k.a);
    blst_fp minus_z3;
    blst_fp_sqr(&minus_z3, &k.z);
    blst_fp_mul(&minus_z3, &minus_z3, &k.z);
    blst_fp_cneg(&minus_z3, &minus_z3, true);
    blst_fp_sqrt(&k.c2, &minus_z3); // a square, as Z is not and -1 is not
    uint8_t two_256[48] = {};
    two_256[48 - 33] = 1;
    blst_fp_from_bendian(&k.two_256, two_256);
    from_hex(&k.beta, BETA);
    blst_fp_sqr(&k.beta_2, &k.beta);
    from_hex_table(k.x_numerator, X_NUMERATOR, 12);
    from_hex_table(k.x_denominator, X_DENOMINATOR, 10);
    from_hex_table(k.y_numerator, Y_NUMERATOR, 16);
    from_hex_table(k.y_denominator, Y_DENOMINATOR, 15);
    return k;
}

// Made once, by whichever thread comes first. pthread_once rather than a
// function-local static: the installed library then needs no C++ runtime for
// the static's guard.
curve_constants constants_made;
pthread_once_t constants_once = PTHREAD_ONCE_INIT;

void make_constants_once() {
    constants_made = make_constants();
}

const curve_constants &constants() {
    pthread_once(&constants_once, make_constants_once);
    return constants_made;
}

bool fp_is_zero(const blst_fp &a) {
    limb_t bits = 0;
    for (limb_t limb : a.l)
        bits |= limb;
    return bits == 0;
}

bool fp_is_equal(const blst_fp &a, const blst_fp &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// The length of the chunk that starts at done: the rest of count, at most
// limit.
size_t chunk_at(size_t count, size_t done, size_t limit) {
    return count - done < limit ? count - done : limit;
}

// Walks the chain of |z| (QMTOKEN_ABS_Z_DOUBLINGS) from its top bit down:
// doubling() for each doubling, addition() for each addition of the base.
template <typename Doubling, typename Addition>
void walk_abs_z(Doubling &&doubling, Addition &&addition) {
    doubling();
    for (size_t doublings : QMTOKEN_ABS_Z_DOUBLINGS) {
        addition();
        for (size_t j = 0; j < doublings; ++j)
            doubling();
    }
}

// RFC 9380's sgn0: the parity of the value, not of its Montgomery form.
bool sgn0(const blst_fp &a) {
    uint64_t limbs[6];
    blst_uint64_from_fp(limbs, &a);
    return limbs[0] & 1;
}

// One field element from 64 uniform big-endian bytes: hi 2^256 + lo mod p.
void field_element(blst_fp *out, const uint8_t bytes[64], const curve_constants &k) {
    uint8_t half[48] = {};
    blst_fp hi, lo;
    memcpy(half + 16, bytes, 32);
    blst_fp_from_bendian(&hi, half);
    memcpy(half + 16, bytes + 32, 32);
    blst_fp_from_bendian(&lo, half);
    blst_fp_mul(out, &hi, &k.two_256);
    blst_fp_add(out, out, &lo);
}

// A point of E' as x = xn / xd, y = yn / xd^3, the sign of y not yet chosen:
// it takes the affine y, so the inversion of xd waits until it can be shared.
struct swu_fraction {
    blst_fp xn, xd, yn;
};

// What swu_fraction_of keeps across its square root.
struct swu_root_pending {
    blst_fp u, uu, x2n;
    blst_fp s; // the value whose root is taken
};

// The work of swu_fraction_of up to its square root: f->xn = x1n and f->xd.
void swu_fraction_start(swu_fraction *f, swu_root_pending *pending, const blst_fp &u,
                        const curve_constants &k) {
    blst_fp &uu = pending->uu, &x2n = pending->x2n;
    blst_fp zuu, tv2, x1n, xd2, gxd, gx1, t;
    blst_fp_sqr(&uu, &u);
    blst_fp_mul(&zuu, &k.z, &uu);
    blst_fp_sqr(&tv2, &zuu);
    blst_fp_add(&tv2, &tv2, &zuu); // Z^2 u^4 + Z u^2
    blst_fp_add(&x1n, &tv2, &k.one);
    blst_fp_mul(&x1n, &x1n, &k.b);
    blst_fp_mul(&x2n, &zuu, &x1n); // x2 = Z u^2 x1
    blst_fp_mul(&f->xd, &k.minus_a, &tv2);
    if (fp_is_zero(f->xd)) // u = 0 or Z u^2 = -1: x1 = B' / (Z A')
        f->xd = k.z_a;

    // gx1 = x1n^3 + A' x1n xd^2 + B' xd^3, so that g(x1) = gx1 / xd^3.
    blst_fp_sqr(&xd2, &f->xd);
    blst_fp_mul(&gxd, &xd2, &f->xd);
    blst_fp_mul(&t, &k.a, &xd2);
    blst_fp_sqr(&gx1, &x1n);
    blst_fp_add(&gx1, &gx1, &t);
    blst_fp_mul(&gx1, &gx1, &x1n);
    blst_fp_mul(&t, &k.b, &gxd);
    blst_fp_add(&gx1, &gx1, &t);

    // y xd^3 = sqrt(s) for s = gx1 xd^3 when g(x1) is a square. Otherwise
    // blst_fp_sqrt still leaves s^((p+1)/4), whose square is -s, and
    // g(x2) = Z^3 u^6 g(x1) gives y xd^3 = c2 u^3 s^((p+1)/4).
    blst_fp_mul(&pending->s, &gx1, &gxd);
    pending->u = u;
    f->xn = x1n;
}

// The rest, given blst_fp_sqrt's root of pending's s and its result.
void swu_fraction_finish(swu_fraction *f, const swu_root_pending &pending, const blst_fp &root,
                         bool is_root, const curve_constants &k) {
    f->yn = root;
    if (is_root)
        return;
    f->xn = pending.x2n;
    blst_fp_mul(&f->yn, &f->yn, &k.c2);
    blst_fp_mul(&f->yn, &f->yn, &pending.uu);
    blst_fp_mul(&f->yn, &f->yn, &pending.u);
}

void swu_fraction_of(swu_fraction *f, const blst_fp &u, const curve_constants &k) {
    swu_root_pending pending;
    swu_fraction_start(f, &pending, u, k);
    blst_fp root;
    const bool is_root = blst_fp_sqrt(&root, &pending.s);
    swu_fraction_finish(f, pending, root, is_root, k);
}

struct isogenous_point {
    blst_fp x, y;
};

// The affine point of f, given 1 / xd, with y's sign that of u.
void point_of(isogenous_point *p, const swu_fraction &f, const blst_fp &inverse_xd,
              const blst_fp &u) {
    blst_fp t;
    blst_fp_mul(&p->x, &f.xn, &inverse_xd);
    blst_fp_sqr(&t, &inverse_xd);
    blst_fp_mul(&t, &t, &inverse_xd);
    blst_fp_mul(&p->y, &f.yn, &t);
    blst_fp_cneg(&p->y, &p->y, sgn0(p->y) != sgn0(u));
}

// sum of c[i] x^i, plus x^count when monic.
void polynomial(blst_fp *out, const blst_fp c[], size_t count, const blst_fp &x, bool monic) {
    size_t i = count - 1;
    blst_fp acc = c[i];
    if (monic)
        blst_fp_add(&acc, &acc, &x);
    while (i > 0) {
        blst_fp_mul(&acc, &acc, &x);
        blst_fp_add(&acc, &acc, &c[--i]);
    }
    *out = acc;
}

void set_infinity(blst_p1 *out) {
    memset(out, 0, sizeof *out);
}

// The 11-isogeny, to Jacobian coordinates without an inversion:
// Z = xd yd, X = xn yd Z, Y = y' yn xd Z^2. A point of its kernel gets Z = 0,
// the point at infinity.
void isogeny_to_e(blst_p1 *out, const isogenous_point &p, const curve_constants &k) {
    blst_fp xn, xd, yn, yd;
    polynomial(&xn, k.x_numerator, 12, p.x, false);
    polynomial(&xd, k.x_denominator, 10, p.x, true);
    polynomial(&yn, k.y_numerator, 16, p.x, false);
    polynomial(&yd, k.y_denominator, 15, p.x, true);
    blst_fp_mul(&out->z, &xd, &yd);
    blst_fp_mul(&out->x, &xn, &yd);
    blst_fp_mul(&out->x, &out->x, &out->z);
    blst_fp_sqr(&out->y, &out->z);
    blst_fp_mul(&out->y, &out->y, &xd);
    blst_fp_mul(&out->y, &out->y, &yn);
    blst_fp_mul(&out->y, &out->y, &p.y);
}

void map_one(blst_p1 *out, const blst_fp &u, const curve_constants &k) {
    swu_fraction f;
    swu_fraction_of(&f, u, k);
    blst_fp inverse_xd;
    blst_fp_inverse(&inverse_xd, &f.xd);
    isogenous_point p;
    point_of(&p, f, inverse_xd, u);
    isogeny_to_e(out, p, k);
}

// The sum is taken on E', where it costs no second inversion: with
// q = xd0 xd1 and d = (x1 - x0) q, the inverse of q d yields 1 / xd0,
// 1 / xd1 and 1 / (x1 - x0). One isogeny then maps the sum. The work is cut
// in two around that inversion, so that a batch can share it.
struct pair_fractions {
    swu_fraction f0, f1;
    blst_fp u0, u1;
    blst_fp q, d;
    bool same_x; // d = 0: the same point, or opposite ones
};

// The value to invert: q d, or q alone when the two x are the same.
// pair_fractions_of's value to invert, once both fractions are set.
void pair_denominator(pair_fractions *pf, blst_fp *denominator) {
    blst_fp t;
    blst_fp_mul(&pf->q, &pf->f0.xd, &pf->f1.xd);
    blst_fp_mul(&pf->d, &pf->f1.xn, &pf->f0.xd);
    blst_fp_mul(&t, &pf->f0.xn, &pf->f1.xd);
    blst_fp_sub(&pf->d, &pf->d, &t);
    pf->same_x = fp_is_zero(pf->d);
    if (pf->same_x)
        *denominator = pf->q;
    else
        blst_fp_mul(denominator, &pf->q, &pf->d);
}

void pair_fractions_of(pair_fractions *pf, blst_fp *denominator, const blst_fp &u0,
                       const blst_fp &u1, const curve_constants &k) {
    pf->u0 = u0;
    pf->u1 = u1;
    swu_fraction_of(&pf->f0, u0, k);
    swu_fraction_of(&pf->f1, u1, k);
    pair_denominator(pf, denominator);
}

// The sum mapped to E, given the inverse of pair_fractions_of's denominator.
void pair_sum(blst_p1 *out, const pair_fractions &pf, const blst_fp &inverse,
              const curve_constants &k) {
    blst_fp t, inverse_q, inverse_xd0, inverse_xd1, lambda;
    isogenous_point p0, p1, sum;
    if (!pf.same_x) {
        blst_fp_mul(&inverse_q, &inverse, &pf.d);
        blst_fp_mul(&inverse_xd0, &inverse_q, &pf.f1.xd);
        blst_fp_mul(&inverse_xd1, &inverse_q, &pf.f0.xd);
        point_of(&p0, pf.f0, inverse_xd0, pf.u0);
        point_of(&p1, pf.f1, inverse_xd1, pf.u1);
        blst_fp_mul(&t, &inverse, &pf.q);
        blst_fp_mul(&t, &t, &pf.q); // 1 / (x1 - x0)
        blst_fp_sub(&lambda, &p1.y, &p0.y);
        blst_fp_mul(&lambda, &lambda, &t);
    } else {
        blst_fp_mul(&inverse_xd0, &inverse, &pf.f1.xd);
        blst_fp_mul(&inverse_xd1, &inverse, &pf.f0.xd);
        point_of(&p0, pf.f0, inverse_xd0, pf.u0);
        point_of(&p1, pf.f1, inverse_xd1, pf.u1);
        if (!fp_is_equal(p0.y, p1.y) || fp_is_zero(p0.y)) {
            set_infinity(out);
            return;
        }
        blst_fp_sqr(&t, &p0.x); // lambda = (3 x^2 + A') / (2 y)
        blst_fp_mul_by_3(&t, &t);
        blst_fp_add(&t, &t, &k.a);
        blst_fp_add(&lambda, &p0.y, &p0.y);
        blst_fp_inverse(&lambda, &lambda);
        blst_fp_mul(&lambda, &lambda, &t);
    }
    blst_fp_sqr(&sum.x, &lambda);
    blst_fp_sub(&sum.x, &sum.x, &p0.x);
    blst_fp_sub(&sum.x, &sum.x, &p1.x);
    blst_fp_sub(&t, &p0.x, &sum.x);
    blst_fp_mul(&sum.y, &t, &lambda);
    blst_fp_sub(&sum.y, &sum.y, &p0.y);
    isogeny_to_e(out, sum, k);
}

void map_two(blst_p1 *out, const blst_fp &u0, const blst_fp &u1, const curve_constants &k) {
    pair_fractions pf;
    blst_fp denominator, inverse;
    pair_fractions_of(&pf, &denominator, u0, u1, k);
    blst_fp_inverse(&inverse, &denominator);
    pair_sum(out, pf, inverse, k);
}

// map_two for up to QMTOKEN_HASH_CHUNK pairs, with one inversion for the
// sums and one for the affine conversion.
void map_pairs(blst_p1_affine out[], const blst_fp u0[], const blst_fp u1[], size_t count,
               const curve_constants &k) {
    pair_fractions fractions[QMTOKEN_HASH_CHUNK];
    blst_fp denominators[QMTOKEN_HASH_CHUNK], inverses[QMTOKEN_HASH_CHUNK];
    // The square roots of both maps, all taken at once between the halves.
    swu_root_pending pending[2 * QMTOKEN_HASH_CHUNK];
    blst_fp squares[2 * QMTOKEN_HASH_CHUNK], roots[2 * QMTOKEN_HASH_CHUNK];
    bool is_root[2 * QMTOKEN_HASH_CHUNK];
    for (size_t i = 0; i < count; ++i) {
        fractions[i].u0 = u0[i];
        fractions[i].u1 = u1[i];
        swu_fraction_start(&fractions[i].f0, &pending[2 * i], u0[i], k);
        swu_fraction_start(&fractions[i].f1, &pending[2 * i + 1], u1[i], k);
        squares[2 * i] = pending[2 * i].s;
        squares[2 * i + 1] = pending[2 * i + 1].s;
    }
    qmtoken_sqrt_batch(roots, is_root, squares, 2 * count);
    for (size_t i = 0; i < count; ++i) {
        swu_fraction_finish(&fractions[i].f0, pending[2 * i], roots[2 * i], is_root[2 * i], k);
        swu_fraction_finish(&fractions[i].f1, pending[2 * i + 1], roots[2 * i + 1],
                            is_root[2 * i + 1], k);
        pair_denominator(&fractions[i], &denominators[i]);
    }
    qmtoken_fp_invert_all(inverses, denominators, count);
    blst_p1 points[QMTOKEN_HASH_CHUNK];
    for (size_t i = 0; i < count; ++i)
        pair_sum(&points[i], fractions[i], inverses[i], k);
    qmtoken_p1s_to_affine(out, points, count);
}

// u0 and u1 of augmentation || message, as blst_hash_to_g1 draws them.
void hash_to_field(blst_fp *u0, blst_fp *u1, const uint8_t *message, size_t message_length,
                   const uint8_t *augmentation, size_t augmentation_length,
                   const curve_constants &k) {
    // blst_expand_message_xmd takes one string: augmentation || message.
    uint8_t input[QMTOKEN_CURVE_INPUT_MAX];
    if (augmentation_length > 0)
        memcpy(input, augmentation, augmentation_length);
    if (message_length > 0)
        memcpy(input + augmentation_length, message, message_length);
    uint8_t uniform[128];
    blst_expand_message_xmd(uniform, sizeof uniform, input, augmentation_length + message_length,
                            QMTOKEN_TAG, QMTOKEN_TAG_LENGTH);
    field_element(u0, uniform, k);
    field_element(u1, uniform + 64, k);
}

bool input_fits(size_t message_length, size_t augmentation_length) {
    return augmentation_length <= QMTOKEN_CURVE_INPUT_MAX &&
           message_length <= QMTOKEN_CURVE_INPUT_MAX - augmentation_length;
}

// A line of the precomputed table at the point P, as blst's post_line_by_Px2,
// with px2 = (-2 P.x, 2 P.y).
void line_at(blst_fp6 *out, const blst_fp6 &line, const blst_p1_affine &px2) {
    out->fp2[0] = line.fp2[0];
    blst_fp_mul(&out->fp2[1].fp[0], &line.fp2[1].fp[0], &px2.x);
    blst_fp_mul(&out->fp2[1].fp[1], &line.fp2[1].fp[1], &px2.x);
    blst_fp_mul(&out->fp2[2].fp[0], &line.fp2[2].fp[0], &px2.y);
    blst_fp_mul(&out->fp2[2].fp[1], &line.fp2[2].fp[1], &px2.y);
}

void multiply_lines(blst_fp12 *f, const blst_fp6 *const lines[], const blst_p1_affine px2[],
                    size_t first, size_t pairs, size_t step) {
    for (size_t i = first; i < pairs; ++i) {
        blst_fp6 line;
        line_at(&line, lines[i][step], px2[i]);
        blst_fp12_mul_by_xy00z0(f, f, &line);
    }
}

// The subgroup check of blst (Scott's: P lies in G1 exactly when
// sigma^2(P) = -z^2 P), for many points at once in affine coordinates: each
// doubling or addition takes one inversion, shared by all points by
// Montgomery's trick, and is then cheaper than blst's Jacobian formulas. A
// point whose chain meets a case the affine formulas leave out (an addition
// of equal or opposite points, a doubling of a point with y = 0) is marked
// and checked by blst instead; points of G1 never meet one.
// acc[i] = 2 acc[i], or acc[i] + add[i] when add is given, for the points
// not yet marked.
void affine_step(blst_p1_affine acc[], const blst_p1_affine *add, size_t count,
                 qmtoken_g1_check_work *w) {
    const blst_fp &one = constants().one;
    for (size_t i = 0; i < count; ++i) {
        blst_fp *numerator = &w->numerators[i], *denominator = &w->denominators[i];
        if (!w->exceptional[i]) {
            if (add == nullptr)
                qmtoken_affine_doubling_fraction(numerator, denominator, &acc[i]);
            else
                qmtoken_affine_addition_fraction(numerator, denominator, &acc[i], &add[i].x,
                                                 &add[i].y);
            w->exceptional[i] = fp_is_zero(*denominator);
        }
        if (w->exceptional[i])
            *denominator = one;
    }
    qmtoken_fp_invert_all(w->inverses, w->denominators, count);
    qmtoken_affine_temporaries temporaries;
    for (size_t i = 0; i < count; ++i) {
        if (w->exceptional[i])
            continue;
        qmtoken_affine_finish(&acc[i], &acc[i], add == nullptr ? &acc[i].x : &add[i].x,
                              &w->numerators[i], &w->inverses[i], &temporaries);
    }
}

// out[i] = |z| in[i], bit by bit as blst multiplies.
void affine_times_abs_z(blst_p1_affine out[], const blst_p1_affine in[], size_t count,
                        qmtoken_g1_check_work *w) {
    memcpy(out, in, count * sizeof out[0]);
    walk_abs_z([&] { affine_step(out, nullptr, count, w); },
               [&] { affine_step(out, in, count, w); });
}

void in_g1_chunk(int results[], const blst_p1_affine points[], size_t count,
                 qmtoken_g1_check_work *w) {
    const curve_constants &k = constants();
    for (size_t i = 0; i < count; ++i)
        w->exceptional[i] = blst_p1_affine_is_inf(&points[i]);
    affine_times_abs_z(w->first, points, count, w);
    affine_times_abs_z(w->second, w->first, count, w); // z^2 P
    for (size_t i = 0; i < count; ++i) {
        if (w->exceptional[i]) {
            results[i] = blst_p1_affine_in_g1(&points[i]);
            continue;
        }
        // -z^2 P = (x2, -y2) against sigma^2(P) = (beta^2 x, y); neither is infinity.
        blst_fp x, minus_y;
        blst_fp_mul(&x, &k.beta_2, &points[i].x);
        blst_fp_cneg(&minus_y, &points[i].y, true);
        results[i] = fp_is_equal(x, w->second[i].x) && fp_is_equal(minus_y, w->second[i].y);
    }
}

} // namespace

void qmtoken_fp_invert_all(blst_fp out[], const blst_fp in[], size_t count) {
    out[0] = in[0];
    for (size_t i = 1; i < count; ++i)
        blst_fp_mul(&out[i], &out[i - 1], &in[i]);
    blst_fp inverse;
    blst_fp_inverse(&inverse, &out[count - 1]);
    for (size_t i = count - 1; i > 0; --i) {
        blst_fp_mul(&out[i], &inverse, &out[i - 1]);
        blst_fp_mul(&inverse, &inverse, &in[i]);
    }
    out[0] = inverse;
    explicit_bzero(&inverse, sizeof inverse);
}

int qmtoken_hash_to_curve_uncleared(blst_p1 *out, const uint8_t *message, size_t message_length,
                                    const uint8_t *augmentation, size_t augmentation_length) {
    if (!input_fits(message_length, augmentation_length))
        return 1;
    const curve_constants &k = constants();
    blst_fp u0, u1;
    hash_to_field(&u0, &u1, message, message_length, augmentation, augmentation_length, k);
    map_two(out, u0, u1, k);
    return 0;
}

int qmtoken_hash_to_curve_uncleared_batch(blst_p1_affine out[], const uint8_t *const messages[],
                                          size_t message_length, size_t count,
                                          const uint8_t *augmentation, size_t augmentation_length) {
    if (!input_fits(message_length, augmentation_length))
        return 1;
    const curve_constants &k = constants();
    blst_fp u0[QMTOKEN_HASH_CHUNK], u1[QMTOKEN_HASH_CHUNK];
    for (size_t done = 0; done < count; done += QMTOKEN_HASH_CHUNK) {
        size_t chunk = chunk_at(count, done, QMTOKEN_HASH_CHUNK);
        for (size_t i = 0; i < chunk; ++i)
            hash_to_field(&u0[i], &u1[i], messages[done + i], message_length, augmentation,
                          augmentation_length, k);
        map_pairs(out + done, u0, u1, chunk, k);
    }
    return 0;
}

void qmtoken_map_to_curve_uncleared_batch(blst_p1_affine out[], const blst_fp u0[],
                                          const blst_fp u1[], size_t count) {
    const curve_constants &k = constants();
    for (size_t done = 0; done < count; done += QMTOKEN_HASH_CHUNK) {
        size_t chunk = chunk_at(count, done, QMTOKEN_HASH_CHUNK);
        map_pairs(out + done, u0 + done, u1 + done, chunk, k);
    }
}

void qmtoken_map_to_curve_uncleared(blst_p1 *out, const blst_fp *u0, const blst_fp *u1) {
    if (u1 == nullptr)
        map_one(out, *u0, constants());
    else
        map_two(out, *u0, *u1, constants());
}

void qmtoken_p1s_to_affine(blst_p1_affine out[], const blst_p1 in[], size_t count) {
    constexpr size_t PER_CALL = 64;
    const blst_p1 *finite[PER_CALL];
    blst_p1_affine finite_affine[PER_CALL];
    size_t places[PER_CALL];
    for (size_t done = 0; done < count; done += PER_CALL) {
        size_t chunk = chunk_at(count, done, PER_CALL);
        size_t finite_count = 0;
        for (size_t i = done; i < done + chunk; ++i) {
            if (blst_p1_is_inf(&in[i])) {
                memset(&out[i], 0, sizeof out[0]);
                continue;
            }
            finite[finite_count] = &in[i];
            places[finite_count++] = i;
        }
        if (finite_count > 0)
            blst_p1s_to_affine(finite_affine, finite, finite_count);
        for (size_t j = 0; j < finite_count; ++j)
            out[places[j]] = finite_affine[j];
    }
}

void qmtoken_in_g1_batch(int results[], const blst_p1_affine points[], size_t count,
                         qmtoken_g1_check_work *work) {
    for (size_t done = 0; done < count; done += QMTOKEN_G1_CHECK_MAX) {
        size_t chunk = chunk_at(count, done, QMTOKEN_G1_CHECK_MAX);
        if (chunk < QMTOKEN_G1_CHECK_MIN) { // the shared inversions would cost more than they save
            for (size_t i = done; i < done + chunk; ++i)
                results[i] = blst_p1_affine_in_g1(&points[i]);
            continue;
        }
        in_g1_chunk(results + done, points + done, chunk, work);
    }
}

void qmtoken_times_abs_z(blst_p1_affine out[], const blst_p1_affine points[], size_t count,
                         qmtoken_g1_check_work *work) {
    for (size_t done = 0; done < count; done += QMTOKEN_G1_CHECK_MAX) {
        size_t chunk = chunk_at(count, done, QMTOKEN_G1_CHECK_MAX);
        for (size_t i = 0; i < chunk; ++i)
            work->exceptional[i] = false;
        affine_times_abs_z(out + done, points + done, chunk, work);
    }
}

const blst_fp *qmtoken_beta_squared() {
    return &constants().beta_2;
}

void qmtoken_sigma(blst_p1_affine out[], const blst_p1_affine in[], size_t count) {
    const blst_fp &beta = constants().beta;
    // beta 0 = 0: the point at infinity, all zero, stays all zero.
    for (size_t i = 0; i < count; ++i) {
        blst_fp_mul(&out[i].x, &in[i].x, &beta);
        out[i].y = in[i].y;
    }
}

void qmtoken_mult_split(blst_p1 *out, const blst_p1_affine *p, const blst_p1_affine *sigma_p,
                        const uint8_t *a, const uint8_t *b, size_t bits) {
    // Both scalars at once, bit by bit from the top (Shamir's trick), with
    // additions that are right for equal points and infinity, so for points
    // of any order: blst_p1_mult's windows are not, on points of small order.
    blst_p1 both;
    blst_p1_from_affine(&both, p);
    blst_p1_add_or_double_affine(&both, &both, sigma_p);
    blst_p1 acc;
    memset(&acc, 0, sizeof acc);
    for (size_t bit = bits; bit-- > 0;) {
        blst_p1_double(&acc, &acc);
        const bool in_a = (a[bit / 8] >> (bit % 8)) & 1, in_b = (b[bit / 8] >> (bit % 8)) & 1;
        if (in_a && in_b)
            blst_p1_add_or_double(&acc, &acc, &both);
        else if (in_a)
            blst_p1_add_or_double_affine(&acc, &acc, p);
        else if (in_b)
            blst_p1_add_or_double_affine(&acc, &acc, sigma_p);
    }
    *out = acc;
}

namespace {

// Pippenger's multi-scalar multiplication with its buckets in affine form,
// for one or two sets of points under the same scalars (their digits, and
// so their buckets' lists, are the same). The points of a group of windows
// are sorted by bucket into lists, long lists cut into pieces with an
// accumulator (slot) each; sweeps over the slots then take the next entry of
// each slot that is not in the open batch, additions into distinct slots
// whose slopes share one inversion (Montgomery's trick): an entry whose slot
// is in the open batch waits for the next sweep. Signed digits (Booth's
// recoding) halve the buckets. The sums over the buckets of a window are
// taken in affine form too (reduce_group), the long tail of a few busy
// buckets in Jacobian form (fill_slots).
constexpr size_t MSM_SETS = 2;
constexpr size_t MSM_BUCKETS = 128;  // buckets of one group of windows, per set
constexpr size_t MSM_BATCH = 128;    // additions per shared inversion at most
constexpr size_t MSM_ENTRIES = 8192; // (point, window) pairs of one group
constexpr size_t MSM_WINDOW_MAX = 8;
constexpr size_t MSM_TAIL = 4; // batches below this size cost more than they save
static_assert(MSM_BUCKETS >= size_t{1} << (MSM_WINDOW_MAX - 1));
static_assert(MSM_BATCH >= MSM_SETS);
static_assert(MSM_BUCKETS <= 255); // slot numbers in uint8_t

// An entry of a bucket's list: the point's index, and its sign in bit 0.
// Every point's entry of one window fits.
constexpr size_t MSM_POINTS_MAX = MSM_ENTRIES;
static_assert(MSM_POINTS_MAX <= size_t{1} << 15);

enum class bucket_step : uint8_t { add, twice, cancel };

// The sum over the buckets of a window, sum over k of (k + 1) B_k, is taken
// in segments of MSM_SEGMENT buckets: segment j, buckets [j L, j L + L), has
// a running sum R_j (the sum of its buckets, from its top one down) and
// S_j = sum over its k of R_j as it stood after bucket k, that is sum over
// its k of (k - j L + 1) B_k. Then the window's sum is
// sum over j of S_j + L sum over j of j R_j. The chains of R_j and S_j of all
// segments, windows of a group and sets advance together, a step of each in
// one batch of affine additions with one shared inversion; the few R_j and
// S_j then join in Jacobian form.
constexpr size_t MSM_SEGMENT = 8;
constexpr size_t MSM_CHAINS = MSM_BATCH / 2; // a chain adds at most two steps to a batch

// A chain: the running sum and the sum of one segment of one window of one
// set, and where it stands: the bucket it is at (from the segment's top one
// down to low_bucket), the slot of that bucket it takes next, sum_due when
// the bucket's slots are all in R and S += R is due.
struct msm_chain {
    blst_p1_affine running, sum;
    bool running_occupied, sum_occupied, sum_due, done;
    uint8_t set, bucket, low_bucket, slot;
};

// An addition of a batch of the reduction: *target += *source (its x alone
// is read when the batch is closed, before any target of a later entry is
// written; source may be another entry's target only of a later entry).
struct msm_chain_step {
    blst_p1_affine *target;
    bool *target_occupied;
    const blst_fp *source_x;
    bucket_step step;
};

struct msm_reduction {
    msm_chain chains[MSM_CHAINS];
    msm_chain_step steps[MSM_BATCH];
};

struct msm_work {
    blst_p1_affine buckets[MSM_SETS][MSM_BUCKETS];
    bool occupied[MSM_SETS][MSM_BUCKETS]; // false: the bucket holds the point at infinity
    uint8_t tail_of[MSM_BUCKETS];         // 1 + its place in tail_sums, or 0: affine
    blst_p1 tail_sums[MSM_SETS][MSM_TAIL];
    // The group's entries by bucket: bucket b's in [bucket_first[b],
    // bucket_first[b + 1]), taken by its slots [bucket_slots[b],
    // bucket_slots[b + 1]), each an accumulator of its own (buckets,
    // occupied, busy, cursor, tail_of are by slot): slot s takes the entries
    // [first[s], first[s + 1]).
    uint16_t bucket_first[MSM_BUCKETS + 1];
    uint8_t bucket_slots[MSM_BUCKETS + 1];
    uint16_t first[MSM_BUCKETS + 1];
    uint16_t filled[MSM_BUCKETS];
    uint16_t cursor[MSM_BUCKETS]; // the bucket's next entry
    bool busy[MSM_BUCKETS];       // in the open batch
    union {
        uint16_t entries[MSM_ENTRIES]; // while the slots are filled
        msm_reduction reduction;       // then, while the windows' sums are taken
    };
    blst_fp numerators[MSM_BATCH], denominators[MSM_BATCH], inverses[MSM_BATCH];
    uint16_t batch_bucket[MSM_BATCH];
    uint16_t batch_point[MSM_BATCH];
    uint8_t batch_set[MSM_BATCH];
    bucket_step steps[MSM_BATCH];
    size_t batch_count;
};

// The points of each set, and how many sets.
struct msm_sets {
    const blst_p1_affine *const *points[MSM_SETS];
    size_t count;
};

// The additions of the open batch: one inversion, then each slot's new value.
void close_batch(msm_work &w, const msm_sets &sets) {
    if (w.batch_count == 0)
        return;
    qmtoken_fp_invert_all(w.inverses, w.denominators, w.batch_count);
    qmtoken_affine_temporaries temporaries;
    for (size_t k = 0; k < w.batch_count; ++k) {
        const size_t b = w.batch_bucket[k], set = w.batch_set[k];
        blst_p1_affine &bucket = w.buckets[set][b];
        switch (w.steps[k]) {
        case bucket_step::add:
            qmtoken_affine_finish(&bucket, &bucket, &sets.points[set][w.batch_point[k]]->x,
                                  &w.numerators[k], &w.inverses[k], &temporaries);
            break;
        case bucket_step::twice:
            qmtoken_affine_finish(&bucket, &bucket, &bucket.x, &w.numerators[k], &w.inverses[k],
                                  &temporaries);
            break;
        case bucket_step::cancel: // P + (-P), or twice a point of order 2
            w.occupied[set][b] = false;
            break;
        }
        w.busy[b] = false;
    }
    w.batch_count = 0;
}

// Slot b of each set += the entry's point of that set: at once into an
// empty slot, into the open batch otherwise, which b must not be in yet
// (busy) and which has room for every set.
void add_entry(msm_work &w, const msm_sets &sets, size_t b, uint16_t entry) {
    const size_t index = entry >> 1;
    const bool negative = entry & 1;
    for (size_t set = 0; set < sets.count; ++set) {
        const blst_p1_affine &p = *sets.points[set][index];
        if (fp_is_zero(p.x) && fp_is_zero(p.y)) // blst's point at infinity
            continue;
        blst_p1_affine &bucket = w.buckets[set][b];
        if (!w.occupied[set][b]) {
            bucket.x = p.x;
            blst_fp_cneg(&bucket.y, &p.y, negative);
            w.occupied[set][b] = true;
            continue;
        }
        const size_t k = w.batch_count++;
        w.busy[b] = true;
        w.batch_bucket[k] = static_cast<uint16_t>(b);
        w.batch_point[k] = static_cast<uint16_t>(index);
        w.batch_set[k] = static_cast<uint8_t>(set);
        // The slope to (x, -y) is (-y - y_b) / (x - x_b) = (y_b + y) / (x_b - x):
        // no negation of y. Field elements are held reduced, so a difference
        // or sum is zero exactly when it is zero mod p.
        blst_fp &numerator = w.numerators[k], &denominator = w.denominators[k];
        if (negative) {
            blst_fp_add(&numerator, &bucket.y, &p.y);
            blst_fp_sub(&denominator, &bucket.x, &p.x);
        } else {
            qmtoken_affine_addition_fraction(&numerator, &denominator, &bucket, &p.x, &p.y);
        }
        if (!fp_is_zero(denominator)) {
            w.steps[k] = bucket_step::add;
        } else if (fp_is_zero(numerator) && !fp_is_zero(bucket.y)) { // the same point
            w.steps[k] = bucket_step::twice;
            qmtoken_affine_doubling_fraction(&numerator, &denominator, &bucket);
        } else { // the opposite point, or twice a point of order 2
            w.steps[k] = bucket_step::cancel;
            denominator = constants().one; // any nonzero value
        }
    }
    if (w.batch_count + sets.count > MSM_BATCH)
        close_batch(w, sets);
}

// Bits [at, at + length) of a little-endian scalar of bits bits, zero
// outside it; length at most 25.
uint32_t scalar_bits(const uint8_t *scalar, size_t bits, size_t at, size_t length) {
    uint32_t value = 0;
    const size_t bytes = (bits + 7) / 8;
    for (size_t byte = at / 8, shift = 0; byte < bytes && shift < length + at % 8;
         ++byte, shift += 8)
        value |= static_cast<uint32_t>(scalar[byte]) << shift;
    value >>= at % 8;
    size_t kept = std::min(length, bits > at ? bits - at : 0);
    return value & ((uint32_t{1} << kept) - 1);
}

// Booth's signed digit of window w of c bits: in [-2^(c-1), 2^(c-1)].
int booth_digit(const uint8_t *scalar, size_t bits, size_t w, size_t c) {
    uint32_t u =
        w == 0 ? scalar_bits(scalar, bits, 0, c) << 1 : scalar_bits(scalar, bits, w * c - 1, c + 1);
    int digit = static_cast<int>((u + 1) >> 1);
    return digit - static_cast<int>((u >> c) << c);
}

// Window of c bits for n points: the sums over the buckets take two affine
// additions per bucket in smaller batches (each about 1.15 times a bucket's
// addition) and a few Jacobian ones per segment, against about one
// affine addition per point and window. With 512 points (bverify's
// combinations of 256 tokens), bit_width(n) - 2 took fewer instructions in
// bverify than bit_width(n) - 3.
size_t msm_window(size_t n) {
    const size_t width = static_cast<size_t>(std::bit_width(n));
    return std::clamp<size_t>(width > 2 ? width - 2 : 2, 2, MSM_WINDOW_MAX);
}

// The bucket of point i in window win of the group from window low, and the
// entry, or false for a digit of zero.
bool entry_of(const uint8_t *scalar, size_t bits, size_t i, size_t win, size_t low, size_t c,
              size_t *bucket, uint16_t *entry) {
    const int digit = booth_digit(scalar, bits, win, c);
    if (digit == 0)
        return false;
    *bucket = ((win - low) << (c - 1)) + static_cast<size_t>(std::abs(digit)) - 1;
    *entry = static_cast<uint16_t>(i << 1 | (digit < 0));
    return true;
}

// Slots [0, slots) filled with their entries.
void fill_slots(msm_work &w, const msm_sets &sets, size_t slots) {
    size_t left = w.first[slots], tails = 0;
    while (left > 0) {
        size_t taken = 0, active = 0;
        for (size_t slot = 0; slot < slots; ++slot) {
            if (w.cursor[slot] == w.first[slot + 1])
                continue;
            ++active;
            if (w.busy[slot])
                continue;
            add_entry(w, sets, slot, w.entries[w.cursor[slot]++]);
            ++taken;
        }
        left -= taken;
        if (taken == 0) // every slot with entries left is in the batch
            close_batch(w, sets);
        if (active >= MSM_TAIL || left == 0)
            continue;
        // Fewer than MSM_TAIL slots have entries left: their batches would
        // be too small to pay for an inversion, so those slots take the
        // rest in Jacobian form.
        close_batch(w, sets);
        for (size_t slot = 0; slot < slots; ++slot) {
            if (w.cursor[slot] == w.first[slot + 1])
                continue;
            for (size_t set = 0; set < sets.count; ++set) {
                blst_p1 &sum = w.tail_sums[set][tails];
                if (w.occupied[set][slot])
                    blst_p1_from_affine(&sum, &w.buckets[set][slot]);
                else
                    memset(&sum, 0, sizeof sum);
                for (size_t at = w.cursor[slot]; at < w.first[slot + 1]; ++at) {
                    const uint16_t entry = w.entries[at];
                    blst_p1_affine p = *sets.points[set][entry >> 1];
                    if (blst_p1_affine_is_inf(&p))
                        continue;
                    if (entry & 1)
                        blst_fp_cneg(&p.y, &p.y, true);
                    blst_p1_add_or_double_affine(&sum, &sum, &p);
                }
            }
            w.cursor[slot] = w.first[slot + 1];
            w.tail_of[slot] = static_cast<uint8_t>(++tails);
        }
        return;
    }
    close_batch(w, sets);
}

// The tails' Jacobian sums back in affine form in their slots, with one
// inversion for all of them.
void tails_to_affine(msm_work &w, const msm_sets &sets, size_t slots) {
    blst_p1 sums[MSM_SETS * MSM_TAIL];
    blst_p1_affine affine[MSM_SETS * MSM_TAIL];
    size_t count = 0;
    for (size_t slot = 0; slot < slots; ++slot)
        for (size_t set = 0; w.tail_of[slot] != 0 && set < sets.count; ++set)
            sums[count++] = w.tail_sums[set][w.tail_of[slot] - 1];
    if (count == 0)
        return;
    qmtoken_p1s_to_affine(affine, sums, count);
    count = 0;
    for (size_t slot = 0; slot < slots; ++slot) {
        for (size_t set = 0; w.tail_of[slot] != 0 && set < sets.count; ++set) {
            w.buckets[set][slot] = affine[count++];
            w.occupied[set][slot] = !blst_p1_affine_is_inf(&w.buckets[set][slot]);
        }
        w.tail_of[slot] = 0;
    }
}

// Entry k of the reduction's open batch: *target += (x, y), target occupied.
void open_chain_step(msm_work &w, size_t k, blst_p1_affine *target, bool *target_occupied,
                     const blst_fp &x, const blst_fp &y) {
    msm_chain_step &step = w.reduction.steps[k];
    step.target = target;
    step.target_occupied = target_occupied;
    step.source_x = &x;
    if (!fp_is_equal(target->x, x)) {
        step.step = bucket_step::add;
        qmtoken_affine_addition_fraction(&w.numerators[k], &w.denominators[k], target, &x, &y);
    } else if (fp_is_equal(target->y, y) && !fp_is_zero(y)) {
        step.step = bucket_step::twice;
        qmtoken_affine_doubling_fraction(&w.numerators[k], &w.denominators[k], target);
    } else {
        step.step = bucket_step::cancel;
        w.denominators[k] = constants().one; // any nonzero value
    }
}

void close_chain_steps(msm_work &w, size_t count) {
    qmtoken_fp_invert_all(w.inverses, w.denominators, count);
    qmtoken_affine_temporaries temporaries;
    for (size_t k = 0; k < count; ++k) {
        const msm_chain_step &step = w.reduction.steps[k];
        switch (step.step) {
        case bucket_step::add:
            qmtoken_affine_finish(step.target, step.target, step.source_x, &w.numerators[k],
                                  &w.inverses[k], &temporaries);
            break;
        case bucket_step::twice:
            qmtoken_affine_finish(step.target, step.target, &step.target->x, &w.numerators[k],
                                  &w.inverses[k], &temporaries);
            break;
        case bucket_step::cancel:
            *step.target_occupied = false;
            break;
        }
    }
}

// Chain c's steps up to its next one that must wait for the batch: those
// into a point at infinity at once, the others into the batch at *count. A
// step S += R may share the batch with the R += B that follows it (S's entry
// reads R's x before R's is written); nothing else follows a step in the
// batch.
void advance_chain(msm_work &w, msm_chain &c, size_t *count) {
    bool sum_open = false;
    while (!c.done) {
        if (!c.sum_due) {
            if (c.slot == w.bucket_slots[c.bucket + 1]) {
                c.sum_due = true;
                continue;
            }
            const size_t slot = c.slot++;
            if (!w.occupied[c.set][slot])
                continue;
            const blst_p1_affine &b = w.buckets[c.set][slot];
            if (!c.running_occupied) {
                c.running = b;
                c.running_occupied = true;
                continue;
            }
            open_chain_step(w, (*count)++, &c.running, &c.running_occupied, b.x, b.y);
            return;
        }
        if (sum_open) // the next S += R reads the S of the open batch
            return;
        if (c.running_occupied) {
            if (!c.sum_occupied) {
                c.sum = c.running;
                c.sum_occupied = true;
            } else {
                open_chain_step(w, (*count)++, &c.sum, &c.sum_occupied, c.running.x, c.running.y);
                sum_open = true;
            }
        }
        c.sum_due = false;
        if (c.bucket == c.low_bucket) {
            c.done = true;
        } else {
            --c.bucket;
            c.slot = w.bucket_slots[c.bucket];
        }
    }
}

// out[set] = 2^(c (top - low)) out[set] + the windows [low, top) of the
// group whose slots are filled, each window's sum by its segments' chains.
void reduce_group(blst_p1 out[], msm_work &w, const msm_sets &sets, size_t low, size_t top,
                  size_t c) {
    const size_t half = size_t{1} << (c - 1), length = std::min(half, MSM_SEGMENT);
    const size_t segments = half / length;
    size_t chains = 0;
    for (size_t win = low; win < top; ++win) {
        for (size_t j = 0; j < segments; ++j) {
            for (size_t set = 0; set < sets.count; ++set) {
                msm_chain &chain = w.reduction.chains[chains++];
                chain.running_occupied = chain.sum_occupied = chain.sum_due = chain.done = false;
                chain.set = static_cast<uint8_t>(set);
                chain.low_bucket = static_cast<uint8_t>((win - low) * half + j * length);
                chain.bucket = static_cast<uint8_t>(chain.low_bucket + length - 1);
                chain.slot = w.bucket_slots[chain.bucket];
            }
        }
    }
    for (;;) {
        size_t count = 0;
        for (size_t i = 0; i < chains; ++i)
            advance_chain(w, w.reduction.chains[i], &count);
        if (count == 0)
            break;
        close_chain_steps(w, count);
    }
    for (size_t win = top; win-- > low;) {
        for (size_t set = 0; set < sets.count; ++set) {
            const msm_chain *first = &w.reduction.chains[(win - low) * segments * sets.count + set];
            auto chain = [&](size_t j) -> const msm_chain & { return first[j * sets.count]; };
            // L sum over j of j R_j, by running sums from the top segment.
            blst_p1 weighted, running;
            memset(&weighted, 0, sizeof weighted);
            memset(&running, 0, sizeof running);
            bool any = false;
            for (size_t j = segments; j-- > 1;) {
                if (chain(j).running_occupied) {
                    blst_p1_add_or_double_affine(&running, &running, &chain(j).running);
                    any = true;
                }
                if (any)
                    blst_p1_add_or_double(&weighted, &weighted, &running);
            }
            for (size_t d = length; any && d > 1; d >>= 1)
                blst_p1_double(&weighted, &weighted);
            for (size_t j = 0; j < segments; ++j)
                if (chain(j).sum_occupied)
                    blst_p1_add_or_double_affine(&weighted, &weighted, &chain(j).sum);
            for (size_t d = 0; d < c; ++d)
                blst_p1_double(&out[set], &out[set]);
            blst_p1_add_or_double(&out[set], &out[set], &weighted);
        }
    }
}

void msm_affine_buckets(blst_p1 out[], const msm_sets &sets, const uint8_t *const scalars[],
                        size_t n, size_t bits, msm_work &w) {
    const size_t c = msm_window(n), half = size_t{1} << (c - 1);
    const size_t windows = (bits + 1 + c - 1) / c; // the top digit takes no carry out
    // At most half of the accumulators for the buckets themselves, the rest
    // for the pieces of long lists.
    // At most MSM_CHAINS chains of the windows' sums.
    const size_t chains_per_window = half / std::min(half, MSM_SEGMENT) * sets.count;
    const size_t per_group = std::max<size_t>(
        1, std::min({MSM_BUCKETS / 2 / half, MSM_ENTRIES / n, MSM_CHAINS / chains_per_window}));
    for (size_t set = 0; set < sets.count; ++set)
        memset(&out[set], 0, sizeof out[set]);
    w.batch_count = 0;
    // Groups of windows from the top, so that each window's sum joins the
    // total by c doublings.
    for (size_t top = windows; top > 0;) {
        const size_t low = top > per_group ? top - per_group : 0;
        const size_t buckets = (top - low) * half;
        // Counting sort of the group's entries by bucket.
        memset(w.filled, 0, buckets * sizeof w.filled[0]);
        for (size_t i = 0; i < n; ++i) {
            for (size_t win = low; win < top; ++win) {
                size_t bucket;
                uint16_t entry;
                if (entry_of(scalars[i], bits, i, win, low, c, &bucket, &entry))
                    ++w.filled[bucket];
            }
        }
        w.bucket_first[0] = 0;
        for (size_t b = 0; b < buckets; ++b) {
            w.bucket_first[b + 1] = static_cast<uint16_t>(w.bucket_first[b] + w.filled[b]);
            w.filled[b] = w.bucket_first[b];
        }
        for (size_t i = 0; i < n; ++i) {
            for (size_t win = low; win < top; ++win) {
                size_t bucket;
                uint16_t entry;
                if (entry_of(scalars[i], bits, i, win, low, c, &bucket, &entry))
                    w.entries[w.filled[bucket]++] = entry;
            }
        }
        // Each bucket's list in pieces of at most piece entries, one
        // accumulator (slot) each, so that a few long lists (the top window's
        // few digits, or chance) keep many slots at work together. With
        // piece >= total / spare there are at most total / piece + buckets
        // <= MSM_BUCKETS slots.
        const size_t total = w.bucket_first[buckets], spare = MSM_BUCKETS - buckets;
        size_t piece = total + 1;
        if (spare > 0 && total > 0)
            piece = std::max((total + spare - 1) / spare,
                             (3 * total + 2 * buckets - 1) / (2 * buckets));
        size_t slots = 0;
        for (size_t b = 0; b < buckets; ++b) {
            w.bucket_slots[b] = static_cast<uint8_t>(slots);
            size_t at = w.bucket_first[b];
            do {
                w.first[slots++] = static_cast<uint16_t>(at);
                at = std::min<size_t>(at + piece, w.bucket_first[b + 1]);
            } while (at < w.bucket_first[b + 1]);
        }
        w.bucket_slots[buckets] = static_cast<uint8_t>(slots);
        w.first[slots] = static_cast<uint16_t>(total);
        for (size_t slot = 0; slot < slots; ++slot) {
            for (size_t set = 0; set < sets.count; ++set)
                w.occupied[set][slot] = false;
            w.busy[slot] = false;
            w.tail_of[slot] = 0;
            w.cursor[slot] = w.first[slot];
        }
        fill_slots(w, sets, slots);
        tails_to_affine(w, sets, slots);
        reduce_group(out, w, sets, low, top, c);
        top = low;
    }
}

// From this many points on, the affine buckets; below, blst's Pippenger.
constexpr size_t MSM_AFFINE_MIN_POINTS = 64;

} // namespace

size_t qmtoken_mult_split_many_scratch_sizeof(size_t count) {
    if (2 * count >= MSM_AFFINE_MIN_POINTS && 2 * count <= MSM_POINTS_MAX)
        return sizeof(msm_work);
    return blst_p1s_mult_pippenger_scratch_sizeof(2 * count);
}

void qmtoken_mult_split_many(blst_p1 *out, const blst_p1_affine *const points[],
                             const uint8_t *const scalars[], size_t count, size_t bits,
                             void *scratch) {
    if (count == 1) { // blst's window for two points would be a single bit
        qmtoken_mult_split(out, points[0], points[1], scalars[0], scalars[1], bits);
        return;
    }
    if (2 * count >= MSM_AFFINE_MIN_POINTS && 2 * count <= MSM_POINTS_MAX) {
        const msm_sets sets{{points, nullptr}, 1};
        msm_affine_buckets(out, sets, scalars, 2 * count, bits, *static_cast<msm_work *>(scratch));
        return;
    }
    blst_p1s_mult_pippenger(out, points, 2 * count, scalars, bits, static_cast<limb_t *>(scratch));
}

void qmtoken_mult_split_many_2(blst_p1 *out_a, blst_p1 *out_b,
                               const blst_p1_affine *const points_a[],
                               const blst_p1_affine *const points_b[],
                               const uint8_t *const scalars[], size_t count, size_t bits,
                               void *scratch) {
    if (2 * count >= MSM_AFFINE_MIN_POINTS && 2 * count <= MSM_POINTS_MAX) {
        const msm_sets sets{{points_a, points_b}, 2};
        blst_p1 out[2];
        msm_affine_buckets(out, sets, scalars, 2 * count, bits, *static_cast<msm_work *>(scratch));
        *out_a = out[0];
        *out_b = out[1];
        return;
    }
    qmtoken_mult_split_many(out_a, points_a, scalars, count, bits, scratch);
    qmtoken_mult_split_many(out_b, points_b, scalars, count, bits, scratch);
}

void qmtoken_clear_cofactor(blst_p1 *out, const blst_p1 *in) {
    // Bit by bit from the top, as blst clears: |z| P, then one more P.
    const blst_p1 p = *in;
    blst_p1 acc = p;
    walk_abs_z([&] { blst_p1_double(&acc, &acc); }, [&] { blst_p1_add_or_double(&acc, &acc, &p); });
    blst_p1_add_or_double(out, &acc, &p);
}

void qmtoken_miller_loop_lines_2(blst_fp12 *out, const blst_fp6 lines_a[QMTOKEN_LINE_COUNT],
                                 const blst_p1_affine *p_a,
                                 const blst_fp6 lines_b[QMTOKEN_LINE_COUNT],
                                 const blst_p1_affine *p_b) {
    const blst_fp6 *lines[2];
    blst_p1_affine px2[2];
    size_t pairs = 0;
    const blst_fp6 *const all_lines[2] = {lines_a, lines_b};
    const blst_p1_affine *const points[2] = {p_a, p_b};
    for (size_t i = 0; i < 2; ++i) {
        if (blst_p1_affine_is_inf(points[i]))
            continue;
        lines[pairs] = all_lines[i];
        blst_fp_add(&px2[pairs].x, &points[i]->x, &points[i]->x);
        blst_fp_cneg(&px2[pairs].x, &px2[pairs].x, true);
        blst_fp_add(&px2[pairs].y, &points[i]->y, &points[i]->y);
        ++pairs;
    }
    if (pairs == 0) {
        *out = *blst_fp12_one();
        return;
    }

    // A step of the chain multiplies f by its line of each pair; a doubling
    // squares f first. The first step squares one: f is then its first line,
    // times the others.
    blst_fp12 f;
    size_t step = 0;
    auto doubling = [&] {
        if (step > 0) {
            blst_fp12_sqr(&f, &f);
            multiply_lines(&f, lines, px2, 0, pairs, step++);
            return;
        }
        blst_fp6 line;
        line_at(&line, lines[0][0], px2[0]);
        memset(&f, 0, sizeof f);
        f.fp6[0].fp2[0] = line.fp2[0];
        f.fp6[0].fp2[1] = line.fp2[1];
        f.fp6[1].fp2[1] = line.fp2[2];
        multiply_lines(&f, lines, px2, 1, pairs, step++);
    };
    walk_abs_z(doubling, [&] { multiply_lines(&f, lines, px2, 0, pairs, step++); });
    blst_fp12_conjugate(&f); // z is negative
    *out = f;
}

void qmtoken_sign_points(uint8_t out[][48], const blst_p1 *points, size_t count,
                         const blst_scalar *secret) {
    if (!blst_sk_check(secret)) {
        // blst_p1_mult would leave blst's GLV path for such a key, and the
        // bytes might then differ from blst_sign_pk_in_g2's.
        for (size_t i = 0; i < count; ++i) {
            blst_p1 product;
            blst_sign_pk_in_g2(&product, &points[i], secret);
            blst_p1_compress(out[i], &product);
            explicit_bzero(&product, sizeof product);
        }
        return;
    }
    blst_p1 products[QMTOKEN_SIGN_CHUNK];
    blst_p1_affine affine[QMTOKEN_SIGN_CHUNK];
    for (size_t done = 0; done < count; done += QMTOKEN_SIGN_CHUNK) {
        size_t chunk = chunk_at(count, done, QMTOKEN_SIGN_CHUNK);
        // For 1 <= secret < r and 176 <= nbits <= 256 this is blst's
        // POINTonE1_mult_glv, the multiplication of blst_sign_pk_in_g2,
        // without its affine conversion by a Fermat inversion. A point at
        // infinity (public: it came from the requester) stays at infinity.
        for (size_t i = 0; i < chunk; ++i)
            blst_p1_mult(&products[i], &points[done + i], secret->b, 255);
        qmtoken_p1s_to_affine(affine, products, chunk);
        for (size_t i = 0; i < chunk; ++i)
            blst_p1_affine_compress(out[done + i], &affine[i]);
        // The Jacobian Z of a product depends on the secret.
        explicit_bzero(products, sizeof products);
    }
}
