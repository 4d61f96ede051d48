// The SQLite engine: one file, shared by the redeemers of one machine
// through its locks. A new store is made whole under a temporary name (its
// tables in the main file, owner-only) and then linked to its name, so an
// existing file without the tables is never a store: a copy taken without
// its -wal file, say, is refused rather than taken for an empty store. WAL
// journal and full synchronous commits make each commit durable when it
// returns; BEGIN IMMEDIATE takes the write lock before the first key is
// looked at, and the busy timeout lets several redeemers wait their turn.
//
// SQLite keeps a database's locks in its -wal and -shm files, found by the
// name it was opened by: a second name (a hard link) would give the
// redeemers that use it locks of their own, and both would record the same
// tokens. A file that another user owns, or that group or others may write,
// or in a directory others may write, may be changed or replaced under the
// redeemers. Each is refused.
#include "spent_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The engine's state behind the opaque spent_engine_state of its handle.
struct sqlite_state {
    sqlite3 *db;
    sqlite3_stmt *insert;     // a token's row
    sqlite3_stmt *find_key;   // the key_id of a public key
    sqlite3_stmt *insert_key; // a public key's row
    std::string shown;        // the file's name as given, for messages
};

} // namespace

namespace {

// How long a redeemer waits for another one's transaction to end.
constexpr int BUSY_TIMEOUT_MS = 10000;

// Key numbers are never used again (AUTOINCREMENT), even after a retired
// key's row is deleted.
constexpr const char *SCHEMA =
    "BEGIN; CREATE TABLE spent_keys ("
    "key_id INTEGER PRIMARY KEY AUTOINCREMENT, public_key BLOB NOT NULL UNIQUE); "
    "CREATE TABLE spent_tokens ("
    "key_id INTEGER NOT NULL, token_id BLOB NOT NULL, "
    "PRIMARY KEY (key_id, token_id)) WITHOUT ROWID; COMMIT";
constexpr const char *HAS_TABLES = "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                   "name IN ('spent_keys', 'spent_tokens')";
constexpr const char *INSERT = "INSERT INTO spent_tokens (key_id, token_id) VALUES (?1, ?2) "
                               "ON CONFLICT (key_id, token_id) DO NOTHING";
constexpr const char *FIND_KEY = "SELECT key_id FROM spent_keys WHERE public_key = ?1";
constexpr const char *INSERT_KEY = "INSERT INTO spent_keys (public_key) VALUES (?1)";
constexpr const char *DELETE_TOKENS = "DELETE FROM spent_tokens WHERE key_id = ?1";
constexpr const char *DELETE_KEY = "DELETE FROM spent_keys WHERE key_id = ?1";
constexpr const char *LIST_KEYS =
    "SELECT k.public_key, (SELECT count(*) FROM spent_tokens t WHERE t.key_id = k.key_id) "
    "FROM spent_keys k ORDER BY k.public_key";

spent_result fail(char *message, const char *shown, const char *why) {
    snprintf(message, SPENT_MESSAGE_BYTES, "%s: %s", shown, why);
    return SPENT_FAILED;
}

spent_result fail_db(const sqlite_state *state, char *message) {
    return fail(message, state->shown.c_str(), sqlite3_errmsg(state->db));
}

// The directory part of path (which holds a '/').
void directory_of(const char *path, char *directory, size_t size) {
    const char *slash = strrchr(path, '/');
    const size_t length = static_cast<size_t>(slash - path);
    if (length == 0)
        snprintf(directory, size, "/");
    else
        snprintf(directory, size, "%.*s", static_cast<int>(length), path);
}

// Synced so that a new file's name survives a power loss.
bool sync_directory(const char *directory) {
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

bool exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool prepare(sqlite3 *db, const char *sql, sqlite3_stmt **statement) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) ==
           SQLITE_OK;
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

// The stream records from one thread only. cell_size_check makes SQLite
// check each page's cells as it reads the page, so that more damage is
// found as an error before a lookup goes wrong.
spent_result open_db(const char *file, const char *shown, sqlite3 **db, char *message) {
    const int opened =
        sqlite3_open_v2(file, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        fail(message, shown, *db != nullptr ? sqlite3_errmsg(*db) : sqlite3_errstr(opened));
        sqlite3_close(*db);
        *db = nullptr;
        return SPENT_FAILED;
    }
    sqlite3_extended_result_codes(*db, 1);
    sqlite3_busy_timeout(*db, BUSY_TIMEOUT_MS);
    spent_result result = SPENT_OK;
    if (!switch_to_wal(*db))
        result = sqlite3_errcode(*db) != SQLITE_OK
                     ? fail(message, shown, sqlite3_errmsg(*db))
                     : fail(message, shown, "the WAL journal cannot be used");
    else if (!exec(*db, "PRAGMA synchronous=FULL") || !exec(*db, "PRAGMA cell_size_check=ON"))
        result = fail(message, shown, sqlite3_errmsg(*db));
    if (result != SPENT_OK) {
        sqlite3_close(*db);
        *db = nullptr;
    }
    return result;
}

// Makes the store whole under a temporary name beside file, owner-only
// whatever the umask, then gives it file's name unless a store of that name
// came first. The temporary file is gone afterwards either way.
spent_result create_store(const char *file, const char *shown, char *message) {
    char temporary[PATH_MAX];
    const int length = snprintf(temporary, sizeof temporary, "%s.new-XXXXXX", file);
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary)
        return fail(message, shown, strerror(ENAMETOOLONG));
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return fail(message, shown, strerror(errno));
    const bool owner_only = fchmod(fd, 0600) == 0;
    const int error = errno;
    close(fd);
    if (!owner_only) {
        unlink(temporary);
        return fail(message, shown, strerror(error));
    }
    sqlite3 *db = nullptr;
    spent_result result = open_db(temporary, shown, &db, message);
    if (result == SPENT_OK) {
        if (!exec(db, SCHEMA))
            result = fail(message, shown, sqlite3_errmsg(db));
        // The last connection's close moves the WAL into the main file.
        if (sqlite3_close(db) != SQLITE_OK && result == SPENT_OK)
            result = fail(message, shown, "the new store could not be closed");
    }
    const int fsynced = result == SPENT_OK ? open(temporary, O_RDONLY | O_CLOEXEC) : -1;
    if (result == SPENT_OK && (fsynced < 0 || fsync(fsynced) != 0))
        result = fail(message, shown, strerror(errno));
    if (fsynced >= 0)
        close(fsynced);
    if (result == SPENT_OK && link(temporary, file) != 0 && errno != EEXIST)
        result = fail(message, shown, strerror(errno));
    unlink(temporary);
    char directory[PATH_MAX];
    directory_of(file, directory, sizeof directory);
    if (result == SPENT_OK && !sync_directory(directory))
        result = fail(message, shown, strerror(errno));
    return result;
}

