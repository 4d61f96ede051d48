/* A program with a blst of its own next to libqmtoken: it derives the known
 * public key from the known secret key with its blst, then checks the known
 * token, and the token altered, with libqmtoken. It is linked with every
 * member of its blst archive, so any blst symbol that libqmtoken let out
 * would be defined twice, or would bind one library's calls to the other's
 * code. The one argument is the known-answer file. */
#include <blst.h>
#include <qmtoken.h>

#include <stdio.h>
#include <string.h>

/* The value of the known answer called name, as text. */
static int read_vector(const char *file, const char *name, char *value, size_t size) {
    FILE *in = fopen(file, "r");
    char line[512], key[64], text[400];
    int found = 0;
    if (in == NULL)
        return 0;
    while (!found && fgets(line, sizeof line, in) != NULL)
        found = line[0] != '#' && sscanf(line, "%63s %399s", key, text) == 2 &&
                strcmp(key, name) == 0 && strlen(text) < size;
    fclose(in);
    if (found)
        strcpy(value, text);
    return found;
}

static size_t from_hex(const char *text, uint8_t *out) {
    size_t n = 0;
    unsigned byte;
    while (text[2 * n] != '\0' && sscanf(text + 2 * n, "%2x", &byte) == 1)
        out[n++] = (uint8_t)byte;
    return n;
}

static size_t from_base64(const char *text, uint8_t *out) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned long bits = 0;
    int count = 0;
    size_t n = 0;
    for (; *text != '\0' && *text != '='; ++text) {
        const char *at = strchr(alphabet, *text);
        if (at == NULL)
            break;
        bits = (bits << 6 | (unsigned long)(at - alphabet)) & 0xffffff;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[n++] = (uint8_t)(bits >> count);
        }
    }
    return n;
}

int main(int argc, char **argv) {
    char text[400];
    uint8_t secret[32], want_key[96], key[96], token[64];
    blst_scalar scalar;
    blst_p2 point;
    target_record record;
    int failures = 0;

    if (argc != 2 || !read_vector(argv[1], "secret_key", text, sizeof text) ||
        from_hex(text, secret) != sizeof secret ||
        !read_vector(argv[1], "public_key", text, sizeof text) ||
        from_hex(text, want_key) != sizeof want_key ||
        !read_vector(argv[1], "token", text, sizeof text) ||
        from_base64(text, token) != sizeof token) {
        fprintf(stderr, "usage: own_blst <known-answer file>; the file could not be read\n");
        return 2;
    }

    blst_scalar_from_bendian(&scalar, secret);
    blst_sk_to_pk_in_g2(&point, &scalar);
    blst_p2_compress(key, &point);
    if (memcmp(key, want_key, sizeof key) != 0) {
        fprintf(stderr, "FAIL the program's own blst gives another public key\n");
        ++failures;
    }

    memset(&record, 0, sizeof record);
    record.id_bits = 128;
    record.hash_bits = 256;
    memcpy(record.public_key, key, sizeof key);
    if (qmtoken_verify_token(token, sizeof token, &record) != QMTOKEN_VALID) {
        fprintf(stderr, "FAIL the known token does not verify\n");
        ++failures;
    }
    token[63] ^= 1;
    if (qmtoken_verify_token(token, sizeof token, &record) != QMTOKEN_INVALID) {
        fprintf(stderr, "FAIL the altered token is not refused\n");
        ++failures;
    }
    if (failures == 0)
        printf("ok: a program's own blst and libqmtoken side by side\n");
    return failures == 0 ? 0 : 1;
}
