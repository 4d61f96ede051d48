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

#include <algorithm>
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
#include <vector>

namespace {

// The records live in three levels, each a table of its own (spent_level0,
// spent_level1, spent_level2), a key in at most one of them. New records go
// into level 0, which stays small, so that a commit writes few pages however
// many records the store holds (random Token IDs land on pages of their own
// in a large table, each written anew). A level holding more than its share
// hands a slice of its records, in key order, to the next one inside the
// recording transaction: a slice lands on few pages of the larger level, and
// its length bounds how long a merge holds the write lock. Level 2 takes
// everything and is the table of stores made before the levels. Each level
// is one more lookup per token and one more move per record, each growth
// step more pages written per record moved: three levels cost the least
// time at ten million records. A slice written into the next level lands on
// fewer of its pages the larger the level it comes from is against that
// level: level 0 of 16,384 records and level 1 32 times that wrote fewer
// pages per record, and took less time per token in use, than 8,192 and 64
// times. The view spent_tokens shows every level as one table for
// readers, and, no longer a table, stops earlier programs from writing
// beside the levels.
constexpr int LEVELS = 3;
constexpr int LAST_LEVEL = LEVELS - 1;
// Each level below the last may hold this many times the one before it.
constexpr int64_t LEVEL_GROWTH = 32;
// Records level 0 may hold unless QUILLMERE_SPENT_MERGE_RECORDS says; also
// the length of a merge's slice.
constexpr int64_t DEFAULT_MERGE_RECORDS = 16384;
constexpr const char *MERGE_SETTING = "QUILLMERE_SPENT_MERGE_RECORDS";
constexpr const char *LEVEL_TABLES[LEVELS] = {"spent_level0", "spent_level1", "spent_level2"};
// The first of the levels that a look-ahead covers: the levels below it stay
// in the page cache of the stream's writer, which looks keys up there itself.
constexpr int HINTED_LEVEL = LAST_LEVEL;
// Moves into the hinted levels that a connection remembers (level_move).
constexpr size_t MOVES_KEPT = 64;
// A tidy step moves this share of a slice: the same work per record, in
// steps that hold up a chunk waiting to be recorded for less time.
constexpr int64_t TIDY_SLICES = 8;

// What spent_layout says of a level: its records, the records written into
// it since its last full check, and where its next slice starts (the first
// key not below next_key_id, next_token_id).
struct level_state {
    int64_t records, unchecked, next_key_id;
    std::string next_token_id;
};

// A change of the hinted levels' version (spent_layout.version of
// HINTED_LEVEL) made by this connection's merges: a slice of level
// HINTED_LEVEL - 1 moved into them, its keys from (from_key_id,
// from_token_id) to (to_key_id, to_token_id), or to the end when not
// bounded; or, when arrived is false, a slice moved within them, which
// changes no key's presence in them.
struct level_move {
    uint64_t version;
    bool arrived, bounded;
    int64_t from_key_id, to_key_id;
    std::string from_token_id, to_token_id;
};

// A level's statements, prepared when first needed.
struct level_statements {
    sqlite3_stmt *probe, *slice_end, *move_bounded, *move_rest, *delete_bounded, *delete_rest;
};

// The engine's state behind the opaque spent_engine_state of its handle: of
// the store's connection, or of a reader (open_reader), which only looks
// keys up.
// A token to be inserted by a record call: its key and its place in the call.
struct insert_row {
    int64_t key_id;
    const uint8_t *id;
    size_t place;
};

struct sqlite_state {
    sqlite3 *db;
    sqlite3_stmt *insert;      // a token's row in level 0 (insert_sql)
    sqlite3_stmt *insert_many; // INSERT_ROWS tokens' rows, prepared at first use
    sqlite3_stmt *find_key;    // the key_id of a public key
    sqlite3_stmt *insert_key;  // a public key's row
    sqlite3_stmt *read_layout, *count_fresh, *moved_out, *moved_in, *checked, *retired;
    sqlite3_stmt *read_version; // the version of the hinted levels
    level_statements levels[LEVELS];
    int64_t merge_records; // level 0's share and a slice's length
    std::string shown;     // the file's name as given, for messages
    std::string file;      // the name it was opened by
    dev_t device;          // the file opened, which a reader must open too
    ino_t inode;
    // A level may be over its share: set by a record call that left merge
    // work for tidy, cleared by a tidy that found none. True at open, so
    // that the first tidy looks.
    bool owed;
    bool warmed; // tidy read the levels below HINTED_LEVEL into the cache
    // The moves of the transaction under way, and of those committed (by
    // version, the newest MOVES_KEPT).
    std::vector<level_move> pending_moves;
    level_move moves[MOVES_KEPT];
    std::vector<insert_row> rows; // a record call's tokens to insert, kept for the next
};

} // namespace

