// The PostgreSQL engine. Connection settings are libpq's own: the URI, its
// environment (PGHOST, PGUSER, ...), the service file and the password file.
// Each call is one INSERT ... ON CONFLICT DO NOTHING RETURNING, a
// transaction of its own, which returns exactly the keys that it recorded;
// a concurrent transaction that records the same key first makes this one
// wait for its end and then skip the key.
#include "postgres_store.h"

#include "qmtoken_spent.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <libpq-fe.h>
#include <numeric>
#include <vector>

namespace {

// Two sessions that create the table at once would collide in the catalogue:
// a transaction-wide advisory lock (any fixed number) lets one create it.
constexpr const char *CREATE = "BEGIN; SELECT pg_advisory_xact_lock(5172281002); "
                               "CREATE TABLE IF NOT EXISTS spent_tokens ("
                               "public_key bytea NOT NULL, "
                               "token_id bytea NOT NULL, "
                               "PRIMARY KEY (public_key, token_id)); COMMIT";
// $1 the keys, one after another; $2 the length of each; $3 where its
// Token ID starts. Rows are inserted in the order of the keys, which the
// caller sorts, so that sessions given the same keys take their locks in
// one order and never wait for each other in a circle.
constexpr const char *INSERT_NAME = "qtu_spent_insert";
constexpr const char *INSERT =
    "INSERT INTO spent_tokens (public_key, token_id) "
    "SELECT substring($1 FROM i * $2 + 1 FOR $3), substring($1 FROM i * $2 + $3 + 1 FOR $2 - $3) "
    "FROM generate_series(0, length($1) / $2 - 1) AS i ORDER BY i "
    "ON CONFLICT DO NOTHING RETURNING public_key || token_id";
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
            // The table is created only when missing, so that a role that may
            // only insert into it can redeem.
            answer(connection, "SELECT to_regclass('spent_tokens') IS NULL", value, sizeof value);
            if (strcmp(value, "f") != 0 && !run(connection, CREATE, PGRES_COMMAND_OK))
                result = fail_connection(store);
        }
        if (result == SPENT_OK) {
            const Oid types[3] = {BYTEA_OID, INT4_OID, INT4_OID};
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

spent_result postgres_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                   size_t key_length, uint8_t *fresh) {
    if (key_length <= QMTOKEN_SPENT_KEY_ID_OFFSET || key_length > QMTOKEN_SPENT_KEY_MAX_BYTES)
        return fail(store, "a key of the wrong length");
    auto key = [keys, key_length](size_t i) { return keys + i * key_length; };
    auto before = [key_length](const uint8_t *a, const uint8_t *b) {
        return memcmp(a, b, key_length) < 0;
    };
    // The keys in order, each once: a repeated key is fresh at most at its
    // first place.
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return before(key(a), key(b)); });
    std::vector<size_t> first;
    std::vector<uint8_t> sorted;
    first.reserve(count);
    sorted.reserve(count * key_length);
    for (size_t i : order) {
        if (!first.empty() && memcmp(key(first.back()), key(i), key_length) == 0)
            continue;
        first.push_back(i);
        sorted.insert(sorted.end(), key(i), key(i) + key_length);
    }
    const uint32_t length_value = htonl(static_cast<uint32_t>(key_length));
    const uint32_t offset_value = htonl(QMTOKEN_SPENT_KEY_ID_OFFSET);
    const char *values[3] = {reinterpret_cast<const char *>(sorted.data()),
                             reinterpret_cast<const char *>(&length_value),
                             reinterpret_cast<const char *>(&offset_value)};
    const int lengths[3] = {static_cast<int>(sorted.size()), 4, 4};
    const int formats[3] = {1, 1, 1};
    for (int attempt = 0;; ++attempt) {
        PGresult *result =
            PQexecPrepared(store->postgres, INSERT_NAME, 3, values, lengths, formats, 1);
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            memset(fresh, 0, count);
            const int rows = PQntuples(result);
            for (int row = 0; row < rows; ++row) {
                const auto *recorded =
                    reinterpret_cast<const uint8_t *>(PQgetvalue(result, row, 0));
                if (static_cast<size_t>(PQgetlength(result, row, 0)) != key_length)
                    continue;
                auto at =
                    std::lower_bound(first.begin(), first.end(), recorded,
                                     [&](size_t i, const uint8_t *k) { return before(key(i), k); });
                if (at != first.end() && memcmp(key(*at), recorded, key_length) == 0)
                    fresh[*at] = 1;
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