// The refusals of the file's setting (above); SPENT_OK when file is missing.
spent_result check_setting(const char *file, const char *shown, char *message) {
    char directory[PATH_MAX];
    directory_of(file, directory, sizeof directory);
    struct stat status;
    if (stat(directory, &status) == 0 && (status.st_mode & S_IWOTH) != 0)
        return fail(message, shown,
                    "its directory is writable by others, who could replace the store");
    if (stat(file, &status) != 0)
        return errno == ENOENT ? SPENT_OK : fail(message, shown, strerror(errno));
    if (!S_ISREG(status.st_mode))
        return fail(message, shown, "not a regular file");
    if (status.st_nlink > 1)
        return fail(message, shown,
                    "the file has more than one name (hard link): redeemers that use another "
                    "name would not share its locks");
    if (status.st_uid != geteuid())
        return fail(message, shown, "the file is owned by another user, who could change it");
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(message, shown, "the file is writable by group or others");
    return SPENT_OK;
}

bool holds_tables(sqlite3 *db, bool *holds) {
    sqlite3_stmt *query = nullptr;
    if (sqlite3_prepare_v2(db, HAS_TABLES, -1, &query, nullptr) != SQLITE_OK)
        return false;
    const bool read = sqlite3_step(query) == SQLITE_ROW;
    *holds = read && sqlite3_column_int(query, 0) == 2;
    sqlite3_finalize(query);
    return read;
}

// A damaged page can hide records without any error: lookups miss them and
// their tokens would be redeemed again. PRAGMA quick_check reads every page
// (about 0.13 s per million spent tokens) and finds such damage before a
// token is answered. false after saying why not.
bool quick_check(sqlite_state *state, char *message) {
    sqlite3_stmt *check = nullptr;
    if (sqlite3_prepare_v2(state->db, "PRAGMA quick_check(1)", -1, &check, nullptr) != SQLITE_OK) {
        fail_db(state, message);
        return false;
    }
    const int stepped = sqlite3_step(check);
    const auto *answer = stepped == SQLITE_ROW
                             ? reinterpret_cast<const char *>(sqlite3_column_text(check, 0))
                             : nullptr;
    bool sound = answer != nullptr && strcmp(answer, "ok") == 0;
    if (answer != nullptr && !sound) {
        char why[400];
        snprintf(why, sizeof why,
                 "the store is damaged (PRAGMA quick_check: %.300s): restore it from a backup",
                 answer);
        for (char *c = why; *c != '\0'; ++c) // the message is one line
            if (*c == '\n')
                *c = ' ';
        fail(message, state->shown.c_str(), why);
    } else if (!sound) {
        fail_db(state, message);
    }
    sqlite3_finalize(check);
    return sound;
}