namespace {

// How long a redeemer waits for another one's transaction to end.
constexpr int BUSY_TIMEOUT_MS = 10000;

// A level's table.
std::string level_table_sql(const char *name) {
    return std::string("CREATE TABLE ") + name +
           " (key_id INTEGER NOT NULL, token_id BLOB NOT NULL, "
           "PRIMARY KEY (key_id, token_id)) WITHOUT ROWID; ";
}

// A look-ahead (look_ahead) finds a key in the hinted levels of some version;
// a record call that finds the same version inside its write transaction
// knows those levels unchanged since, as only merges and retiring change
// them, and each of those adds 1 to the version of every level above level
// 0 that it changes (spent_layout.version; the hinted levels' is that of
// HINTED_LEVEL, which every slice into or out of it and every retirement
// changes). A record call that finds a later version still takes the hint
// of a key that none of the slices moved in since (all this connection's
// own, it remembers them) could have brought. A redeemer
// built before the versions would change those levels without it, and the
// look-aheads of newer ones would miss its moves: the trigger refuses its
// change, which fails the call that made it, commits nothing of it, and
// says why.
constexpr const char *VERSIONS_TRIGGER =
    "CREATE TRIGGER spent_layout_versions BEFORE UPDATE OF records, next_key_id, "
    "next_token_id ON spent_layout WHEN NEW.level > 0 AND NEW.version IS OLD.version "
    "BEGIN SELECT RAISE(ABORT, 'a merged level of this store was changed by a qtu-redeem "
    "older than the store (stop the older ones)'); END; ";
// The versions added to the layout of a store made before them.
constexpr const char *ADD_VERSIONS =
    "ALTER TABLE spent_layout ADD COLUMN version INTEGER NOT NULL DEFAULT 0; ";

// The levels, the layout and the view, made in the caller's transaction: of
// a new store (with its key table), or of a store of the single table
// spent_tokens (before the levels), which becomes the last level and keeps
// every record it holds.
std::string layout_sql(bool from_single_table) {
    std::string sql;
    if (from_single_table)
        sql += std::string("ALTER TABLE spent_tokens RENAME TO ") + LEVEL_TABLES[LAST_LEVEL] + "; ";
    else
        // Key numbers are never used again (AUTOINCREMENT), even after a
        // retired key's row is deleted.
        sql += "CREATE TABLE spent_keys (key_id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "public_key BLOB NOT NULL UNIQUE); ";
    for (int level = 0; level < LEVELS; ++level)
        if (level < LAST_LEVEL || !from_single_table)
            sql += level_table_sql(LEVEL_TABLES[level]);
    sql += "CREATE TABLE spent_layout (level INTEGER PRIMARY KEY, records INTEGER NOT NULL, "
           "unchecked INTEGER NOT NULL, next_key_id INTEGER NOT NULL, "
           "next_token_id BLOB NOT NULL, version INTEGER NOT NULL DEFAULT 0); ";
    sql += VERSIONS_TRIGGER;
    std::string view = "CREATE VIEW spent_tokens AS ";
    for (int level = 0; level < LEVELS; ++level) {
        const std::string table = LEVEL_TABLES[level];
        sql += "INSERT INTO spent_layout (level, records, unchecked, next_key_id, "
               "next_token_id) VALUES (" +
               std::to_string(level) + ", " +
               (level == LAST_LEVEL ? "(SELECT count(*) FROM " + table + ")" : "0") +
               ", 0, -9223372036854775808, x''); ";
        view += (level > 0 ? " UNION ALL " : "") + ("SELECT key_id, token_id FROM " + table);
    }
    return sql + view + "; ";
}

// The tables of a store in levels (the keys, the levels, the layout: the
// first count is LEVELS + 2), or of a single table (the second count is 2,
// the first 1); the third count is 1 when the levels have their versions.
std::string form_sql() {
    std::string levels;
    for (const char *table : LEVEL_TABLES)
        levels += std::string(", '") + table + "'";
    return "SELECT count(*) FILTER (WHERE type = 'table' AND name IN ('spent_keys', "
           "'spent_layout'" +
           levels +
           ")), count(*) FILTER (WHERE type = 'table' AND name IN ('spent_keys', "
           "'spent_tokens')), count(*) FILTER (WHERE type = 'trigger' AND name = "
           "'spent_layout_versions') FROM sqlite_schema";
}
// Rows of one many-row insert statement: one statement's fixed work (its
// cursors opened, its program begun) shared by this many tokens.
constexpr int INSERT_ROWS = 128;
// Tokens' rows in level 0, each unless level 0 or a level below HINTED_LEVEL
// holds it: one statement for the levels that every record call looks in.
// With rows > 1, (VALUES ...) of that many rows, inserted in the order given
// (so of two equal keys the first), answering the rows it inserted.
std::string insert_sql(int rows) {
    std::string sql = "INSERT INTO spent_level0 (key_id, token_id) SELECT ?1, ?2 WHERE 1";
    std::string key_id = "?1", token_id = "?2";
    if (rows > 1) {
        sql = "INSERT INTO spent_level0 (key_id, token_id) SELECT column1, column2 FROM (VALUES ";
        for (int row = 0; row < rows; ++row)
            sql += (row == 0 ? "(?" : ", (?") + std::to_string(2 * row + 1) + ", ?" +
                   std::to_string(2 * row + 2) + ")";
        sql += ") AS v WHERE 1";
        key_id = "v.column1";
        token_id = "v.column2";
    }
    for (int level = 1; level < HINTED_LEVEL; ++level)
        sql += std::string(" AND NOT EXISTS (SELECT 1 FROM ") + LEVEL_TABLES[level] +
               " WHERE key_id = " + key_id + " AND token_id = " + token_id + ")";
    return sql + " ON CONFLICT (key_id, token_id) DO NOTHING" +
           (rows > 1 ? " RETURNING key_id, token_id" : "");
}
constexpr const char *FIND_KEY = "SELECT key_id FROM spent_keys WHERE public_key = ?1";
constexpr const char *INSERT_KEY = "INSERT INTO spent_keys (public_key) VALUES (?1)";
constexpr const char *DELETE_KEY = "DELETE FROM spent_keys WHERE key_id = ?1";
constexpr const char *READ_LAYOUT =
    "SELECT level, records, unchecked, next_key_id, next_token_id FROM spent_layout";
constexpr const char *COUNT_FRESH =
    "UPDATE spent_layout SET records = records + ?1 WHERE level = 0";
constexpr const char *MOVED_OUT = "UPDATE spent_layout SET records = max(records - ?2, 0), "
                                  "next_key_id = ?3, next_token_id = ?4, "
                                  "version = version + 1 WHERE level = ?1";
constexpr const char *MOVED_IN = "UPDATE spent_layout SET records = records + ?2, "
                                 "unchecked = unchecked + ?2, version = version + 1 "
                                 "WHERE level = ?1";
constexpr const char *CHECKED =
    "UPDATE spent_layout SET unchecked = max(unchecked - ?2, 0) WHERE level = ?1";
constexpr const char *RETIRED = "UPDATE spent_layout SET records = max(records - ?2, 0), "
                                "version = version + 1 WHERE level = ?1";
