// The SQLite engine. The file is made by this code, owner-only, before SQLite
// opens it; the WAL and shared-memory files that SQLite adds beside it take
// its modes. WAL journal and full synchronous commits make each commit
// durable when it returns; BEGIN IMMEDIATE takes the write lock before the
// first key is looked at, and the busy timeout lets several redeemers wait
// their turn for it.
#include "sqlite_store.h"

#include "qmtoken_spent.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a redeemer waits for another one's transaction to end.
constexpr int BUSY_TIMEOUT_MS = 10000;

// Key numbers are never used again (AUTOINCREMENT), even after a retired
// key's row is deleted.
constexpr const char *SCHEMA =
    "CREATE TABLE IF NOT EXISTS spent_keys ("
    "key_id INTEGER PRIMARY KEY AUTOINCREMENT, public_key BLOB NOT NULL UNIQUE); "
    "CREATE TABLE IF NOT EXISTS spent_tokens ("
    "key_id INTEGER NOT NULL, token_id BLOB NOT NULL, "
    "PRIMARY KEY (key_id, token_id)) WITHOUT ROWID";
constexpr const char *INSERT = "INSERT INTO spent_tokens (key_id, token_id) VALUES (?1, ?2) "
                               "ON CONFLICT (key_id, token_id) DO NOTHING";
constexpr const char *FIND_KEY = "SELECT key_id FROM spent_keys WHERE public_key = ?1";
constexpr const char *INSERT_KEY = "INSERT INTO spent_keys (public_key) VALUES (?1)";

spent_result fail(spent_store *store, const char *path, const char *why) {
    snprintf(store->message, sizeof store->message, "%s: %s", path, why);
    return SPENT_FAILED;
}

spent_result fail_db(spent_store *store, const char *path) {
    return fail(store, path, sqlite3_errmsg(store->sqlite));
}

// The directory part of path, synced so that a new file's name survives a
// power loss.
bool sync_directory_of(const char *path) {
    char directory[PATH_MAX];
    const char *slash = strrchr(path, '/');
    const size_t length = static_cast<size_t>(slash - path);
    if (length == 0)
        snprintf(directory, sizeof directory, "/");
    else
        snprintf(directory, sizeof directory, "%.*s", static_cast<int>(length), path);
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Creates the file, mode 0600 whatever the umask, when nothing has its name
// yet; an existing file keeps its modes. SQLite then fills it. Messages name
// the file as shown.
spent_result create_owner_only(spent_store *store, const char *path, const char *shown) {
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return SPENT_OK;
        return fail(store, shown, strerror(errno));
    }
    const bool made = fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    const int error = errno;
    close(fd);
    if (!made) {
        unlink(path);
        return fail(store, shown, strerror(error));
    }
    if (!sync_directory_of(path))
        return fail(store, shown, strerror(errno));
    return SPENT_OK;
}

bool exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool prepare(sqlite3 *db, const char *sql, sqlite3_stmt **statement) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) ==
           SQLITE_OK;
}

// The key_id of the public key, its row made when missing; inside the
// caller's write transaction, so no other redeemer can make it meanwhile.
bool key_id_of(spent_store *store, const uint8_t *public_key, int64_t *key_id) {
    sqlite3_stmt *find = store->sqlite_find_key;
    sqlite3_bind_blob(find, 1, public_key, QMTOKEN_SPENT_KEY_ID_OFFSET, SQLITE_STATIC);
    const int found = sqlite3_step(find);
    if (found == SQLITE_ROW)
        *key_id = sqlite3_column_int64(find, 0);
    sqlite3_reset(find);
    if (found == SQLITE_ROW)
        return true;
    if (found != SQLITE_DONE)
        return false;
    sqlite3_stmt *insert = store->sqlite_insert_key;
    sqlite3_bind_blob(insert, 1, public_key, QMTOKEN_SPENT_KEY_ID_OFFSET, SQLITE_STATIC);
    const int inserted = sqlite3_step(insert);
    sqlite3_reset(insert);
    *key_id = sqlite3_last_insert_rowid(store->sqlite);
    return inserted == SQLITE_DONE;
}

// journal_mode answers with the mode now in force.
bool switch_to_wal(sqlite3 *db) {
    sqlite3_stmt *pragma = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &pragma, nullptr) != SQLITE_OK)
        return false;
    bool wal = false;
    if (sqlite3_step(pragma) == SQLITE_ROW) {
        const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(pragma, 0));
        wal = mode != nullptr && strcmp(mode, "wal") == 0;
    }
    sqlite3_finalize(pragma);
    return wal;
}

} // namespace