// The key_id of the public key, its row made when missing (when make);
// inside the caller's write transaction, so no other redeemer can make it
// meanwhile. found is false when it is missing and not made.
bool key_id_of(sqlite_state *state, const uint8_t *public_key, bool make, int64_t *key_id,
               bool *found) {
    sqlite3_stmt *find = state->find_key;
    sqlite3_bind_blob(find, 1, public_key, SPENT_PUBLIC_KEY_BYTES, SQLITE_STATIC);
    const int stepped = sqlite3_step(find);
    if (stepped == SQLITE_ROW)
        *key_id = sqlite3_column_int64(find, 0);
    sqlite3_reset(find);
    *found = stepped == SQLITE_ROW;
    if (stepped == SQLITE_ROW)
        return true;
    if (stepped != SQLITE_DONE)
        return false;
    if (!make)
        return true;
    sqlite3_stmt *insert = state->insert_key;
    sqlite3_bind_blob(insert, 1, public_key, SPENT_PUBLIC_KEY_BYTES, SQLITE_STATIC);
    const int inserted = sqlite3_step(insert);
    sqlite3_reset(insert);
    *key_id = sqlite3_last_insert_rowid(state->db);
    *found = inserted == SQLITE_DONE;
    return *found;
}

// Ends a failed transaction: the message of what failed, then the rollback.
spent_result roll_back(sqlite_state *state, char *message) {
    const spent_result failed = fail_db(state, message);
    if (sqlite3_get_autocommit(state->db) == 0)
        exec(state->db, "ROLLBACK");
    return failed;
}

void sqlite_close(sqlite_state *state) {
    if (state == nullptr)
        return;
    sqlite3_finalize(state->insert);
    sqlite3_finalize(state->find_key);
    sqlite3_finalize(state->insert_key);
    sqlite3_close_v2(state->db);
    delete state;
}

spent_location_check sqlite_check_location(const char *) {
    return SPENT_LOCATION_USABLE;
}

spent_result sqlite_open(sqlite_state **opened, const char *path, char *message) {
    if (path[0] == '\0')
        return fail(message, "(empty name)", "an SQLite store needs a file name");
    auto *state = new (std::nothrow) sqlite_state{};
    if (state == nullptr)
        return fail(message, path, strerror(ENOMEM));
    state->shown = path;
    // A relative name is given "./" so that SQLite never takes ":memory:" or
    // "file:..." for anything but a file.
    char file[PATH_MAX];
    const int length = snprintf(file, sizeof file, "%s%s", path[0] == '/' ? "" : "./", path);
    spent_result result = SPENT_OK;
    if (length < 0 || static_cast<size_t>(length) >= sizeof file)
        result = fail(message, path, strerror(ENAMETOOLONG));
    else if (check_setting(file, path, message) != SPENT_OK)
        result = SPENT_FAILED;
    else if (access(file, F_OK) != 0 && errno == ENOENT &&
             create_store(file, path, message) != SPENT_OK)
        result = SPENT_FAILED;
    // The setting again: the store another redeemer made meanwhile, or the
    // file that was there.
    else if (check_setting(file, path, message) != SPENT_OK ||
             open_db(file, path, &state->db, message) != SPENT_OK)
        result = SPENT_FAILED;
    if (result == SPENT_OK) {
        bool holds = false;
        if (!holds_tables(state->db, &holds))
            result = fail_db(state, message);
        else if (!holds)
            result = fail(message, path,
                          "the file holds no spent-token tables (a copy made without its -wal "
                          "file? back a store up with VACUUM INTO, see qtu-redeem(1))");
        else if (!quick_check(state, message))
            result = SPENT_FAILED;
        else if (!prepare(state->db, INSERT, &state->insert) ||
                 !prepare(state->db, FIND_KEY, &state->find_key) ||
                 !prepare(state->db, INSERT_KEY, &state->insert_key))
            result = fail_db(state, message);
    }
    if (result != SPENT_OK) {
        sqlite_close(state);
        return result;
    }
    *opened = state;
    return SPENT_OK;
}