constexpr const char *READ_VERSION = "SELECT version FROM spent_layout WHERE level = ?1";
// Each key with the count of its records over every level.
std::string list_keys_sql() {
    std::string sql = "SELECT k.public_key, 0";
    for (const char *table : LEVEL_TABLES)
        sql += std::string(" + (SELECT count(*) FROM ") + table + " t WHERE t.key_id = k.key_id)";
    return sql + " FROM spent_keys k ORDER BY k.public_key";
}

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
// found as an error before a lookup goes wrong; as that check runs at each
// load of a page, a page cache of 32 MiB (the pages of the smaller levels
// and the inner pages of the larger ones) saves loads as well as reads.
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
    else if (!exec(*db, "PRAGMA synchronous=FULL") || !exec(*db, "PRAGMA cell_size_check=ON") ||
             !exec(*db, "PRAGMA cache_size=-32768"))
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
        if (!exec(db, ("BEGIN; " + layout_sql(false) + "COMMIT").c_str()))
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

// What the file holds: the tables of a store in levels (with or without
// their versions), those of a store of the single table, or neither.
enum store_form { FORM_NONE, FORM_SINGLE_TABLE, FORM_LEVELS_UNVERSIONED, FORM_LEVELS };

bool form_of(sqlite3 *db, store_form *form) {
    sqlite3_stmt *query = nullptr;
    if (sqlite3_prepare_v2(db, form_sql().c_str(), -1, &query, nullptr) != SQLITE_OK)
        return false;
    const bool read = sqlite3_step(query) == SQLITE_ROW;
    const bool levels = read && sqlite3_column_int(query, 0) == LEVELS + 2;
    *form = levels && sqlite3_column_int(query, 2) == 1 ? FORM_LEVELS
            : levels                                    ? FORM_LEVELS_UNVERSIONED
            : read && sqlite3_column_int(query, 1) == 2 ? FORM_SINGLE_TABLE
                                                        : FORM_NONE;
    sqlite3_finalize(query);
    return read;
}

