// The PostgreSQL engine. Connection settings are libpq's own (the URI, its
// environment, the service file and the password file), with these made
// safe whatever they say:
//  - the tables are named with their schema ("public", or the URI's
//    schema=NAME), and search_path is pg_catalog alone, so that neither a
//    per-user schema nor options=-c search_path=pg_temp gives a redeemer a
//    store of its own; a system or temporary schema (pg_*) is refused;
//  - lock_timeout and statement_timeout are set (the URI's lock_timeout=MS
//    and statement_timeout=MS, else the defaults below), and the client
//    waits for an answer no longer than statement_timeout and a margin;
//    connect_timeout is 10 s unless the URI gives one;
//  - synchronous_commit below on (off, local, remote_write) is raised to on;
//  - a host that leaves this machine is reached with sslmode=verify-full
//    unless the URI names an sslmode itself (then with a warning when it is
//    weaker);
//  - parameters that libpq shows as secrets (password, sslpassword) are
//    refused in the location, which a command line shows to everyone.
// The store is four relations of the schema:
//  - spent_keys: each public key with its key number (key_id);
//  - spent_recent: the records of late, (key_id, token_id) with a B-tree
//    primary key; small, so that a new record lands on a page in memory;
//  - spent_merged: every older record, (4-byte key_id, token_id) in a heap
//    filled to the brim, found through a B-tree of a 64-bit hash of the
//    Token ID (20 bytes an entry against 36 for the bytea itself);
//  - spent_tokens: a view of both, for readers, backups and checks; its
//    name is that of the table of older programs, which an older redeemer
//    cannot insert into, so that it fails rather than record apart.
// A store of that older layout (the table spent_tokens) is moved into it
// in one transaction when it is first opened.
// A record call is one transaction sent in one round trip (a pipeline):
// BEGIN, a ROW EXCLUSIVE lock on spent_recent, per public key one statement
// that finds or makes its key_id and inserts the Token IDs absent from
// spent_merged into spent_recent (ON CONFLICT DO NOTHING RETURNING), the
// size of spent_recent, COMMIT. A concurrent transaction that records the
// same key first makes this one wait for its end and then skip the key.
// When spent_recent holds QUILLMERE_SPENT_MERGE_RECORDS records or more,
// the session that saw it merges, in a transaction of its own after its
// records are committed: under an advisory lock (one merger at a time) it
// takes ACCESS EXCLUSIVE on spent_recent, which waits for the recordings
// under way and holds new ones off, moves every row into spent_merged in
// the order of the hash and empties spent_recent (TRUNCATE), and commits.
// A recording therefore never looks into spent_merged while a merge moves
// rows into it: the key it is about to record is either still in
// spent_recent (its conflict) or already in spent_merged (its probe).
// Every transaction that touches the tokens locks spent_recent first and
// once, so no two wait for each other in a circle.
#include "postgres_store.h"
#include "spent_store.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <endian.h>
#include <libpq-fe.h>
#include <numeric>
#include <poll.h>
#include <string>
#include <vector>

// The defaults of the timeouts, in milliseconds.
inline constexpr int DEFAULT_LOCK_TIMEOUT_MS = 10000;
inline constexpr int DEFAULT_STATEMENT_TIMEOUT_MS = 60000;
// How much longer than statement_timeout the client waits for an answer.
inline constexpr int CLIENT_MARGIN_MS = 5000;
inline constexpr const char *DEFAULT_CONNECT_TIMEOUT_S = "10";
inline constexpr const char *DEFAULT_SCHEMA = "public";

namespace {

// The engine's state behind the opaque spent_engine_state of its handle.
struct postgres_state {
    PGconn *connection;
    int wait_ms;            // the longest wait for one answer
    bool broken;            // an answer was not awaited to its end: nothing more is sent
    int merge_pause;        // record calls left without a merge after one failed
    uint64_t merge_records; // records in spent_recent that start a merge
    // A record call left a merge for tidy.
    bool merge_owed;
    std::string find_key, record, recent_size, record_lock, retire_lock, delete_recent,
        delete_merged, delete_key, list_keys, merge_try, merge_lock, merge_move, merge_step,
        merge_step_last;
};

} // namespace

