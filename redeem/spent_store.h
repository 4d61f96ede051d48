// The spent-token store: the keys of spent tokens (qmtoken_spent.h), kept
// by an engine chosen from the store's location. Each call that records
// keys is one transaction, committed durably before it returns success.
#pragma once

#include "qmtoken_spent.h"

#include <cstddef>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;
struct pg_conn;

enum spent_engine { SPENT_ENGINE_SQLITE, SPENT_ENGINE_POSTGRES };

enum spent_result { SPENT_OK = 0, SPENT_FAILED = 1 };

// Why the last call failed, one line without its newline.
inline constexpr size_t SPENT_MESSAGE_BYTES = 512;

// A public key is recorded once, under a number (key_id) that its tokens'
// rows carry: rows a fifth the size of one that held the key itself.
struct spent_store {
    spent_engine engine;
    sqlite3 *sqlite;
    sqlite3_stmt *sqlite_insert;     // a token's row
    sqlite3_stmt *sqlite_find_key;   // the key_id of a public key
    sqlite3_stmt *sqlite_insert_key; // a public key's row
    pg_conn *postgres;
    // The public key whose key_id is known to this PostgreSQL session.
    bool postgres_key_known;
    int64_t postgres_key_id;
    uint8_t postgres_public_key[QMTOKEN_SPENT_KEY_ID_OFFSET];
    char message[SPENT_MESSAGE_BYTES];
};

// A postgresql:// or postgres:// URI names a PostgreSQL database; anything
// else is the path of an SQLite file.
spent_engine spent_store_engine(const char *location);

// Opens the store, creating it (and its table) when missing. On failure the
// store holds nothing to close and message says why.
spent_result spent_store_open(spent_store *store, const char *location);

// Records count keys of key_length bytes each, laid one after another in
// keys, in one transaction: fresh[i] is 1 when this call made the record of
// key i, 0 when the key was recorded before (by an earlier call, by another
// process, or earlier in this call). SPENT_FAILED: nothing of the call is
// committed, unless the commit went through and only its answer was lost;
// fresh is then not set.
spent_result spent_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                size_t key_length, uint8_t *fresh);

void spent_store_close(spent_store *store);

// Whether the location carries a password (a PostgreSQL URI with one); a
// command line shows it to every user of the machine.
bool spent_store_names_password(const char *location);