// A damaged page can hide records without any error: lookups miss them and
// their tokens would be redeemed again. PRAGMA quick_check reads every page
// of the tables it is given (about 0.13 s per million spent tokens) and
// finds such damage. table nullptr checks the whole file. false after
// saying why not.
bool quick_check(sqlite_state *state, const char *table, char *message) {
    const std::string sql = table == nullptr ? std::string("PRAGMA quick_check(1)")
                                             : std::string("PRAGMA quick_check(") + table + ")";
    sqlite3_stmt *check = nullptr;
    if (sqlite3_prepare_v2(state->db, sql.c_str(), -1, &check, nullptr) != SQLITE_OK) {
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
    state->pending_moves.clear();
    const spent_result failed = fail_db(state, message);
    if (sqlite3_get_autocommit(state->db) == 0)
        exec(state->db, "ROLLBACK");
    return failed;
}

void sqlite_close(sqlite_state *state) {
    if (state == nullptr)
        return;
    for (sqlite3_stmt *statement :
         {state->insert, state->insert_many, state->find_key, state->insert_key, state->read_layout,
          state->count_fresh, state->moved_out, state->moved_in, state->checked, state->retired,
          state->read_version})
        sqlite3_finalize(statement);
    for (const level_statements &level : state->levels)
        for (sqlite3_stmt *statement : {level.probe, level.slice_end, level.move_bounded,
                                        level.move_rest, level.delete_bounded, level.delete_rest})
            sqlite3_finalize(statement);
    sqlite3_close_v2(state->db);
    delete state;
}

spent_location_check sqlite_check_location(const char *) {
    return SPENT_LOCATION_USABLE;
}

// QUILLMERE_SPENT_MERGE_RECORDS when set: a positive whole number.
bool read_merge_setting(int64_t *records, char *message, const char *shown) {
    const char *given = getenv(MERGE_SETTING);
    *records = DEFAULT_MERGE_RECORDS;
    if (given == nullptr)
        return true;
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(given, &end, 10);
    if (given[0] < '0' || given[0] > '9' || *end != '\0' || errno != 0 || value <= 0) {
        char why[160];
        snprintf(why, sizeof why, "%s is not a positive whole number of records", MERGE_SETTING);
        fail(message, shown, why);
        return false;
    }
    *records = value;
    return true;
}

// The statements that the single form seldom needs are prepared when first
// used: preparing costs about as much as a token's lookups.
bool prepare_once(sqlite3 *db, const std::string &sql, sqlite3_stmt **statement) {
    return *statement != nullptr || prepare(db, sql.c_str(), statement);
}

bool prepare_read_version(sqlite_state *state) {
    return prepare(state->db, READ_VERSION, &state->read_version) &&
           sqlite3_bind_int(state->read_version, 1, HINTED_LEVEL) == SQLITE_OK;
}

// A level's lookup.
bool prepare_probe(sqlite_state *state, int level) {
    return prepare(state->db,
                   (std::string("SELECT 1 FROM ") + LEVEL_TABLES[level] +
                    " WHERE key_id = ?1 AND token_id = ?2")
                       .c_str(),
                   &state->levels[level].probe);
}

// The statements of a merge from the level. Slices are ranges of
// (key_id, token_id) from a level's next key, so that the merges go round
// each level in key order.
bool prepare_merge(sqlite_state *state, int level) {
    level_statements &statements = state->levels[level];
    const std::string table = LEVEL_TABLES[level];
    const std::string range_from = " WHERE (key_id, token_id) >= (?1, ?2)";
    const std::string range = range_from + " AND (key_id, token_id) <= (?3, ?4)";
    const std::string into = std::string("INSERT INTO ") + LEVEL_TABLES[level + 1] +
                             " (key_id, token_id) SELECT key_id, token_id FROM " + table;
    const std::string order = " ORDER BY key_id, token_id";
    const std::string keep = " ON CONFLICT (key_id, token_id) DO NOTHING";
    sqlite3 *db = state->db;
    return prepare_once(db,
                        "SELECT key_id, token_id FROM " + table + range_from + order +
                            " LIMIT 1 OFFSET ?3",
                        &statements.slice_end) &&
           prepare_once(db, into + range + order + keep, &statements.move_bounded) &&
           prepare_once(db, into + range_from + order + keep, &statements.move_rest) &&
           prepare_once(db, "DELETE FROM " + table + range, &statements.delete_bounded) &&
           prepare_once(db, "DELETE FROM " + table + range_from, &statements.delete_rest) &&
           prepare_once(db, MOVED_OUT, &state->moved_out) &&
           prepare_once(db, MOVED_IN, &state->moved_in) &&
           prepare_once(db, RETIRED, &state->retired);
}

// A store of the single table gets its levels, and one of levels without
// versions gets them, unless another redeemer did it first.
spent_result bring_up_to_date(sqlite_state *state, char *message) {
    store_form form = FORM_NONE;
    if (!exec(state->db, "BEGIN IMMEDIATE") || !form_of(state->db, &form) ||
        (form == FORM_SINGLE_TABLE && !exec(state->db, layout_sql(true).c_str())) ||
        (form == FORM_LEVELS_UNVERSIONED &&
         !exec(state->db, (std::string(ADD_VERSIONS) + VERSIONS_TRIGGER).c_str())) ||
        !exec(state->db, "COMMIT"))
        return roll_back(state, message);
    return SPENT_OK;
}

// The end of an open: the state to the caller, or closed on failure.
spent_result hand_over(sqlite_state *state, spent_result result, sqlite_state **opened) {
    if (result != SPENT_OK) {
        sqlite_close(state);
        return result;
    }
    *opened = state;
    return SPENT_OK;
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
    else if (!read_merge_setting(&state->merge_records, message, path))
        result = SPENT_FAILED;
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
    store_form form = FORM_NONE;
    if (result == SPENT_OK && !form_of(state->db, &form))
        result = fail_db(state, message);
    else if (result == SPENT_OK && form == FORM_NONE)
        result = fail(message, path,
                      "the file holds no spent-token tables (a copy made without its -wal "
                      "file? back a store up with VACUUM INTO, see qtu-redeem(1))");
    // A store of the single table is checked whole before it gets its
    // levels; the levels' own checks (below and in record) cover it later.
    else if (result == SPENT_OK && form == FORM_SINGLE_TABLE &&
             (!quick_check(state, nullptr, message) ||
              bring_up_to_date(state, message) != SPENT_OK))
        result = SPENT_FAILED;
    else if (result == SPENT_OK && form == FORM_LEVELS_UNVERSIONED &&
             bring_up_to_date(state, message) != SPENT_OK)
        result = SPENT_FAILED;
    // At each open the small tables: the keys and level 0, which take every
    // new record. The larger levels are checked whole as records are merged
    // into them (record).
    else if (result == SPENT_OK && (!quick_check(state, "spent_keys", message) ||
                                    !quick_check(state, LEVEL_TABLES[0], message)))
        result = SPENT_FAILED;
    struct stat opened_file;
    if (result == SPENT_OK && stat(file, &opened_file) != 0)
        result = fail(message, path, strerror(errno));
    if (result == SPENT_OK) {
        state->file = file;
        state->device = opened_file.st_dev;
        state->inode = opened_file.st_ino;
        state->owed = true;
        bool prepared = prepare(state->db, insert_sql(1).c_str(), &state->insert) &&
                        prepare(state->db, FIND_KEY, &state->find_key) &&
                        prepare(state->db, INSERT_KEY, &state->insert_key) &&
                        prepare(state->db, READ_LAYOUT, &state->read_layout) &&
                        prepare(state->db, COUNT_FRESH, &state->count_fresh);
        for (int level = 0; prepared && level < LEVELS; ++level)
            prepared = prepare_probe(state, level);
        if (!prepared)
            result = fail_db(state, message);
    }
    return hand_over(state, result, opened);
}

// The layout's rows, inside the caller's transaction.
bool read_layout(sqlite_state *state, level_state *levels) {
    sqlite3_stmt *read = state->read_layout;
    int stepped;
    for (int level = 0; level < LEVELS; ++level)
        levels[level] = level_state{0, 0, INT64_MIN, std::string()};
    while ((stepped = sqlite3_step(read)) == SQLITE_ROW) {
        const int64_t level = sqlite3_column_int64(read, 0);
        if (level < 0 || level >= LEVELS)
            continue;
        const auto *next = static_cast<const char *>(sqlite3_column_blob(read, 4));
        levels[level] =
            level_state{sqlite3_column_int64(read, 1), sqlite3_column_int64(read, 2),
                        sqlite3_column_int64(read, 3),
                        std::string(next != nullptr ? next : "",
                                    static_cast<size_t>(sqlite3_column_bytes(read, 4)))};
    }
    sqlite3_reset(read);
    return stepped == SQLITE_DONE;
}

// Steps a statement that returns no rows; the rows it changed, or -1.
int64_t run(sqlite_state *state, sqlite3_stmt *statement) {
    const int stepped = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return stepped == SQLITE_DONE ? sqlite3_changes64(state->db) : -1;
}

// The records a level below the last may hold before it hands on a slice.
int64_t level_share(const sqlite_state *state, int level) {
    int64_t share = state->merge_records;
    for (int i = 0; i < level && share <= INT64_MAX / LEVEL_GROWTH; ++i)
        share *= LEVEL_GROWTH;
    return share;
}

// Moves the next slice of at most merge_records records of the level to
// the one above it, in key order from where the last slice ended, inside
// the caller's transaction; moved gets how many left the level.
bool merge_slice(sqlite_state *state, int level, level_state *levels, int64_t slice,
                 int64_t *moved) {
    if (!prepare_merge(state, level))
        return false;
    level_statements &statements = state->levels[level];
    level_state &from = levels[level];
    const auto bind_from = [&](sqlite3_stmt *statement) {
        sqlite3_bind_int64(statement, 1, from.next_key_id);
        sqlite3_bind_blob(statement, 2, from.next_token_id.data(),
                          static_cast<int>(from.next_token_id.size()), SQLITE_TRANSIENT);
    };
    // The slice's last key, when the level holds more than a slice from
    // its next key; else the slice is the rest of the level and the next one
    // starts again from the level's first key.
    sqlite3_stmt *end = statements.slice_end;
    bind_from(end);
    sqlite3_bind_int64(end, 3, slice - 1);
    const int stepped = sqlite3_step(end);
    const bool bounded = stepped == SQLITE_ROW;
    int64_t end_key_id = INT64_MIN;
    std::string end_token_id;
    if (bounded) {
        end_key_id = sqlite3_column_int64(end, 0);
        const auto *blob = static_cast<const char *>(sqlite3_column_blob(end, 1));
        end_token_id.assign(blob != nullptr ? blob : "",
                            static_cast<size_t>(sqlite3_column_bytes(end, 1)));
    }
    sqlite3_reset(end);
    sqlite3_clear_bindings(end);
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE)
        return false;
    sqlite3_stmt *move = bounded ? statements.move_bounded : statements.move_rest;
    sqlite3_stmt *remove = bounded ? statements.delete_bounded : statements.delete_rest;
    for (sqlite3_stmt *statement : {move, remove}) {
        bind_from(statement);
        if (bounded) {
            sqlite3_bind_int64(statement, 3, end_key_id);
            sqlite3_bind_blob(statement, 4, end_token_id.data(),
                              static_cast<int>(end_token_id.size()), SQLITE_TRANSIENT);
        }
    }
    const int64_t arrived = run(state, move);
    const int64_t left = arrived < 0 ? -1 : run(state, remove);
    if (left < 0)
        return false;
    // The slice's last key is gone from the level, so the next slice may
    // start at it.
    sqlite3_bind_int64(state->moved_out, 1, level);
    sqlite3_bind_int64(state->moved_out, 2, left);
    sqlite3_bind_int64(state->moved_out, 3, end_key_id);
    sqlite3_bind_blob(state->moved_out, 4, end_token_id.data(),
                      static_cast<int>(end_token_id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(state->moved_in, 1, level + 1);
    sqlite3_bind_int64(state->moved_in, 2, arrived);
    if (run(state, state->moved_out) < 0 || run(state, state->moved_in) < 0)
        return false;
    // The hinted levels' version went up by one: a slice arrived in them, or
    // moved on within them.
    if (level + 1 == HINTED_LEVEL)
        state->pending_moves.push_back(level_move{0, true, bounded, from.next_key_id, end_key_id,
                                                  from.next_token_id, end_token_id});
    else if (level == HINTED_LEVEL)
        state->pending_moves.push_back(level_move{0, false, false, 0, 0, {}, {}});
    from.records = from.records > left ? from.records - left : 0;
    from.next_key_id = end_key_id;
    from.next_token_id = end_token_id;
    levels[level + 1].records += arrived;
    levels[level + 1].unchecked += arrived;
    *moved = left;
    return true;
}

// Whether the level holds more than times its share (times is 1 or 2).
bool over_share(const sqlite_state *state, const level_state *levels, int level, int64_t times) {
    return level < LAST_LEVEL && levels[level].records / times > level_share(state, level);
}

// Whether any level holds more than its share.
bool merge_owed(const sqlite_state *state, const level_state *levels) {
    for (int level = 0; level < LAST_LEVEL; ++level)
        if (over_share(state, levels, level, 1))
            return true;
    return false;
}

// Slices handed on, inside the caller's transaction: from the lowest level
// over times its share, until budget records have moved.
bool merge(sqlite_state *state, level_state *levels, int64_t budget, int64_t times) {
    for (int64_t moved_in_call = 0; moved_in_call < budget;) {
        int level = 0;
        while (level < LAST_LEVEL && !over_share(state, levels, level, times))
            ++level;
        if (level == LAST_LEVEL)
            return true;
        const bool from_first =
            levels[level].next_key_id == INT64_MIN && levels[level].next_token_id.empty();
        int64_t moved = 0;
        if (!merge_slice(state, level, levels, std::min(budget, state->merge_records), &moved))
            return false;
        // Nothing from the level's first key: its count was above its rows
        // (a table changed by hand), and is mended. Nothing from a later key:
        // the next slice starts from the first.
        if (moved == 0 && from_first) {
            // The count's change changes the version too: a move that may
            // have brought any key, for this connection's hints.
            if (level == HINTED_LEVEL)
                state->pending_moves.push_back(
                    level_move{0, true, false, INT64_MIN, 0, std::string(), std::string()});
            sqlite3_bind_int64(state->retired, 1, level);
            sqlite3_bind_int64(state->retired, 2, levels[level].records);
            if (run(state, state->retired) < 0)
                return false;
            levels[level].records = 0;
        }
        moved_in_call += moved;
    }
    return true;
}

// A level above level 0 is checked whole once the records merged into it
// since its last check are half as many as it held then: its checks cost
// about as much as checking each merged record three times. After the recording
// commit, in a read transaction of its own, so that other redeemers go on
// writing; then its count of unchecked records goes down by what was
// checked.
bool check_merged_levels(sqlite_state *state, const level_state *levels, char *message) {
    for (int level = 1; level < LEVELS; ++level) {
        if (levels[level].unchecked == 0 || 3 * levels[level].unchecked < levels[level].records)
            continue;
        if (!quick_check(state, LEVEL_TABLES[level], message))
            return false;
        if (!prepare_once(state->db, CHECKED, &state->checked))
            continue; // the check comes again
        // A lost update only makes the check come again.
        sqlite3_bind_int64(state->checked, 1, level);
        sqlite3_bind_int64(state->checked, 2, levels[level].unchecked);
        if (exec(state->db, "BEGIN IMMEDIATE")) {
            if (run(state, state->checked) < 0 || !exec(state->db, "COMMIT"))
                exec(state->db, "ROLLBACK");
        }
        sqlite3_reset(state->checked);
        sqlite3_clear_bindings(state->checked);
    }
    return true;
}

// The version of the hinted levels, inside the caller's transaction.
bool read_version(sqlite_state *state, uint64_t *version) {
    // Prepared when first needed: the single form seldom does.
    if (state->read_version == nullptr && !prepare_read_version(state))
        return false;
    sqlite3_stmt *read = state->read_version;
    const int stepped = sqlite3_step(read);
    if (stepped == SQLITE_ROW)
        *version = static_cast<uint64_t>(sqlite3_column_int64(read, 0));
    sqlite3_reset(read);
    return stepped == SQLITE_ROW;
}

// Before the COMMIT of a transaction that moved slices: their versions,
// which end at the version it leaves.
bool number_moves(sqlite_state *state) {
    uint64_t version = 0;
    if (state->pending_moves.empty())
        return true;
    if (!read_version(state, &version))
        return false;
    const size_t count = state->pending_moves.size();
    for (size_t i = 0; i < count; ++i)
        state->pending_moves[i].version = version - (count - 1 - i);
    return true;
}

// After its COMMIT: the moves are the store's, and remembered.
void keep_moves(sqlite_state *state) {
    for (level_move &move : state->pending_moves)
        state->moves[move.version % MOVES_KEPT] = std::move(move);
    state->pending_moves.clear();
}

// The order of the levels' keys: key_id, then the Token ID's bytes, a
// shorter one first where one begins the other (SQLite's order of BLOBs).
int compare_keys(int64_t key_id, const uint8_t *id, size_t id_length, int64_t other_key_id,
                 const std::string &other_id) {
    if (key_id != other_key_id)
        return key_id < other_key_id ? -1 : 1;
    const size_t common = std::min(id_length, other_id.size());
    const int bytes = common == 0 ? 0 : memcmp(id, other_id.data(), common);
    if (bytes != 0)
        return bytes;
    return id_length == other_id.size() ? 0 : id_length < other_id.size() ? -1 : 1;
}

// Whether the hint of the key (key_id, id) still says what the hinted
// levels of version hold of it: the same version, or every version after
// the hint's one of this connection's moves, none of which could have
// brought the key.
bool hint_stands(const sqlite_state *state, const spent_hint &hint, uint64_t version,
                 int64_t key_id, const uint8_t *id, size_t id_length) {
    if (!hint.known || hint.version > version || version - hint.version >= MOVES_KEPT)
        return false;
    for (uint64_t v = hint.version + 1; v <= version; ++v) {
        const level_move &move = state->moves[v % MOVES_KEPT];
        if (move.version != v)
            return false; // another connection's change, or a retirement
        if (move.arrived &&
            compare_keys(key_id, id, id_length, move.from_key_id, move.from_token_id) >= 0 &&
            (!move.bounded ||
             compare_keys(key_id, id, id_length, move.to_key_id, move.to_token_id) <= 0))
            return false;
    }
    return true;
}

// Whether any of the levels [first, end) holds the key (key_id, id).
bool probe_levels(sqlite_state *state, int first, int end, int64_t key_id, const uint8_t *id,
                  int id_length, bool *spent) {
    *spent = false;
    for (int level = first; !*spent && level < end; ++level) {
        sqlite3_stmt *probe = state->levels[level].probe;
        sqlite3_bind_int64(probe, 1, key_id);
        sqlite3_bind_blob(probe, 2, id, id_length, SQLITE_STATIC);
        const int stepped = sqlite3_step(probe);
        sqlite3_reset(probe);
        if (stepped != SQLITE_ROW && stepped != SQLITE_DONE)
            return false;
        *spent = stepped == SQLITE_ROW;
    }
    return true;
}

bool valid_key_length(size_t key_length) {
    return key_length > QMTOKEN_SPENT_KEY_ID_OFFSET && key_length <= QMTOKEN_SPENT_KEY_MAX_BYTES;
}

// The row's token in level 0 by the one-row statement: true when inserted.
bool insert_one(sqlite_state *state, const insert_row &row, int id_length, bool *inserted) {
    sqlite3_stmt *insert = state->insert;
    sqlite3_bind_int64(insert, 1, row.key_id);
    sqlite3_bind_blob(insert, 2, row.id, id_length, SQLITE_STATIC);
    const int stepped = sqlite3_step(insert);
    sqlite3_reset(insert);
    *inserted = sqlite3_changes(state->db) == 1;
    return stepped == SQLITE_DONE;
}

// Inserts rows, sorted into key order (equal keys in call order), INSERT_ROWS
// to a statement and the rest one by one, and sets fresh[place] for each row
// inserted: of equal keys, the first one's. The many-row statement is
// prepared at the first call that fills it, so that a single redemption does
// not pay for it.
bool insert_rows(sqlite_state *state, std::vector<insert_row> &rows, int id_length, uint8_t *fresh,
                 int64_t *fresh_count) {
    auto before = [id_length](const insert_row &a, int64_t key_id, const uint8_t *id) {
        if (a.key_id != key_id)
            return a.key_id < key_id;
        return memcmp(a.id, id, static_cast<size_t>(id_length)) < 0;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const insert_row &a, const insert_row &b) {
        return before(a, b.key_id, b.id);
    });
    size_t first = 0;
    if (rows.size() >= INSERT_ROWS && state->insert_many == nullptr &&
        !prepare(state->db, insert_sql(INSERT_ROWS).c_str(), &state->insert_many))
        return false;
    sqlite3_stmt *many = state->insert_many;
    for (; rows.size() - first >= INSERT_ROWS; first += INSERT_ROWS) {
        const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = begin + INSERT_ROWS;
        for (int r = 0; r < INSERT_ROWS; ++r) {
            sqlite3_bind_int64(many, 2 * r + 1, begin[r].key_id);
            sqlite3_bind_blob(many, 2 * r + 2, begin[r].id, id_length, SQLITE_STATIC);
        }
        int stepped;
        while ((stepped = sqlite3_step(many)) == SQLITE_ROW) {
            const int64_t key_id = sqlite3_column_int64(many, 0);
            const auto *id = static_cast<const uint8_t *>(sqlite3_column_blob(many, 1));
            if (id == nullptr || sqlite3_column_bytes(many, 1) != id_length)
                continue; // not reached: the rows given
            const auto row = std::lower_bound(
                begin, end, 0, [&](const insert_row &a, int) { return before(a, key_id, id); });
            if (row != end && row->key_id == key_id &&
                memcmp(row->id, id, static_cast<size_t>(id_length)) == 0 && !fresh[row->place]) {
                fresh[row->place] = 1;
                ++*fresh_count;
            }
        }
        sqlite3_reset(many);
        if (stepped != SQLITE_DONE)
            return false;
    }
    if (many != nullptr)
        sqlite3_clear_bindings(many);
    for (; first < rows.size(); ++first) {
        bool inserted = false;
        if (!insert_one(state, rows[first], id_length, &inserted))
            return false;
        fresh[rows[first].place] = inserted ? 1 : 0;
        *fresh_count += inserted;
    }
    sqlite3_clear_bindings(state->insert);
    return true;
}

// Slices handed on by one record call: from the lowest level over its share
// (twice its share for a caller that tidies), until a slice's length or
// twice the records that this call's records will take on their way up the
// levels have moved, so that a merge holds the write lock for a bounded time
// and the merges keep up with what comes in. A key's hint stands in for its
// lookups in the hinted levels while it stands (hint_stands).
spent_result sqlite_record(sqlite_state *state, const uint8_t *keys, size_t count,
                           size_t key_length, const spent_record_options *options, uint8_t *fresh,
                           char *message) {
    if (!valid_key_length(key_length))
        return fail(message, state->shown.c_str(), "a key of the wrong length");
    if (!exec(state->db, "BEGIN IMMEDIATE"))
        return roll_back(state, message);
    const spent_hint *hints = options != nullptr ? options->hints : nullptr;
    uint64_t version = 0;
    if (hints != nullptr && !read_version(state, &version))
        return roll_back(state, message);
    const int id_length = static_cast<int>(key_length - QMTOKEN_SPENT_KEY_ID_OFFSET);
    std::vector<insert_row> &rows = state->rows;
    rows.clear();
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
        const uint8_t *id = key + QMTOKEN_SPENT_KEY_ID_OFFSET;
        // Spent before when any level holds it.
        const bool hinted = hints != nullptr && hint_stands(state, hints[i], version, key_id, id,
                                                            static_cast<size_t>(id_length));
        // The hinted levels from the hint, or looked into; the others by the
        // insert.
        bool spent = hinted && hints[i].seen;
        if (!hinted && !probe_levels(state, HINTED_LEVEL, LEVELS, key_id, id, id_length, &spent))
            return roll_back(state, message);
        fresh[i] = 0;
        if (!spent)
            rows.push_back({key_id, id, i});
    }
    for (level_statements &level : state->levels)
        sqlite3_clear_bindings(level.probe);
    int64_t fresh_count = 0;
    if (!insert_rows(state, rows, id_length, fresh, &fresh_count))
        return roll_back(state, message);
    level_state levels[LEVELS];
    sqlite3_bind_int64(state->count_fresh, 1, fresh_count);
    const int64_t budget =
        std::max<int64_t>(state->merge_records, 2 * LAST_LEVEL * static_cast<int64_t>(count));
    const bool tidied = options != nullptr && options->tidied;
    if (run(state, state->count_fresh) < 0 || !read_layout(state, levels) ||
        !merge(state, levels, budget, tidied ? 2 : 1) || !number_moves(state) ||
        !exec(state->db, "COMMIT"))
        return roll_back(state, message);
    keep_moves(state);
    state->owed = merge_owed(state, levels);
    if (!check_merged_levels(state, levels, message))
        return SPENT_FAILED;
    return SPENT_OK;
}