namespace {

// Two sessions that create the tables at once would collide in the
// catalogue: a transaction-wide advisory lock (any fixed number) lets one
// create them. Key numbers are never used again, even after a retired key's
// row is deleted. %1$s is the quoted schema, %2$s the token hash of
// token_id. An older store's table spent_tokens is moved into spent_merged
// and replaced by the view, in the same transaction.
constexpr const char *CREATE =
    "BEGIN; SELECT pg_advisory_xact_lock(5172281002); "
    "DO $$BEGIN IF to_regclass('%1$s.spent_keys') IS NOT NULL AND "
    "to_regclass('%1$s.spent_recent') IS NOT NULL AND "
    "to_regclass('%1$s.spent_merged_hash') IS NOT NULL AND "
    "(SELECT relkind FROM pg_class WHERE oid = to_regclass('%1$s.spent_tokens')) = 'v' "
    "THEN RETURN; END IF; "
    "CREATE TABLE IF NOT EXISTS %1$s.spent_keys ("
    "key_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, public_key bytea NOT NULL UNIQUE); "
    "CREATE TABLE IF NOT EXISTS %1$s.spent_recent ("
    "key_id integer NOT NULL, token_id bytea NOT NULL, PRIMARY KEY (key_id, token_id)); "
    "CREATE TABLE IF NOT EXISTS %1$s.spent_merged ("
    "key_id integer NOT NULL, token_id bytea NOT NULL) WITH (fillfactor = 100); "
    "CREATE INDEX IF NOT EXISTS spent_merged_hash ON %1$s.spent_merged ((%2$s)); "
    "IF (SELECT relkind FROM pg_class WHERE oid = to_regclass('%1$s.spent_tokens')) = 'r' THEN "
    "LOCK TABLE %1$s.spent_tokens IN ACCESS EXCLUSIVE MODE; "
    "INSERT INTO %1$s.spent_merged (key_id, token_id) SELECT key_id, token_id "
    "FROM %1$s.spent_tokens; DROP TABLE %1$s.spent_tokens; END IF; "
    "CREATE OR REPLACE VIEW %1$s.spent_tokens AS "
    "SELECT key_id, token_id FROM %1$s.spent_recent "
    "UNION ALL SELECT key_id, token_id FROM %1$s.spent_merged; END$$; COMMIT";
// Whether anything of the layout is missing (or spent_tokens is still the
// older program's table): seen again under the lock above, so that a
// session that finds the layout made meanwhile takes no lock that a
// recording or a merge holds.
constexpr const char *TABLES_MISSING =
    "SELECT to_regclass(format('%I.spent_keys', $1::text)) IS NULL OR "
    "to_regclass(format('%I.spent_recent', $1::text)) IS NULL OR "
    "to_regclass(format('%I.spent_merged_hash', $1::text)) IS NULL OR "
    "(SELECT relkind FROM pg_class WHERE oid = to_regclass(format('%I.spent_tokens', $1::text))) "
    "IS DISTINCT FROM 'v'";
constexpr const char *FIND_KEY = "SELECT key_id FROM %1$s.spent_keys WHERE public_key = $1";
// $1 the public key; $2 the Token IDs, one after another; $3 the length of
// each. The key's row is made when this statement's snapshot does not show
// it. When a concurrent transaction made it meanwhile, neither shows its
// key_id: the NULL fails the insert (NOT NULL, SQLSTATE 23502), which
// aborts the transaction before its COMMIT, and the call is tried again,
// when the row is seen. (DO UPDATE would return it, but needs the right to
// update, which a role that may only read and insert lacks.) Rows are inserted in the
// order of the IDs, which the caller sorts, so that sessions given the
// same tokens take their locks in one order and never wait for each other
// in a circle. %2$s and %3$s are the token hashes of m.token_id and
// t.token_id. The probe of spent_merged is a subquery with a LIMIT, which
// the planner keeps as one index probe per ID, where NOT EXISTS would let
// it read the whole index in a merge or hash join.
constexpr const char *RECORD =
    "WITH seen AS (SELECT key_id FROM %1$s.spent_keys WHERE public_key = $1), "
    "made AS (INSERT INTO %1$s.spent_keys (public_key) SELECT $1 WHERE NOT EXISTS "
    "(SELECT FROM seen) ON CONFLICT (public_key) DO NOTHING RETURNING key_id), "
    "k AS (SELECT (SELECT key_id FROM seen UNION ALL SELECT key_id FROM made LIMIT 1)::integer "
    "AS key_id) "
    "INSERT INTO %1$s.spent_recent (key_id, token_id) SELECT k.key_id, t.token_id FROM k, "
    "(SELECT i, substring($2 FROM i * $3 + 1 FOR $3) AS token_id "
    "FROM generate_series(0, length($2) / $3 - 1) AS i) AS t "
    "WHERE (SELECT 1 FROM %1$s.spent_merged m WHERE %2$s = %3$s "
    "AND m.token_id = t.token_id AND m.key_id = k.key_id LIMIT 1) IS NULL ORDER BY t.i "
    "ON CONFLICT DO NOTHING RETURNING token_id";
constexpr const char *RECENT_SIZE = "SELECT pg_relation_size('%1$s.spent_recent')";
// Recording takes ROW EXCLUSIVE on spent_recent before anything else, a
// merge ACCESS EXCLUSIVE, retiring SHARE ROW EXCLUSIVE: a retirement waits
// for the recordings and the merge under way and holds new ones off until
// it commits, so no recording can use the key_id of a key that is being
// removed, and no merge moves its rows meanwhile.
constexpr const char *BEGIN = "BEGIN";
constexpr const char *RECORD_LOCK = "LOCK TABLE %1$s.spent_recent IN ROW EXCLUSIVE MODE";
constexpr const char *RETIRE_LOCK =
    "BEGIN; LOCK TABLE %1$s.spent_recent IN SHARE ROW EXCLUSIVE MODE";
constexpr const char *DELETE_RECENT = "DELETE FROM %1$s.spent_recent WHERE key_id = $1";
constexpr const char *DELETE_MERGED = "DELETE FROM %1$s.spent_merged WHERE key_id = $1";
constexpr const char *DELETE_KEY = "DELETE FROM %1$s.spent_keys WHERE key_id = $1";
constexpr const char *LIST_KEYS =
    "SELECT k.public_key, coalesce(c.spent, 0) FROM %1$s.spent_keys k LEFT JOIN "
    "(SELECT key_id, count(*) AS spent FROM %1$s.spent_tokens GROUP BY key_id) c "
    "ON c.key_id = k.key_id ORDER BY k.public_key";
// One merger at a time (another fixed number); the size seen again under
// the lock, so that a merge just made by another session is not repeated.
constexpr const char *MERGE_TRY = "BEGIN; SELECT pg_try_advisory_xact_lock(5172281003)";
constexpr const char *MERGE_LOCK = "LOCK TABLE %1$s.spent_recent IN ACCESS EXCLUSIVE MODE; "
                                   "SELECT pg_relation_size('%1$s.spent_recent')";
constexpr const char *MERGE_MOVE =
    "INSERT INTO %1$s.spent_merged (key_id, token_id) SELECT key_id, token_id "
    "FROM %1$s.spent_recent ORDER BY %2$s; TRUNCATE %1$s.spent_recent; COMMIT";
// A merge in steps, for a stream's writer while it would wait: each step
// moves up to MERGE_STEP_ROWS of spent_recent's rows into spent_merged under
// the same locks as a whole merge, and the step that moves fewer empties
// spent_recent. Each holds recordings off for a short while instead of one
// merge holding them off for all of its rows.
constexpr const char *MERGE_STEP =
    "WITH moved AS (DELETE FROM %1$s.spent_recent WHERE ctid = ANY (ARRAY("
    "SELECT ctid FROM %1$s.spent_recent LIMIT 10000)) RETURNING key_id, token_id) "
    "INSERT INTO %1$s.spent_merged (key_id, token_id) SELECT key_id, token_id FROM moved "
    "ORDER BY %2$s";
constexpr uint64_t MERGE_STEP_ROWS = 10000;
constexpr const char *MERGE_STEP_LAST = "TRUNCATE %1$s.spent_recent; COMMIT";
// Records in spent_recent that start a merge, unless
// QUILLMERE_SPENT_MERGE_RECORDS says otherwise.
constexpr uint64_t DEFAULT_MERGE_RECORDS = 100000;
constexpr const char *MERGE_RECORDS_VARIABLE = "QUILLMERE_SPENT_MERGE_RECORDS";
constexpr Oid INT8_OID = 20;
constexpr Oid BYTEA_OID = 17;
constexpr Oid INT4_OID = 23;
constexpr Oid TEXT_OID = 25;
// A deadlock or serialization failure is retried this often.
constexpr int RETRIES = 5;

// libpq's messages span lines; the store's message is one.
spent_result fail(char *message, const char *why) {
    char *out = message;
    const size_t room = SPENT_MESSAGE_BYTES - 1;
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

// The hash of a Token ID that spent_merged is indexed by, of the column
// named: the same text in the index and in the probe, so that the planner
// can use the index.
std::string token_hash(const char *column) {
    return std::string("hashtextextended(encode(") + column + ", 'hex') COLLATE \"C\", 0)";
}

// The statement of a format: %1$s the quoted schema, %2$s and %3$s the
// token hashes of the columns named.
std::string with_schema(const char *format, const char *schema, const char *first = "token_id",
                        const char *second = "token_id") {
    const std::string a = token_hash(first), b = token_hash(second);
    const int length = snprintf(nullptr, 0, format, schema, a.c_str(), b.c_str());
    std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    snprintf(text.data(), text.size(), format, schema, a.c_str(), b.c_str());
    text.pop_back();
    return text;
}

long long milliseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Waits until the socket is ready for events or the deadline passes.
bool wait_socket(PGconn *connection, short events, long long deadline) {
    const long long left = deadline - milliseconds_now();
    if (left <= 0)
        return false;
    pollfd watched{PQsocket(connection), events, 0};
    int ready;
    do
        ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// A connection whose answer did not come whole is not used again: message
// says whether the server ran out of time or the connection failed.
void lose_connection(postgres_state *state, bool timed_out, char *message) {
    state->broken = true;
    if (timed_out) {
        char why[128];
        snprintf(why, sizeof why, "the server did not answer within %d ms", state->wait_ms);
        fail(message, why);
    } else {
        fail(message, PQerrorMessage(state->connection));
    }
}

// Of the results of one sending, *kept holds the first that failed, else
// the last; result is taken over (kept or cleared).
void keep_first_failure(PGresult **kept, PGresult *result) {
    if (*kept != nullptr && PQresultStatus(*kept) != PGRES_COMMAND_OK &&
        PQresultStatus(*kept) != PGRES_TUPLES_OK) {
        PQclear(result);
        return;
    }
    PQclear(*kept);
    *kept = result;
}

// The answer to the query just sent: its last result (the first that
// failed, if any), or nullptr with message set when the server did not
// answer in time or the connection failed. A late answer leaves the
// connection broken: nothing more is sent on it.
PGresult *await_answer(postgres_state *state, char *message) {
    PGconn *connection = state->connection;
    const long long deadline = milliseconds_now() + state->wait_ms;
    int flushed;
    while ((flushed = PQflush(connection)) == 1)
        if (!wait_socket(connection, POLLIN | POLLOUT, deadline) || PQconsumeInput(connection) == 0)
            break;
    bool late = false;
    while (flushed == 0 && PQisBusy(connection)) {
        if (!wait_socket(connection, POLLIN, deadline)) {
            late = true;
            break;
        }
        if (PQconsumeInput(connection) == 0)
            break;
    }
    if (flushed != 0 || late || PQisBusy(connection)) {
        lose_connection(state, late || flushed == 1, message);
        return nullptr;
    }
    // The first result that failed, else the last.
    PGresult *kept = nullptr;
    while (PGresult *result = PQgetResult(connection))
        keep_first_failure(&kept, result);
    if (kept == nullptr)
        fail(message, PQerrorMessage(connection));
    return kept;
}

// A query that failed is said in message, with the result cleared.
bool succeeded(PGresult *result, ExecStatusType wanted, char *message) {
    if (result == nullptr)
        return false;
    if (PQresultStatus(result) == wanted)
        return true;
    fail(message, PQresultErrorMessage(result));
    PQclear(result);
    return false;
}

PGresult *run_text(postgres_state *state, const char *sql, char *message) {
    if (state->broken || PQsendQuery(state->connection, sql) == 0) {
        fail(message,
             state->broken ? "the connection was given up" : PQerrorMessage(state->connection));
        return nullptr;
    }
    return await_answer(state, message);
}

// One statement with binary parameters and a binary answer.
PGresult *run_params(postgres_state *state, const char *sql, int count, const Oid *types,
                     const char *const *values, const int *lengths, char *message) {
    int formats[4] = {1, 1, 1, 1};
    if (state->broken ||
        PQsendQueryParams(state->connection, sql, count, types, values, lengths, formats, 1) == 0) {
        fail(message,
             state->broken ? "the connection was given up" : PQerrorMessage(state->connection));
        return nullptr;
    }
    return await_answer(state, message);
}

bool run_command(postgres_state *state, const char *sql, char *message) {
    PGresult *result = run_text(state, sql, message);
    if (!succeeded(result, PGRES_COMMAND_OK, message))
        return false;
    PQclear(result);
    return true;
}

void roll_back(postgres_state *state) {
    if (state->broken || PQstatus(state->connection) != CONNECTION_OK)
        return;
    char ignored[SPENT_MESSAGE_BYTES];
    if (PQtransactionStatus(state->connection) != PQTRANS_IDLE)
        run_command(state, "ROLLBACK", ignored);
}

bool is_retried(PGresult *result) {
    const char *code = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    // A deadlock, a serialization failure, or the NULL key_id of a key row
    // made by a concurrent transaction (RECORD).
    return code != nullptr &&
           (strcmp(code, "40P01") == 0 || strcmp(code, "40001") == 0 || strcmp(code, "23502") == 0);
}

// ---- the location ----

// qtu-redeem's own query parameters, taken out of the URI before libpq
// reads it (libpq refuses names it does not know).
struct own_parameters {
    std::string schema = DEFAULT_SCHEMA;
    int lock_timeout_ms = DEFAULT_LOCK_TIMEOUT_MS;
    int statement_timeout_ms = DEFAULT_STATEMENT_TIMEOUT_MS;
};

bool parse_milliseconds(const std::string &text, int *value) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = atoi(text.c_str());
    return *value > 0;
}

// The URI without qtu-redeem's parameters, which go into own; false after
// saying in message what is wrong with one.
bool take_own_parameters(const char *uri, std::string *rest, own_parameters *own, char *message) {
    const char *query = strchr(uri, '?');
    if (query == nullptr) {
        *rest = uri;
        return true;
    }
    rest->assign(uri, static_cast<size_t>(query - uri));
    std::string kept;
    const char *item = query + 1;
    while (true) {
        const char *end = strchr(item, '&');
        const std::string part(item,
                               end != nullptr ? static_cast<size_t>(end - item) : strlen(item));
        const size_t equals = part.find('=');
        const std::string name = part.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
        if (name == "schema") {
            if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
                                     std::string::npos) {
                fail(message, "schema= takes a name of lower-case letters, digits and _");
                return false;
            }
            own->schema = value;
        } else if (name == "lock_timeout" || name == "statement_timeout") {
            int *target =
                name == "lock_timeout" ? &own->lock_timeout_ms : &own->statement_timeout_ms;
            if (!parse_milliseconds(value, target)) {
                fail(message, (name + "= takes a number of milliseconds above 0").c_str());
                return false;
            }
        } else if (!part.empty()) {
            kept += kept.empty() ? "?" : "&";
            kept += part;
        }
        if (end == nullptr)
            break;
        item = end + 1;
    }
    *rest += kept;
    if (own->schema.compare(0, 3, "pg_") == 0) {
        fail(message, ("the schema " + own->schema +
                       " is a system or temporary schema: the store needs one that every "
                       "redeemer shares")
                          .c_str());
        return false;
    }
    return true;
}

// The libpq parameters of the location, with their values, kept in options
// (freed by the caller).
struct parsed_location {
    PQconninfoOption *options = nullptr;
    ~parsed_location() { PQconninfoFree(options); }
    const char *value(const char *keyword) const {
        for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; ++o)
            if (strcmp(o->keyword, keyword) == 0)
                return o->val;
        return nullptr;
    }
};

