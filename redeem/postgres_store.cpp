// The PostgreSQL engine. Connection settings are libpq's own: the URI, its
// environment (PGHOST, PGUSER, ...), the service file and the password file.
// Each call is one INSERT ... ON CONFLICT DO NOTHING RETURNING per public key
// (one for a stream's chunks), a transaction of its own, which returns
// exactly the Token IDs that it recorded;
// a concurrent transaction that records the same key first makes this one
// wait for its end and then skip the key.
#include "postgres_store.h"

#include "qmtoken_spent.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <libpq-fe.h>
#include <numeric>
#include <vector>

namespace {

// Two sessions that create the tables at once would collide in the
// catalogue: a transaction-wide advisory lock (any fixed number) lets one
// create them. Key numbers are never used again, even after a retired key's
// row is deleted.
constexpr const char *CREATE =
    "BEGIN; SELECT pg_advisory_xact_lock(5172281002); "
    "CREATE TABLE IF NOT EXISTS spent_keys ("
    "key_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, public_key bytea NOT NULL UNIQUE); "
    "CREATE TABLE IF NOT EXISTS spent_tokens ("
    "key_id bigint NOT NULL, token_id bytea NOT NULL, PRIMARY KEY (key_id, token_id)); COMMIT";
constexpr const char *FIND_KEY = "SELECT key_id FROM spent_keys WHERE public_key = $1";
constexpr const char *INSERT_KEY = "INSERT INTO spent_keys (public_key) VALUES ($1) "
                                   "ON CONFLICT (public_key) DO NOTHING RETURNING key_id";
// $1 the key_id; $2 the Token IDs, one after another; $3 the length of each.
// Rows are inserted in the order of the IDs, which the caller sorts, so that
// sessions given the same tokens take their locks in one order and never
// wait for each other in a circle.
constexpr const char *INSERT_NAME = "qtu_spent_insert";
constexpr const char *INSERT = "INSERT INTO spent_tokens (key_id, token_id) "
                               "SELECT $1, substring($2 FROM i * $3 + 1 FOR $3) "
                               "FROM generate_series(0, length($2) / $3 - 1) AS i ORDER BY i "
                               "ON CONFLICT DO NOTHING RETURNING token_id";
constexpr Oid INT8_OID = 20;
constexpr Oid BYTEA_OID = 17;
constexpr Oid INT4_OID = 23;
// A deadlock or serialization failure is retried this often.
constexpr int RETRIES = 5;

// libpq's messages span lines; the store's message is one.
spent_result fail(spent_store *store, const char *why) {
    char *out = store->message;
    const size_t room = sizeof store->message - 1;
    const char *prefix = "PostgreSQL: ";
    size_t n = strlen(prefix);
    memcpy(out, prefix, n);
    bool blank = false;
    for (const char *c = why; *c != '\0' && n < room; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == ' ' || *c == '\r';
        if (space) {
            blank = true;
            continue;
        }
        if (blank && n > strlen(prefix) && n + 1 < room)
            out[n++] = ' ';
        blank = false;
        out[n++] = *c;
    }
    out[n] = '\0';
    return SPENT_FAILED;
}

void ignore_notice(void *, const char *) {}

// Runs a query whose result is only looked at for success.
bool run(PGconn *connection, const char *sql, ExecStatusType wanted) {
    PGresult *result = PQexec(connection, sql);
    const bool done = PQresultStatus(result) == wanted;
    PQclear(result);
    return done;
}

// The one-row, one-column text answer of sql, or an empty text.
void answer(PGconn *connection, const char *sql, char *text, size_t size) {
    text[0] = '\0';
    PGresult *result = PQexec(connection, sql);
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
        snprintf(text, size, "%s", PQgetvalue(result, 0, 0));
    PQclear(result);
}

spent_result fail_connection(spent_store *store) {
    return fail(store, PQerrorMessage(store->postgres));
}

} // namespace