// One slice from the lowest level over its share, in a transaction of its
// own. It waits for no other redeemer (one that writes makes this a step for
// later), and its commit is not synced: a slice lost to a crash leaves its
// records in the level they came from, and the next synced commit makes it
// durable with everything before it.
spent_result sqlite_tidy(sqlite_state *state, bool *owed, char *message) {
    *owed = false;
    // The first step reads the levels that record calls look keys up in
    // themselves into the page cache, all their pages at once, instead of a
    // page for each lookup.
    if (!state->warmed) {
        state->warmed = true;
        if (exec(state->db, "BEGIN")) {
            for (int level = 1; level < HINTED_LEVEL; ++level)
                exec(state->db,
                     (std::string("SELECT count(*) FROM ") + LEVEL_TABLES[level]).c_str());
            exec(state->db, "COMMIT");
        }
        *owed = state->owed;
        return SPENT_OK;
    }
    if (!state->owed)
        return SPENT_OK;
    sqlite3_busy_timeout(state->db, 0);
    bool done = exec(state->db, "PRAGMA synchronous=NORMAL");
    level_state levels[LEVELS];
    bool begun = done && exec(state->db, "BEGIN IMMEDIATE");
    const bool busy = done && !begun && (sqlite3_errcode(state->db) & 0xff) == SQLITE_BUSY;
    done = begun && read_layout(state, levels) &&
           merge(state, levels, std::max<int64_t>(state->merge_records / TIDY_SLICES, 1), 1) &&
           number_moves(state) && exec(state->db, "COMMIT");
    spent_result result = SPENT_OK;
    if (!done && !busy) {
        result = roll_back(state, message);
    } else if (done) {
        keep_moves(state);
        *owed = state->owed = merge_owed(state, levels);
    }
    // The settings of the record calls again, whatever happened.
    sqlite3_busy_timeout(state->db, BUSY_TIMEOUT_MS);
    if (!exec(state->db, "PRAGMA synchronous=FULL") && result == SPENT_OK)
        result = fail_db(state, message);
    return result;
}