bool is_loopback(const char *host) {
    if (strcmp(host, "localhost") == 0)
        return true;
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, host, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool stays_here(const char *host) {
    return host[0] == '/' || host[0] == '@' || is_loopback(host);
}

// The i-th item of a comma-separated list, or "".
std::string item_of(const char *list, size_t i) {
    std::string text = list != nullptr ? list : "";
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) {
        start = text.find(',', start);
        if (start == std::string::npos)
            return "";
        ++start;
    }
    const size_t end = text.find(',', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

size_t items_in(const char *list) {
    return list == nullptr || list[0] == '\0' ? 0 : 1 + std::count(list, list + strlen(list), ',');
}

bool any_host_leaves(const char *hosts, const char *addresses) {
    const size_t count = std::max<size_t>({items_in(hosts), items_in(addresses), 1});
    bool leaves = false;
    for (size_t i = 0; i < count; ++i)
        leaves = leaves ||
                 postgres_host_needs_tls(item_of(hosts, i).c_str(), item_of(addresses, i).c_str());
    return leaves;
}

bool given(const char *value) {
    return value != nullptr && value[0] != '\0';
}

// Whether any host of the connection leaves this machine: the hosts of the
// URI, else of PGHOST and PGHOSTADDR; where neither names one and a service
// file may, those of libpq's own settings, read from a connection that is
// started and dropped before it sends anything.
bool leaves_machine(const parsed_location &parsed, const std::vector<const char *> &keywords,
                    const std::vector<const char *> &values) {
    const char *hosts = parsed.value("host"), *addresses = parsed.value("hostaddr");
    if (!given(hosts) && !given(addresses)) {
        hosts = getenv("PGHOST");
        addresses = getenv("PGHOSTADDR");
    }
    if (given(hosts) || given(addresses) ||
        (!given(parsed.value("service")) && !given(getenv("PGSERVICE"))))
        return any_host_leaves(hosts, addresses);
    PGconn *probe = PQconnectStartParams(keywords.data(), values.data(), 0);
    if (probe == nullptr)
        return true;
    PQconninfoOption *effective = PQconninfo(probe);
    hosts = addresses = nullptr;
    for (PQconninfoOption *o = effective; o != nullptr && o->keyword != nullptr; ++o) {
        if (strcmp(o->keyword, "host") == 0)
            hosts = o->val;
        else if (strcmp(o->keyword, "hostaddr") == 0)
            addresses = o->val;
    }
    const bool leaves = any_host_leaves(hosts, addresses);
    PQconninfoFree(effective);
    PQfinish(probe);
    return leaves;
}

// ---- the operations ----

spent_location_check postgres_check_location(const char *uri) {
    std::string rest;
    own_parameters own;
    char message[SPENT_MESSAGE_BYTES];
    if (!take_own_parameters(uri, &rest, &own, message))
        return SPENT_LOCATION_USABLE; // said when it is opened
    char *error = nullptr;
    parsed_location parsed;
    parsed.options = PQconninfoParse(rest.c_str(), &error);
    PQfreemem(error);
    for (PQconninfoOption *o = parsed.options; o != nullptr && o->keyword != nullptr; ++o)
        if (o->dispchar != nullptr && strchr(o->dispchar, '*') != nullptr && o->val != nullptr &&
            o->val[0] != '\0')
            return SPENT_LOCATION_NAMES_SECRET;
    return SPENT_LOCATION_USABLE;
}

void postgres_close(postgres_state *state) {
    if (state == nullptr)
        return;
    PQfinish(state->connection);
    delete state;
}

// Sets the session up: search_path, timeouts, synchronous_commit, tables,
// the planner.
bool set_up_session(postgres_state *state, const own_parameters &own, const char *quoted,
                    char *message) {
    char sql[512];
    snprintf(sql, sizeof sql,
             "SET search_path TO pg_catalog; SET lock_timeout TO %d; SET statement_timeout TO %d; "
             "SET idle_in_transaction_session_timeout TO %d",
             own.lock_timeout_ms, own.statement_timeout_ms, own.statement_timeout_ms);
    if (!run_command(state, sql, message))
        return false;
    // An answer is given only after its commit is on disk, and on the
    // synchronous standbys where there are any.
    PGresult *level = run_text(state, "SHOW synchronous_commit", message);
    if (!succeeded(level, PGRES_TUPLES_OK, message))
        return false;
    const std::string value = PQntuples(level) == 1 ? PQgetvalue(level, 0, 0) : "";
    PQclear(level);
    if ((value == "off" || value == "local" || value == "remote_write") &&
        !run_command(state, "SET synchronous_commit TO on", message))
        return false;
    // The tables are created only when missing, so that a role that may only
    // read and insert can redeem.
    const char *schema_values[1] = {own.schema.c_str()};
    const int schema_lengths[1] = {static_cast<int>(own.schema.size())};
    const Oid text_type[1] = {TEXT_OID};
    int formats[1] = {0};
    if (PQsendQueryParams(state->connection, TABLES_MISSING, 1, text_type, schema_values,
                          schema_lengths, formats, 0) == 0) {
        fail(message, PQerrorMessage(state->connection));
        return false;
    }
    PGresult *missing = await_answer(state, message);
    if (!succeeded(missing, PGRES_TUPLES_OK, message))
        return false;
    const bool create = PQntuples(missing) != 1 || strcmp(PQgetvalue(missing, 0, 0), "f") != 0;
    PQclear(missing);
    if (create && !run_command(state, with_schema(CREATE, quoted).c_str(), message))
        return false;
    // Until spent_merged is analysed the planner guesses that a hash is
    // shared by many rows and would rather read the whole table once per
    // chunk than probe its index: this session's statements probe it.
    return run_command(state, "SET enable_seqscan TO off", message);
}

// The records in spent_recent that start a merge: QUILLMERE_SPENT_MERGE_RECORDS
// when set, a positive number; false after saying why in message.
bool merge_records_setting(uint64_t *records, char *message) {
    const char *text = getenv(MERGE_RECORDS_VARIABLE);
    *records = DEFAULT_MERGE_RECORDS;
    if (text == nullptr)
        return true;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value == 0) {
        fail(message, (std::string(MERGE_RECORDS_VARIABLE) + " is \"" + text +
                       "\": it takes a number of records above 0")
                          .c_str());
        return false;
    }
    *records = value;
    return true;
}

spent_result postgres_open(postgres_state **opened, const char *uri, char *message) {
    std::string rest;
    own_parameters own;
    uint64_t merge_records = 0;
    if (!take_own_parameters(uri, &rest, &own, message) ||
        !merge_records_setting(&merge_records, message))
        return SPENT_FAILED;
    char *error = nullptr;
    parsed_location parsed;
    parsed.options = PQconninfoParse(rest.c_str(), &error);
    if (parsed.options == nullptr) {
        fail(message, error != nullptr ? error : "the URI cannot be read");
        PQfreemem(error);
        return SPENT_FAILED;
    }
    std::vector<const char *> keywords, values;
    for (PQconninfoOption *o = parsed.options; o->keyword != nullptr; ++o)
        if (o->val != nullptr && strcmp(o->keyword, "dbname") != 0) {
            keywords.push_back(o->keyword);
            values.push_back(o->val);
        }
    if (const char *dbname = parsed.value("dbname")) {
        keywords.push_back("dbname");
        values.push_back(dbname);
    }
    if (parsed.value("connect_timeout") == nullptr) {
        keywords.push_back("connect_timeout");
        values.push_back(DEFAULT_CONNECT_TIMEOUT_S);
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    const char *sslmode = parsed.value("sslmode");
    if (leaves_machine(parsed, keywords, values)) {
        if (sslmode == nullptr) {
            keywords.back() = "sslmode";
            values.back() = "verify-full";
            keywords.push_back(nullptr);
            values.push_back(nullptr);
        } else if (strcmp(sslmode, "verify-full") != 0) {
            fprintf(stderr,
                    "Warning: the spent-token store is reached over the network with "
                    "sslmode=%s: anyone on the path could answer for its server.\n",
                    sslmode);
        }
    }
    auto *state = new (std::nothrow) postgres_state{};
    if (state == nullptr)
        return fail(message, "out of memory");
    state->wait_ms = own.statement_timeout_ms + CLIENT_MARGIN_MS;
    state->merge_records = merge_records;
    state->connection = PQconnectdbParams(keywords.data(), values.data(), 0);
    bool ready = state->connection != nullptr;
    if (!ready)
        fail(message, "out of memory");
    else if (PQstatus(state->connection) != CONNECTION_OK) {
        fail(message, PQerrorMessage(state->connection));
        ready = false;
    }
    if (ready) {
        // "relation already exists, skipping" and the like are not for the
        // redeemer's standard error.
        PQsetNoticeProcessor(state->connection, ignore_notice, nullptr);
        PQsetnonblocking(state->connection, 1);
        char *quoted = PQescapeIdentifier(state->connection, own.schema.c_str(), own.schema.size());
        ready = quoted != nullptr;
        if (!ready)
            fail(message, PQerrorMessage(state->connection));
        else {
            state->find_key = with_schema(FIND_KEY, quoted);
            state->record = with_schema(RECORD, quoted, "m.token_id", "t.token_id");
            state->recent_size = with_schema(RECENT_SIZE, quoted);
            state->record_lock = with_schema(RECORD_LOCK, quoted);
            state->retire_lock = with_schema(RETIRE_LOCK, quoted);
            state->delete_recent = with_schema(DELETE_RECENT, quoted);
            state->delete_merged = with_schema(DELETE_MERGED, quoted);
            state->delete_key = with_schema(DELETE_KEY, quoted);
            state->list_keys = with_schema(LIST_KEYS, quoted);
            state->merge_try = MERGE_TRY;
            state->merge_lock = with_schema(MERGE_LOCK, quoted);
            state->merge_move = with_schema(MERGE_MOVE, quoted);
            state->merge_step = with_schema(MERGE_STEP, quoted);
            state->merge_step_last = with_schema(MERGE_STEP_LAST, quoted);
            ready = set_up_session(state, own, quoted, message);
            PQfreemem(quoted);
        }
    }
    if (!ready) {
        postgres_close(state);
        return SPENT_FAILED;
    }
    *opened = state;
    return SPENT_OK;
}

// The key_id of the public key in the transaction under way; found false
// when it has no row.
PGresult *key_id_of(postgres_state *state, const uint8_t *public_key, int64_t *key_id, bool *found,
                    char *message) {
    const char *values[1] = {reinterpret_cast<const char *>(public_key)};
    const int lengths[1] = {static_cast<int>(SPENT_PUBLIC_KEY_BYTES)};
    const Oid types[1] = {BYTEA_OID};
    PGresult *result =
        run_params(state, state->find_key.c_str(), 1, types, values, lengths, message);
    *found = result != nullptr && PQresultStatus(result) == PGRES_TUPLES_OK &&
             PQntuples(result) == 1 && PQgetlength(result, 0, 0) == 8;
    if (*found) {
        uint64_t big_endian;
        memcpy(&big_endian, PQgetvalue(result, 0, 0), 8);
        *key_id = static_cast<int64_t>(be64toh(big_endian));
    }
    return result; // a failure, for the caller to judge
}

// Marks fresh_at[j] for each Token ID of ids[] (sorted, each once, of
// id_length bytes) that the record statement returned as inserted.
void mark_fresh(const PGresult *result, const uint8_t *ids, size_t count, size_t id_length,
                uint8_t *const fresh_at[]) {
    const int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        if (static_cast<size_t>(PQgetlength(result, row, 0)) != id_length)
            continue;
        const auto *recorded = reinterpret_cast<const uint8_t *>(PQgetvalue(result, row, 0));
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
}

// One statement of a pipeline, with binary parameters.
struct pipelined {
    const char *sql;
    int count;
    const Oid *types;
    const char *const *values;
    const int *lengths;
};

// Sends the statements in one pipeline ended by a sync and awaits every
// answer: (*results)[i] gets statement i's result (the first that failed,
// else the last; PGRES_PIPELINE_ABORTED when an earlier one failed). false
// with message set, and the connection given up, when the server did not
// answer in time or the connection failed.
bool run_pipeline(postgres_state *state, const std::vector<pipelined> &statements,
                  std::vector<PGresult *> *results, char *message) {
    PGconn *connection = state->connection;
    results->assign(statements.size(), nullptr);
    if (state->broken || PQenterPipelineMode(connection) == 0) {
        fail(message, state->broken ? "the connection was given up" : PQerrorMessage(connection));
        return false;
    }
    const int formats[3] = {1, 1, 1};
    bool sent = true;
    for (const pipelined &statement : statements)
        sent =
            sent && PQsendQueryParams(connection, statement.sql, statement.count, statement.types,
                                      statement.values, statement.lengths, formats, 1) != 0;
    sent = sent && PQpipelineSync(connection) != 0;
    const long long deadline = milliseconds_now() + state->wait_ms;
    int flushed = sent ? 1 : -1;
    while (sent && (flushed = PQflush(connection)) == 1)
        if (!wait_socket(connection, POLLIN | POLLOUT, deadline) || PQconsumeInput(connection) == 0)
            break;
    bool late = false, synced = false, lost = flushed != 0;
    size_t index = 0;
    while (!lost && !synced) {
        while (PQisBusy(connection)) {
            if (!wait_socket(connection, POLLIN, deadline)) {
                late = lost = true;
                break;
            }
            if (PQconsumeInput(connection) == 0) {
                lost = true;
                break;
            }
        }
        if (lost)
            break;
        PGresult *result = PQgetResult(connection);
        if (result == nullptr) { // the end of one statement's results
            if (++index > statements.size() || PQstatus(connection) != CONNECTION_OK)
                lost = true;
            continue;
        }
        if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            synced = true;
            continue;
        }
        keep_first_failure(&(*results)[std::min(index, statements.size() - 1)], result);
    }
    if (lost) {
        lose_connection(state, late || flushed == 1, message);
        for (PGresult *&result : *results) {
            PQclear(result);
            result = nullptr;
        }
        return false;
    }
    PQexitPipelineMode(connection);
    return true;
}

enum attempt_result { ATTEMPT_DONE, ATTEMPT_AGAIN, ATTEMPT_FAILED };

// Judges a statement's result inside the transaction: the result is
// cleared; a failure rolls the transaction back.
attempt_result judge(postgres_state *state, PGresult *result, ExecStatusType wanted,
                     char *message) {
    if (result != nullptr && PQresultStatus(result) == wanted) {
        PQclear(result);
        return ATTEMPT_DONE;
    }
    const bool again = is_retried(result);
    if (result != nullptr)
        fail(message, PQresultErrorMessage(result));
    PQclear(result);
    roll_back(state);
    return again ? ATTEMPT_AGAIN : ATTEMPT_FAILED;
}

// The Token IDs of one public key in a record call.
struct key_group {
    const uint8_t *public_key;
    std::vector<uint8_t> ids; // sorted, each once
    std::vector<uint8_t *> fresh_at;
};

// One attempt at the whole transaction over the keys in order (first[]
// indexes, sorted, each key once), in one round trip; recent_bytes gets
// the size of spent_recent that it saw.
attempt_result record_once(postgres_state *state, const uint8_t *keys, size_t key_length,
                           const std::vector<size_t> &first, uint8_t *fresh, uint64_t *recent_bytes,
                           char *message) {
    auto key = [keys, key_length](size_t i) { return keys + i * key_length; };
    const size_t id_length = key_length - QMTOKEN_SPENT_KEY_ID_OFFSET;
    std::vector<key_group> groups;
    for (size_t i : first) {
        if (groups.empty() ||
            memcmp(groups.back().public_key, key(i), QMTOKEN_SPENT_KEY_ID_OFFSET) != 0)
            groups.push_back({key(i), {}, {}});
        const uint8_t *id = key(i) + QMTOKEN_SPENT_KEY_ID_OFFSET;
        groups.back().ids.insert(groups.back().ids.end(), id, id + id_length);
        groups.back().fresh_at.push_back(&fresh[i]);
    }
    const uint32_t length_value = htonl(static_cast<uint32_t>(id_length));
    const Oid types[3] = {BYTEA_OID, BYTEA_OID, INT4_OID};
    std::vector<std::array<const char *, 3>> values(groups.size());
    std::vector<std::array<int, 3>> lengths(groups.size());
    std::vector<pipelined> statements = {
        {BEGIN, 0, nullptr, nullptr, nullptr},
        {state->record_lock.c_str(), 0, nullptr, nullptr, nullptr}};
    for (size_t g = 0; g < groups.size(); ++g) {
        values[g] = {reinterpret_cast<const char *>(groups[g].public_key),
                     reinterpret_cast<const char *>(groups[g].ids.data()),
                     reinterpret_cast<const char *>(&length_value)};
        lengths[g] = {static_cast<int>(SPENT_PUBLIC_KEY_BYTES),
                      static_cast<int>(groups[g].ids.size()), 4};
        statements.push_back(
            {state->record.c_str(), 3, types, values[g].data(), lengths[g].data()});
    }
    statements.push_back({state->recent_size.c_str(), 0, nullptr, nullptr, nullptr});
    statements.push_back({"COMMIT", 0, nullptr, nullptr, nullptr});
    std::vector<PGresult *> results;
    if (!run_pipeline(state, statements, &results, message))
        return ATTEMPT_FAILED;
    attempt_result judged = ATTEMPT_DONE;
    for (size_t i = 0; i < results.size(); ++i) {
        const bool is_record = i >= 2 && i < 2 + groups.size();
        const bool is_size = i == 2 + groups.size();
        if (judged == ATTEMPT_DONE && is_record && PQresultStatus(results[i]) == PGRES_TUPLES_OK) {
            const key_group &group = groups[i - 2];
            mark_fresh(results[i], group.ids.data(), group.fresh_at.size(), id_length,
                       group.fresh_at.data());
        }
        if (judged == ATTEMPT_DONE && is_size && PQresultStatus(results[i]) == PGRES_TUPLES_OK &&
            PQntuples(results[i]) == 1 && PQgetlength(results[i], 0, 0) == 8) {
            uint64_t big_endian;
            memcpy(&big_endian, PQgetvalue(results[i], 0, 0), 8);
            *recent_bytes = be64toh(big_endian);
        }
        if (judged != ATTEMPT_DONE) {
            PQclear(results[i]);
            continue;
        }
        judged = judge(state, results[i], is_record || is_size ? PGRES_TUPLES_OK : PGRES_COMMAND_OK,
                       message);
    }
    return judged;
}

// The records that a spent_recent of so many bytes holds about, for Token
// IDs of id_length bytes: heap pages of 8 KiB, each row a 24-byte header,
// the key number, the ID with its 1-byte length, aligned to 8, and its
// 4-byte line pointer.
uint64_t recent_records(uint64_t bytes, size_t id_length) {
    const uint64_t row = (24 + 4 + 1 + id_length + 7) / 8 * 8 + 4;
    return bytes / 8192 * ((8192 - 24) / row);
}

// Record calls that make no attempt at a merge after one failed.
constexpr int MERGE_PAUSE_CALLS = 64;

// Moves every row of spent_recent into spent_merged in one transaction,
// unless another session is merging or has just merged. A failure leaves
// both as they were (the records of the call are committed before) and
// pauses merges in this session: a role without the rights to merge, say,
// records all the same, and a merge that waited too long for its lock is
// tried again later.
// A merger's transaction begun, with the advisory lock unless another
// session holds it (locked false), then ACCESS EXCLUSIVE on spent_recent and
// its size in bytes. false when a statement failed.
bool begin_merge(postgres_state *state, char *message, bool *locked, uint64_t *recent_bytes) {
    PGresult *tried = run_text(state, state->merge_try.c_str(), message);
    if (!succeeded(tried, PGRES_TUPLES_OK, message))
        return false;
    *locked = PQntuples(tried) == 1 && strcmp(PQgetvalue(tried, 0, 0), "t") == 0;
    PQclear(tried);
    if (!*locked)
        return true;
    PGresult *size = run_text(state, state->merge_lock.c_str(), message);
    if (!succeeded(size, PGRES_TUPLES_OK, message))
        return false;
    *recent_bytes = PQntuples(size) == 1 ? strtoull(PQgetvalue(size, 0, 0), nullptr, 10) : 0;
    PQclear(size);
    return true;
}

void merge(postgres_state *state, size_t id_length) {
    char message[SPENT_MESSAGE_BYTES];
    bool locked = false;
    uint64_t recent_bytes = 0;
    bool ok = begin_merge(state, message, &locked, &recent_bytes);
    const bool due =
        ok && locked && recent_records(recent_bytes, id_length) >= state->merge_records;
    if (due)
        ok = run_command(state, state->merge_move.c_str(), message);
    if (!ok)
        state->merge_pause = MERGE_PAUSE_CALLS;
    roll_back(state); // when nothing was due, or it failed
}

// One step of a merge (MERGE_STEP), unless another session is merging; more
// is whether rows are left for another. A failure pauses merges as merge's.
void merge_step(postgres_state *state, bool *more) {
    *more = false;
    char message[SPENT_MESSAGE_BYTES];
    bool locked = false;
    uint64_t recent_bytes = 0;
    bool ok = begin_merge(state, message, &locked, &recent_bytes);
    PGresult *moved = locked && ok ? run_text(state, state->merge_step.c_str(), message) : nullptr;
    ok = ok && (!locked || succeeded(moved, PGRES_COMMAND_OK, message));
    uint64_t rows = 0;
    if (locked && ok) {
        rows = strtoull(PQcmdTuples(moved), nullptr, 10);
        PQclear(moved);
        *more = rows >= MERGE_STEP_ROWS;
        ok = run_command(state, *more ? "COMMIT" : state->merge_step_last.c_str(), message);
        *more = *more && ok;
    }
    if (!ok)
        state->merge_pause = MERGE_PAUSE_CALLS;
    roll_back(state); // when another session merges, or it failed
}

spent_result postgres_record(postgres_state *state, const uint8_t *keys, size_t count,
                             size_t key_length, const spent_record_options *options, uint8_t *fresh,
                             char *message) {
    if (key_length <= QMTOKEN_SPENT_KEY_ID_OFFSET || key_length > QMTOKEN_SPENT_KEY_MAX_BYTES)
        return fail(message, "a key of the wrong length");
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
    for (int attempt = 0; attempt <= RETRIES; ++attempt) {
        memset(fresh, 0, count);
        uint64_t recent_bytes = 0;
        const attempt_result done =
            record_once(state, keys, key_length, first, fresh, &recent_bytes, message);
        if (done == ATTEMPT_DONE) {
            const size_t id_length = key_length - QMTOKEN_SPENT_KEY_ID_OFFSET;
            const uint64_t recent = recent_records(recent_bytes, id_length);
            // A caller that tidies merges when it would wait, unless
            // spent_recent has grown to twice the merge's size meanwhile.
            const bool tidied = options != nullptr && options->tidied;
            const uint64_t due = tidied && state->merge_records <= UINT64_MAX / 2
                                     ? 2 * state->merge_records
                                     : state->merge_records;
            if (state->merge_pause > 0) {
                --state->merge_pause;
            } else if (recent >= due) {
                merge(state, id_length);
                state->merge_owed = false;
            } else if (recent >= state->merge_records) {
                state->merge_owed = true;
            }
            return SPENT_OK;
        }
        if (done == ATTEMPT_FAILED || PQstatus(state->connection) != CONNECTION_OK)
            return SPENT_FAILED;
    }
    return SPENT_FAILED;
}

// A step of the merge a record call left, if any (a step's failures pause
// merges and lose nothing, so tidy itself never fails).
spent_result postgres_tidy(postgres_state *state, bool *owed, char *) {
    *owed = false;
    if (!state->merge_owed || state->merge_pause > 0 || state->broken)
        return SPENT_OK;
    merge_step(state, owed);
    state->merge_owed = *owed;
    return SPENT_OK;
}

spent_result postgres_retire(postgres_state *state, const uint8_t *public_key, uint64_t *removed,
                             char *message) {
    *removed = 0;
    for (int attempt = 0; attempt <= RETRIES; ++attempt) {
        attempt_result judged = judge(state, run_text(state, state->retire_lock.c_str(), message),
                                      PGRES_COMMAND_OK, message);
        int64_t key_id = 0;
        bool found = false;
        if (judged == ATTEMPT_DONE)
            judged = judge(state, key_id_of(state, public_key, &key_id, &found, message),
                           PGRES_TUPLES_OK, message);
        uint64_t count = 0;
        if (judged == ATTEMPT_DONE && found) {
            const uint64_t key_value = htobe64(static_cast<uint64_t>(key_id));
            const char *values[1] = {reinterpret_cast<const char *>(&key_value)};
            const int lengths[1] = {8};
            const Oid types[1] = {INT8_OID};
            for (const std::string *sql : {&state->delete_recent, &state->delete_merged}) {
                if (judged != ATTEMPT_DONE)
                    break;
                PGresult *deleted =
                    run_params(state, sql->c_str(), 1, types, values, lengths, message);
                if (deleted != nullptr && PQresultStatus(deleted) == PGRES_COMMAND_OK)
                    count += strtoull(PQcmdTuples(deleted), nullptr, 10);
                judged = judge(state, deleted, PGRES_COMMAND_OK, message);
            }
            if (judged == ATTEMPT_DONE)
                judged = judge(state,
                               run_params(state, state->delete_key.c_str(), 1, types, values,
                                          lengths, message),
                               PGRES_COMMAND_OK, message);
        }
        if (judged == ATTEMPT_DONE)
            judged = judge(state, run_text(state, "COMMIT", message), PGRES_COMMAND_OK, message);
        if (judged == ATTEMPT_DONE) {
            *removed = count;
            return SPENT_OK;
        }
        if (judged == ATTEMPT_FAILED || PQstatus(state->connection) != CONNECTION_OK)
            return SPENT_FAILED;
    }
    return SPENT_FAILED;
}

spent_result postgres_list_keys(postgres_state *state, spent_key_visitor visit, void *context,
                                char *message) {
    PGresult *result =
        run_params(state, state->list_keys.c_str(), 0, nullptr, nullptr, nullptr, message);
    if (!succeeded(result, PGRES_TUPLES_OK, message))
        return SPENT_FAILED;
    spent_result listed = SPENT_OK;
    for (int row = 0; row < PQntuples(result) && listed == SPENT_OK; ++row) {
        if (PQgetlength(result, row, 0) != static_cast<int>(SPENT_PUBLIC_KEY_BYTES) ||
            PQgetlength(result, row, 1) != 8)
            continue; // no row of this program's making
        uint64_t big_endian;
        memcpy(&big_endian, PQgetvalue(result, row, 1), 8);
        if (visit(context, reinterpret_cast<const uint8_t *>(PQgetvalue(result, row, 0)),
                  be64toh(big_endian)) != 0)
            listed = fail(message, "the listing could not be written");
    }
    PQclear(result);
    return listed;
}

} // namespace