spent_result postgres_store_open(spent_store *store, const char *uri) {
    store->postgres = PQconnectdb(uri);
    if (store->postgres == nullptr)
        return fail(store, "out of memory");
    PGconn *connection = store->postgres;
    spent_result result = SPENT_OK;
    if (PQstatus(connection) != CONNECTION_OK) {
        result = fail_connection(store);
    } else {
        // "relation already exists, skipping" and the like are not for the
        // redeemer's standard error.
        PQsetNoticeProcessor(connection, ignore_notice, nullptr);
        char value[64];
        // An answer is given only after its commit is on disk.
        answer(connection, "SHOW synchronous_commit", value, sizeof value);
        if (strcmp(value, "off") == 0 &&
            !run(connection, "SET synchronous_commit TO on", PGRES_COMMAND_OK))
            result = fail_connection(store);
        if (result == SPENT_OK) {
            // The tables are created only when missing, so that a role that
            // may only read and insert can redeem.
            answer(
                connection,
                "SELECT to_regclass('spent_keys') IS NULL OR to_regclass('spent_tokens') IS NULL",
                value, sizeof value);
            if (strcmp(value, "f") != 0 && !run(connection, CREATE, PGRES_COMMAND_OK))
                result = fail_connection(store);
        }
        if (result == SPENT_OK) {
            const Oid types[3] = {INT8_OID, BYTEA_OID, INT4_OID};
            PGresult *prepared = PQprepare(connection, INSERT_NAME, INSERT, 3, types);
            if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
                result = fail(store, PQresultErrorMessage(prepared));
            PQclear(prepared);
        }
    }
    if (result != SPENT_OK)
        postgres_store_close(store);
    return result;
}

namespace {

// The key_id of the public key: looked up, or its row made, once per
// session. A session that finds the row missing and then loses the race to
// make it finds it with its next statement.
spent_result key_id_of(spent_store *store, const uint8_t *public_key, int64_t *key_id) {
    if (store->postgres_key_known &&
        memcmp(store->postgres_public_key, public_key, QMTOKEN_SPENT_KEY_ID_OFFSET) == 0) {
        *key_id = store->postgres_key_id;
        return SPENT_OK;
    }
    const char *values[1] = {reinterpret_cast<const char *>(public_key)};
    const int lengths[1] = {QMTOKEN_SPENT_KEY_ID_OFFSET};
    const int formats[1] = {1};
    const Oid types[1] = {BYTEA_OID};
    for (int attempt = 0; attempt < 2 * RETRIES; ++attempt) {
        PGresult *result = PQexecParams(store->postgres, attempt % 2 == 0 ? FIND_KEY : INSERT_KEY,
                                        1, types, values, lengths, formats, 1);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            const spent_result failed = fail(store, PQresultErrorMessage(result));
            PQclear(result);
            return failed;
        }
        const bool found = PQntuples(result) == 1 && PQgetlength(result, 0, 0) == 8;
        if (found) {
            uint64_t big_endian;
            memcpy(&big_endian, PQgetvalue(result, 0, 0), 8);
            *key_id = static_cast<int64_t>(be64toh(big_endian));
        }
        PQclear(result);
        if (found) {
            memcpy(store->postgres_public_key, public_key, QMTOKEN_SPENT_KEY_ID_OFFSET);
            store->postgres_key_id = *key_id;
            store->postgres_key_known = true;
            return SPENT_OK;
        }
    }
    return fail(store, "the public key's row could not be found or made");
}