spent_result sqlite_record(sqlite_state *state, const uint8_t *keys, size_t count,
                           size_t key_length, uint8_t *fresh, char *message) {
    if (key_length <= QMTOKEN_SPENT_KEY_ID_OFFSET || key_length > QMTOKEN_SPENT_KEY_MAX_BYTES)
        return fail(message, state->shown.c_str(), "a key of the wrong length");
    if (!exec(state->db, "BEGIN IMMEDIATE"))
        return roll_back(state, message);
    sqlite3_stmt *insert = state->insert;
    const int id_length = static_cast<int>(key_length - QMTOKEN_SPENT_KEY_ID_OFFSET);
    const uint8_t *public_key = nullptr;
    int64_t key_id = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *key = keys + i * key_length;
        const bool same_key =
            public_key != nullptr && memcmp(public_key, key, SPENT_PUBLIC_KEY_BYTES) == 0;
        bool found = false;
        if (!same_key && !key_id_of(state, key, true, &key_id, &found))
            return roll_back(state, message);
        public_key = key;
        sqlite3_bind_int64(insert, 1, key_id);
        sqlite3_bind_blob(insert, 2, key + QMTOKEN_SPENT_KEY_ID_OFFSET, id_length, SQLITE_STATIC);
        const int stepped = sqlite3_step(insert);
        if (stepped != SQLITE_DONE) {
            sqlite3_reset(insert);
            return roll_back(state, message);
        }
        fresh[i] = sqlite3_changes(state->db) == 1 ? 1 : 0;
        sqlite3_reset(insert);
    }
    sqlite3_clear_bindings(insert);
    if (!exec(state->db, "COMMIT"))
        return roll_back(state, message);
    return SPENT_OK;
}

// Runs statement sql with the key_id bound; the rows it changed.
bool delete_of_key(sqlite_state *state, const char *sql, int64_t key_id, uint64_t *changed) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(state->db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(statement, 1, key_id);
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    *changed = static_cast<uint64_t>(sqlite3_changes64(state->db));
    return done;
}

spent_result sqlite_retire(sqlite_state *state, const uint8_t *public_key, uint64_t *removed,
                           char *message) {
    *removed = 0;
    if (!exec(state->db, "BEGIN IMMEDIATE"))
        return roll_back(state, message);
    int64_t key_id = 0;
    bool found = false;
    uint64_t keys_removed = 0;
    if (!key_id_of(state, public_key, false, &key_id, &found) ||
        (found && (!delete_of_key(state, DELETE_TOKENS, key_id, removed) ||
                   !delete_of_key(state, DELETE_KEY, key_id, &keys_removed))) ||
        !exec(state->db, "COMMIT")) {
        *removed = 0;
        return roll_back(state, message);
    }
    return SPENT_OK;
}

spent_result sqlite_list_keys(sqlite_state *state, spent_key_visitor visit, void *context,
                              char *message) {
    sqlite3_stmt *query = nullptr;
    if (!exec(state->db, "BEGIN") ||
        sqlite3_prepare_v2(state->db, LIST_KEYS, -1, &query, nullptr) != SQLITE_OK)
        return roll_back(state, message);
    int stepped = SQLITE_DONE;
    int stopped = 0;
    while (stopped == 0 && (stepped = sqlite3_step(query)) == SQLITE_ROW) {
        if (sqlite3_column_bytes(query, 0) != static_cast<int>(SPENT_PUBLIC_KEY_BYTES))
            continue; // no row of this program's making
        stopped = visit(context, static_cast<const uint8_t *>(sqlite3_column_blob(query, 0)),
                        static_cast<uint64_t>(sqlite3_column_int64(query, 1)));
    }
    const bool read = stopped != 0 || stepped == SQLITE_DONE;
    spent_result result = SPENT_OK;
    if (!read)
        result = fail_db(state, message);
    sqlite3_finalize(query);
    exec(state->db, "COMMIT");
    if (stopped != 0)
        return fail(message, state->shown.c_str(), "the listing could not be written");
    return result;
}

} // namespace

namespace {

// The table's operations over the opaque handle.
sqlite_state *state_of(spent_engine_state *state) {
    return reinterpret_cast<sqlite_state *>(state);
}

spent_result open_op(spent_engine_state **opened, const char *location, char *message) {
    sqlite_state *state = nullptr;
    const spent_result result = sqlite_open(&state, location, message);
    if (result == SPENT_OK)
        *opened = reinterpret_cast<spent_engine_state *>(state);
    return result;
}

spent_result record_op(spent_engine_state *state, const uint8_t *keys, size_t count,
                       size_t key_length, uint8_t *fresh, char *message) {
    return sqlite_record(state_of(state), keys, count, key_length, fresh, message);
}

spent_result retire_op(spent_engine_state *state, const uint8_t *public_key, uint64_t *removed,
                       char *message) {
    return sqlite_retire(state_of(state), public_key, removed, message);
}

spent_result list_keys_op(spent_engine_state *state, spent_key_visitor visit, void *context,
                          char *message) {
    return sqlite_list_keys(state_of(state), visit, context, message);
}

void close_op(spent_engine_state *state) {
    sqlite_close(state_of(state));
}

} // namespace

extern const spent_engine_ops spent_sqlite_engine = {
    "SQLite", sqlite_check_location, open_op, record_op, retire_op, list_keys_op, close_op,
};
