// The spent-token store: one switch on the engine for each operation.
#include "spent_store.h"

#include "postgres_store.h"
#include "sqlite_store.h"

#include <cstring>

// Routes each store call to the SQLite or the PostgreSQL engine. The location is looked at once,
// on opening, and the engine it selects is kept in the store; recording and closing switch on that
// field alone, so a store has to pass through spent_store_open before either.
spent_engine spent_store_engine(const char *location) {
    if (strncmp(location, "postgresql://", 13) == 0 || strncmp(location, "postgres://", 11) == 0)
        return SPENT_ENGINE_POSTGRES;
    return SPENT_ENGINE_SQLITE;
}

spent_result spent_store_open(spent_store *store, const char *location) {
    // Null handles from the start let sqlite_store_close run after a partly failed open, since
    // SQLite accepts null there.
    memset(store, 0, sizeof *store);
    store->engine = spent_store_engine(location);
    switch (store->engine) {
    case SPENT_ENGINE_SQLITE:
        return sqlite_store_open(store, location);
    case SPENT_ENGINE_POSTGRES:
        return postgres_store_open(store, location);
    }
    return SPENT_FAILED;
}

spent_result spent_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                size_t key_length, uint8_t *fresh) {
    // An empty call starts no transaction and leaves fresh untouched.
    if (count == 0)
        return SPENT_OK;
    switch (store->engine) {
    case SPENT_ENGINE_SQLITE:
        return sqlite_store_record(store, keys, count, key_length, fresh);
    case SPENT_ENGINE_POSTGRES:
        return postgres_store_record(store, keys, count, key_length, fresh);
    }
    return SPENT_FAILED;
}

void spent_store_close(spent_store *store) {
    switch (store->engine) {
    case SPENT_ENGINE_SQLITE:
        sqlite_store_close(store);
        return;
    case SPENT_ENGINE_POSTGRES:
        postgres_store_close(store);
        return;
    }
}

bool spent_store_names_password(const char *location) {
    switch (spent_store_engine(location)) {
    case SPENT_ENGINE_SQLITE:
        return false;
    case SPENT_ENGINE_POSTGRES:
        return postgres_store_names_password(location);
    }
    return false;
}