spent_result sqlite_store_open(spent_store *store, const char *path) {
    if (path[0] == '\0')
        return fail(store, "(empty name)", "an SQLite store needs a file name");
    // A relative name is given "./" so that SQLite never takes ":memory:" or
    // "file:..." for anything but a file.
    char file[PATH_MAX];
    const int length = snprintf(file, sizeof file, "%s%s", path[0] == '/' ? "" : "./", path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof file)
        return fail(store, path, strerror(ENAMETOOLONG));
    if (create_owner_only(store, file, path) != SPENT_OK)
        return SPENT_FAILED;
    // The stream records from one thread only.
    const int opened =
        sqlite3_open_v2(file, &store->sqlite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const spent_result failed =
            fail(store, path,
                 store->sqlite != nullptr ? sqlite3_errmsg(store->sqlite) : sqlite3_errstr(opened));
        sqlite3_close(store->sqlite);
        store->sqlite = nullptr;
        return failed;
    }
    sqlite3_extended_result_codes(store->sqlite, 1);
    sqlite3_busy_timeout(store->sqlite, BUSY_TIMEOUT_MS);
    spent_result result = SPENT_OK;
    if (!switch_to_wal(store->sqlite))
        result = sqlite3_errcode(store->sqlite) != SQLITE_OK
                     ? fail_db(store, path)
                     : fail(store, path, "the WAL journal cannot be used");
    else if (!exec(store->sqlite, "PRAGMA synchronous=FULL") || !exec(store->sqlite, SCHEMA) ||
             !prepare(store->sqlite, INSERT, &store->sqlite_insert) ||
             !prepare(store->sqlite, FIND_KEY, &store->sqlite_find_key) ||
             !prepare(store->sqlite, INSERT_KEY, &store->sqlite_insert_key))
        result = fail_db(store, path);
    if (result != SPENT_OK)
        sqlite_store_close(store);
    return result;
}

spent_result sqlite_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                 size_t key_length, uint8_t *fresh) {
    const char *file = sqlite3_db_filename(store->sqlite, "main");
    if (key_length <= QMTOKEN_SPENT_KEY_ID_OFFSET || key_length > QMTOKEN_SPENT_KEY_MAX_BYTES)
        return fail(store, file, "a key of the wrong length");
    if (!exec(store->sqlite, "BEGIN IMMEDIATE"))
        return fail_db(store, file);
    sqlite3_stmt *insert = store->sqlite_insert;
    const int id_length = static_cast<int>(key_length - QMTOKEN_SPENT_KEY_ID_OFFSET);
    const uint8_t *public_key = nullptr;
    int64_t key_id = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *key = keys + i * key_length;
        const bool same_key =
            public_key != nullptr && memcmp(public_key, key, QMTOKEN_SPENT_KEY_ID_OFFSET) == 0;
        if (!same_key && !key_id_of(store, key, &key_id)) {
            const spent_result failed = fail_db(store, file);
            exec(store->sqlite, "ROLLBACK");
            return failed;
        }
        public_key = key;
        sqlite3_bind_int64(insert, 1, key_id);
        sqlite3_bind_blob(insert, 2, key + QMTOKEN_SPENT_KEY_ID_OFFSET, id_length, SQLITE_STATIC);
        const int stepped = sqlite3_step(insert);
        if (stepped != SQLITE_DONE) {
            const spent_result failed = fail_db(store, file);
            sqlite3_reset(insert);
            exec(store->sqlite, "ROLLBACK");
            return failed;
        }
        fresh[i] = sqlite3_changes(store->sqlite) == 1 ? 1 : 0;
        sqlite3_reset(insert);
    }
    sqlite3_clear_bindings(insert);
    if (!exec(store->sqlite, "COMMIT")) {
        const spent_result failed = fail_db(store, file);
        if (sqlite3_get_autocommit(store->sqlite) == 0)
            exec(store->sqlite, "ROLLBACK");
        return failed;
    }
    return SPENT_OK;
}

void sqlite_store_close(spent_store *store) {
    sqlite3_finalize(store->sqlite_insert);
    sqlite3_finalize(store->sqlite_find_key);
    sqlite3_finalize(store->sqlite_insert_key);
    store->sqlite_insert = store->sqlite_find_key = store->sqlite_insert_key = nullptr;
    sqlite3_close_v2(store->sqlite);
    store->sqlite = nullptr;
}