// A reader maps the file into memory (its first GiB): a lookup then finds
// the page of a level too large for any page cache in the kernel's cache
// without copying it, which takes 40% off a look-ahead's time. A read error
// in the map is a SIGBUS rather than an error: the stream stops as in any
// crash, after the records of every answer given.
constexpr const char *READER_MMAP = "PRAGMA mmap_size=1073741824";

// A second connection of the same file, which only reads: the checks of the
// store's open are not repeated, but the file must be the one the store
// opened. A small page cache keeps the upper pages of the levels; each
// lookup reads one page of each larger level anyway.
spent_result sqlite_open_reader(sqlite_state *store, sqlite_state **opened, char *message) {
    auto *state = new (std::nothrow) sqlite_state{};
    if (state == nullptr)
        return fail(message, store->shown.c_str(), strerror(ENOMEM));
    state->shown = store->shown;
    state->file = store->file;
    const char *shown = state->shown.c_str();
    spent_result result = SPENT_OK;
    const int opened_db = sqlite3_open_v2(store->file.c_str(), &state->db,
                                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    struct stat status;
    if (opened_db != SQLITE_OK)
        result = fail(message, shown,
                      state->db != nullptr ? sqlite3_errmsg(state->db) : sqlite3_errstr(opened_db));
    else if (stat(store->file.c_str(), &status) != 0)
        result = fail(message, shown, strerror(errno));
    else if (status.st_dev != store->device || status.st_ino != store->inode)
        result = fail(message, shown, "the file was replaced since the store was opened");
    if (result == SPENT_OK) {
        sqlite3_extended_result_codes(state->db, 1);
        sqlite3_busy_timeout(state->db, BUSY_TIMEOUT_MS);
        bool prepared =
            exec(state->db, "PRAGMA query_only=ON") &&
            exec(state->db, "PRAGMA cell_size_check=ON") &&
            exec(state->db, "PRAGMA cache_size=-4096") && exec(state->db, READER_MMAP) &&
            prepare(state->db, FIND_KEY, &state->find_key) && prepare_read_version(state);
        for (int level = HINTED_LEVEL; prepared && level < LEVELS; ++level)
            prepared = prepare_probe(state, level);
        if (!prepared)
            result = fail_db(state, message);
    }
    return hand_over(state, result, opened);
}

// On a reader: each key looked up in the hinted levels, with the version of
// what was read, in one read transaction.
spent_result sqlite_look_ahead(sqlite_state *state, const uint8_t *keys, size_t count,
                               size_t key_length, spent_hint *hints, char *message) {
    if (!valid_key_length(key_length))
        return fail(message, state->shown.c_str(), "a key of the wrong length");
    uint64_t version = 0;
    if (!exec(state->db, "BEGIN") || !read_version(state, &version))
        return roll_back(state, message);
    const int id_length = static_cast<int>(key_length - QMTOKEN_SPENT_KEY_ID_OFFSET);
    const uint8_t *public_key = nullptr;
    int64_t key_id = 0;
    bool key_found = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *key = keys + i * key_length;
        if (public_key == nullptr || memcmp(public_key, key, SPENT_PUBLIC_KEY_BYTES) != 0) {
            if (!key_id_of(state, key, false, &key_id, &key_found))
                return roll_back(state, message);
            public_key = key;
        }
        bool seen = false;
        if (key_found && !probe_levels(state, HINTED_LEVEL, LEVELS, key_id,
                                       key + QMTOKEN_SPENT_KEY_ID_OFFSET, id_length, &seen))
            return roll_back(state, message);
        hints[i] = spent_hint{version, 1, static_cast<uint8_t>(seen)};
    }
    if (!exec(state->db, "COMMIT"))
        return roll_back(state, message);
    return SPENT_OK;
}