// Records the Token IDs of one public key, ids[] (sorted, each once, of
// id_length bytes) in one statement; fresh_at[j] gets 1 for each ID that
// was new.
spent_result record_ids(spent_store *store, int64_t key_id, const uint8_t *ids, size_t count,
                        size_t id_length, uint8_t *const fresh_at[]) {
    const uint64_t key_value = htobe64(static_cast<uint64_t>(key_id));
    const uint32_t length_value = htonl(static_cast<uint32_t>(id_length));
    const char *values[3] = {reinterpret_cast<const char *>(&key_value),
                             reinterpret_cast<const char *>(ids),
                             reinterpret_cast<const char *>(&length_value)};
    const int lengths[3] = {8, static_cast<int>(count * id_length), 4};
    const int formats[3] = {1, 1, 1};
    for (int attempt = 0;; ++attempt) {
        PGresult *result =
            PQexecPrepared(store->postgres, INSERT_NAME, 3, values, lengths, formats, 1);
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            const int rows = PQntuples(result);
            for (int row = 0; row < rows; ++row) {
                if (static_cast<size_t>(PQgetlength(result, row, 0)) != id_length)
                    continue;
                const auto *recorded =
                    reinterpret_cast<const uint8_t *>(PQgetvalue(result, row, 0));
                size_t low = 0, high = count; // binary search in the sorted IDs
                while (low < high) {
                    const size_t middle = (low + high) / 2;
                    if (memcmp(ids + middle * id_length, recorded, id_length) < 0)
                        low = middle + 1;
                    else
                        high = middle;
                }
                if (low < count && memcmp(ids + low * id_length, recorded, id_length) == 0)
                    *fresh_at[low] = 1;
            }
            PQclear(result);
            return SPENT_OK;
        }
        const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const bool again = state != nullptr &&
                           (strcmp(state, "40P01") == 0 || strcmp(state, "40001") == 0) &&
                           attempt < RETRIES && PQstatus(store->postgres) == CONNECTION_OK;
        if (!again) {
            const spent_result failed =
                fail(store, result != nullptr ? PQresultErrorMessage(result)
                                              : PQerrorMessage(store->postgres));
            PQclear(result);
            return failed;
        }
        PQclear(result);
    }
}

} // namespace

spent_result postgres_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                   size_t key_length, uint8_t *fresh) {
    if (key_length <= QMTOKEN_SPENT_KEY_ID_OFFSET || key_length > QMTOKEN_SPENT_KEY_MAX_BYTES)
        return fail(store, "a key of the wrong length");
    auto key = [keys, key_length](size_t i) { return keys + i * key_length; };
    // The keys in order, each once: a repeated key is fresh at most at its
    // first place. Keys of one public key then stand together.
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return memcmp(key(a), key(b), key_length) < 0; });
    std::vector<size_t> first;
    first.reserve(count);
    for (size_t i : order)
        if (first.empty() || memcmp(key(first.back()), key(i), key_length) != 0)
            first.push_back(i);
    memset(fresh, 0, count);
    const size_t id_length = key_length - QMTOKEN_SPENT_KEY_ID_OFFSET;
    std::vector<uint8_t> ids;
    std::vector<uint8_t *> fresh_at;
    for (size_t start = 0; start < first.size();) {
        const uint8_t *public_key = key(first[start]);
        size_t end = start;
        ids.clear();
        fresh_at.clear();
        for (; end < first.size() &&
               memcmp(key(first[end]), public_key, QMTOKEN_SPENT_KEY_ID_OFFSET) == 0;
             ++end) {
            const uint8_t *id = key(first[end]) + QMTOKEN_SPENT_KEY_ID_OFFSET;
            ids.insert(ids.end(), id, id + id_length);
            fresh_at.push_back(&fresh[first[end]]);
        }
        int64_t key_id = 0;
        if (key_id_of(store, public_key, &key_id) != SPENT_OK ||
            record_ids(store, key_id, ids.data(), end - start, id_length, fresh_at.data()) !=
                SPENT_OK)
            return SPENT_FAILED;
        start = end;
    }
    return SPENT_OK;
}

void postgres_store_close(spent_store *store) {
    PQfinish(store->postgres);
    store->postgres = nullptr;
}

bool postgres_store_names_password(const char *uri) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri, &error);
    PQfreemem(error);
    bool named = false;
    for (PQconninfoOption *option = options; option != nullptr && option->keyword != nullptr;
         ++option)
        named = named || (strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
                          option->val[0] != '\0');
    PQconninfoFree(options);
    return named;
}
