// veiltrial: one blind BLS signature exchange over BLS12-381, signer and
// requester in one process, with built-in inputs; every intermediate value
// is printed as hexadecimal so the steps can be followed and compared.

// The two point checks must survive release builds, so the declarations of
// the platform's assertion facility are wanted whatever NDEBUG says.
#undef NDEBUG
#include <assert.h>

#include <stdio.h>
#include <string.h>

#include <blst.h>

// Reports through glibc's own assertion message, but with the plain function
// name: in C++ the standard assert would name the whole signature.
#define veil_check(expr, function)                                                                 \
    ((expr) ? static_cast<void>(0) : __assert_fail(#expr, __FILE__, __LINE__, function))

static const byte dst[] = "MY-DST"; // passed with length 6, no terminator

static const byte signer_ikm[32] = {
    0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b,
    0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b, 0x6b};

// Read big-endian and reduced modulo r, so that blinding and unblinding
// cancel for any 32 bytes put here.
static const byte blinding_factor[32] = {
    0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19,
    0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19, 0x19};

// Plays the part of a 16-byte Token ID.
static const byte message[16] = {0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
                                 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41};

static byte signer_private_key[32];
static byte signer_public_key[96];

void printbytes(const byte *bytes, int count) {
    for (int i = 0; i < count; i++)
        printf("%.2x ", bytes[i]);
    printf("\n");
}

void signer_key_setup() {
    printf("IKM: ");
    printbytes(signer_ikm, 32);

    blst_scalar sk;
    blst_keygen(&sk, signer_ikm, 32, nullptr, 0);
    blst_bendian_from_scalar(signer_private_key, &sk);
    printf("Secret Key: ");
    printbytes(signer_private_key, 32);

    blst_p2 pk;
    blst_p2_affine pk_affine;
    blst_sk_to_pk_in_g2(&pk, &sk);
    blst_p2_to_affine(&pk_affine, &pk);
    blst_p2_affine_compress(signer_public_key, &pk_affine);
    printf("Compressed Public Key (affine): ");
    printbytes(signer_public_key, 96);

    explicit_bzero(&sk, sizeof sk);
}

void signer(byte blinded_signature[48], const byte blinded_request[48]) {
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, signer_private_key);

    // The request was compressed a moment ago in this run, so its decoding
    // result is not consulted; the subgroup check still guards the point.
    blst_p1_affine msg_affine = {};
    blst_p1 msg;
    blst_p1_uncompress(&msg_affine, blinded_request);
    blst_p1_from_affine(&msg, &msg_affine);
    veil_check(blst_p1_in_g1(&msg), "signer");

    blst_p1 signature;
    byte serialized[96];
    blst_sign_pk_in_g2(&signature, &msg, &sk);
    blst_p1_serialize(serialized, &signature);
    printf("Signature: ");
    printbytes(serialized, 96);

    blst_p1_compress(blinded_signature, &signature);
    printf("Compressed Signature: ");
    printbytes(blinded_signature, 48);

    explicit_bzero(&sk, sizeof sk);
}

void verifier(const byte signature[48], const byte msg[16]) {
    blst_p1_affine sig_affine = {};
    blst_p2_affine pk_affine = {};
    blst_p1_uncompress(&sig_affine, signature);
    blst_p2_uncompress(&pk_affine, signer_public_key);

    BLST_ERROR result = blst_core_verify_pk_in_g2(&pk_affine, &sig_affine, true, msg, 16, dst, 6,
                                                  signer_public_key, 96);
    if (result == BLST_SUCCESS)
        printf("Verified!\n");
    else
        printf("Not verified!\n");
}

int main(int, char **) {
    printf("msg is now ");
    printbytes(message, 16);
    printf("\n");

    // The hash takes the public key as augmentation, so the keys come first.
    signer_key_setup();

    blst_p1 hash;
    byte serialized[96];
    blst_hash_to_g1(&hash, message, 16, dst, 6, signer_public_key, 96);
    blst_p1_serialize(serialized, &hash);
    printf("HASH: ");
    printbytes(serialized, 96);

    blst_scalar f;
    blst_scalar_from_be_bytes(&f, blinding_factor, 32);
    printf("R BYTES: ");
    printbytes(blinding_factor, 32);

    blst_p1 blinded;
    byte blinded_request[48];
    blst_sign_pk_in_g2(&blinded, &hash, &f);
    blst_p1_compress(blinded_request, &blinded);
    printf("Blinded and compressed for wire: ");
    printbytes(blinded_request, 48);

    byte blinded_signature[48];
    signer(blinded_signature, blinded_request);
    printf("COMPRESSED BLINDED SIG: ");
    printbytes(blinded_signature, 48);

    blst_p1_affine returned_affine = {};
    blst_p1 returned_signature;
    blst_p1_uncompress(&returned_affine, blinded_signature);
    blst_p1_from_affine(&returned_signature, &returned_affine);
    veil_check(blst_p1_in_g1(&returned_signature), "main");
    blst_p1_serialize(serialized, &returned_signature);
    printf("RETURNED SIGNATURE: ");
    printbytes(serialized, 96);

    blst_scalar f_inverse;
    byte f_inverse_bytes[32];
    blst_sk_inverse(&f_inverse, &f);
    blst_bendian_from_scalar(f_inverse_bytes, &f_inverse);
    printf("INVERSE R: ");
    printbytes(f_inverse_bytes, 32);

    blst_p1 unblinded;
    byte unblinded_signature[48];
    blst_sign_pk_in_g2(&unblinded, &returned_signature, &f_inverse);
    blst_p1_compress(unblinded_signature, &unblinded);
    printf("UNBLINDED SIGNATURE: ");
    printbytes(unblinded_signature, 48);

    printf("msg is now ");
    printbytes(message, 16);
    printf("\n");

    verifier(unblinded_signature, message);

    explicit_bzero(&f, sizeof f);
    explicit_bzero(&f_inverse, sizeof f_inverse);
    // A walkthrough that never reached its reader is no success.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Could not write to standard output.\n");
        return 1;
    }
    return 0;
}