// Runs statement sql with the key_id bound; the rows it changed.
bool delete_of_key(sqlite_state *state, const std::string &sql, int64_t key_id, uint64_t *changed) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(state->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(statement, 1, key_id);
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    *changed = static_cast<uint64_t>(sqlite3_changes64(state->db));
    return done;
}

// The key's records leave every level, and the levels' counts follow.
spent_result sqlite_retire(sqlite_state *state, const uint8_t *public_key, uint64_t *removed,
                           char *message) {
    *removed = 0;
    if (!exec(state->db, "BEGIN IMMEDIATE"))
        return roll_back(state, message);
    int64_t key_id = 0;
    bool found = false;
    bool done = prepare_once(state->db, RETIRED, &state->retired) &&
                key_id_of(state, public_key, false, &key_id, &found);
    for (int level = 0; done && found && level < LEVELS; ++level) {
        uint64_t of_level = 0;
        done = delete_of_key(
            state, std::string("DELETE FROM ") + LEVEL_TABLES[level] + " WHERE key_id = ?1", key_id,
            &of_level);
        *removed += of_level;
        if (done) {
            sqlite3_bind_int64(state->retired, 1, level);
            sqlite3_bind_int64(state->retired, 2, static_cast<int64_t>(of_level));
            done = run(state, state->retired) >= 0;
        }
    }
    uint64_t keys_removed = 0;
    if (!done || (found && !delete_of_key(state, DELETE_KEY, key_id, &keys_removed)) ||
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
        sqlite3_prepare_v2(state->db, list_keys_sql().c_str(), -1, &query, nullptr) != SQLITE_OK)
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
                       size_t key_length, const spent_record_options *options, uint8_t *fresh,
                       char *message) {
    return sqlite_record(state_of(state), keys, count, key_length, options, fresh, message);
}

spent_result tidy_op(spent_engine_state *state, bool *owed, char *message) {
    return sqlite_tidy(state_of(state), owed, message);
}

spent_result open_reader_op(spent_engine_state *state, spent_engine_state **reader, char *message) {
    sqlite_state *opened = nullptr;
    const spent_result result = sqlite_open_reader(state_of(state), &opened, message);
    if (result == SPENT_OK)
        *reader = reinterpret_cast<spent_engine_state *>(opened);
    return result;
}

spent_result look_ahead_op(spent_engine_state *reader, const uint8_t *keys, size_t count,
                           size_t key_length, spent_hint *hints, char *message) {
    return sqlite_look_ahead(state_of(reader), keys, count, key_length, hints, message);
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
    "SQLite", sqlite_check_location, open_op,       record_op, retire_op, list_keys_op, close_op,
    tidy_op,  open_reader_op,        look_ahead_op,
};