bool postgres_host_needs_tls(const char *host, const char *hostaddr) {
    const bool host_here = host[0] == '\0' || stays_here(host);
    const bool address_here = hostaddr[0] == '\0' || is_loopback(hostaddr);
    return !(host_here && address_here);
}

namespace {

// The table's operations over the opaque handle.
postgres_state *state_of(spent_engine_state *state) {
    return reinterpret_cast<postgres_state *>(state);
}

spent_result open_op(spent_engine_state **opened, const char *location, char *message) {
    postgres_state *state = nullptr;
    const spent_result result = postgres_open(&state, location, message);
    if (result == SPENT_OK)
        *opened = reinterpret_cast<spent_engine_state *>(state);
    return result;
}

spent_result record_op(spent_engine_state *state, const uint8_t *keys, size_t count,
                       size_t key_length, const spent_record_options *options, uint8_t *fresh,
                       char *message) {
    return postgres_record(state_of(state), keys, count, key_length, options, fresh, message);
}

spent_result tidy_op(spent_engine_state *state, bool *owed, char *message) {
    return postgres_tidy(state_of(state), owed, message);
}

spent_result retire_op(spent_engine_state *state, const uint8_t *public_key, uint64_t *removed,
                       char *message) {
    return postgres_retire(state_of(state), public_key, removed, message);
}

spent_result list_keys_op(spent_engine_state *state, spent_key_visitor visit, void *context,
                          char *message) {
    return postgres_list_keys(state_of(state), visit, context, message);
}

void close_op(spent_engine_state *state) {
    postgres_close(state_of(state));
}

} // namespace

extern const spent_engine_ops spent_postgres_engine = {
    "PostgreSQL", postgres_check_location,
    open_op,      record_op,
    retire_op,    list_keys_op,
    close_op,     tidy_op,
    nullptr,      nullptr,
};
