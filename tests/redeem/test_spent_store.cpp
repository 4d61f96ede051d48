// The spent-token store, each engine against a real database: SQLite in a
// temporary directory, PostgreSQL on a private server of its own
// (pg_server.sh), skipped where PostgreSQL is not installed. And the key of
// a spent token from the library.
#include "known_target.h"
#include "postgres_store.h"
#include "qmtoken_spent.h"
#include "spent_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Length of a key made of a public key and a 16-byte Token ID: with the 96 leading bytes the
// SpentKey test checks, 96 + 16 = 112. It is given as the key length where the result of a record
// call is checked by hand, so the keys of such a call must have exactly this size.
constexpr size_t KEY_LENGTH = QMTOKEN_SPENT_KEY_ID_OFFSET + 16; // 128 ID bits

using key_bytes = std::vector<uint8_t>;

// A public key of its own for each test, so that tests sharing a database
// never see each other's keys.
key_bytes random_bytes(size_t length) {
    // One generator serves the whole process and is seeded once from the system, so successive
    // calls go on along one sequence. Keys therefore differ from run to run, and a test may rely
    // on their being distinct but not on their values or order, unless it sets bytes itself.
    static std::mt19937_64 generator{std::random_device{}()};
    key_bytes bytes(length);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

// The two parts are joined without a separator or a length, so the Token ID is whatever follows
// the first QMTOKEN_SPENT_KEY_ID_OFFSET bytes. The public key given must have exactly that size,
// or the boundary moves.
key_bytes make_key(const key_bytes &public_key, const key_bytes &id) {
    key_bytes key(public_key);
    key.insert(key.end(), id.begin(), id.end());
    return key;
}

// The keys laid one after another, as a record call takes them.
key_bytes laid_out(const std::vector<key_bytes> &keys) {
    // No lengths go into the buffer. The reader finds key i at i times the one key length of the
    // call, so keys of different lengths must go in separate calls.
    key_bytes laid;
    for (const key_bytes &key : keys)
        laid.insert(laid.end(), key.begin(), key.end());
    return laid;
}

// Records the keys (all of one length) in one call; the fresh flags.
std::vector<int> record(spent_store *store, const std::vector<key_bytes> &keys) {
    // The list must not be empty, because the length of its first key stands for all of them.
    const key_bytes laid = laid_out(keys);
    // The flags start at 7, which is neither of the two answers, so a place the store leaves
    // unwritten cannot pass for 0 or 1 in the caller's comparison.
    std::vector<uint8_t> fresh(keys.size(), 7);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failed call
    // the flags are still returned, and the caller's comparison reports them as well.
    EXPECT_EQ(spent_store_record(store, laid.data(), keys.size(), keys[0].size(), fresh.data()),
              SPENT_OK)
        << store->message;
    return std::vector<int>(fresh.begin(), fresh.end());
}

// mkdtemp writes the name it chose over the X's, so the pattern has to be a writable array and not
// a pointer to a literal. The returned string is a copy, which outlives the array. Callers remove
// the directory themselves.
std::string temporary_directory() {
    char pattern[] = "/tmp/qtu-spent-test.XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return made;
}

// The private PostgreSQL server, started once for all tests of the suite.
struct postgres_server {
    // skipped holds the reason why there is no server and is empty when one runs. directory and
    // uri are filled only in that second case, so look at skipped before using them.
    std::string directory, uri, skipped;
};

// The server starts at the first call and not at program start, so a run that picks only SQLite
// tests starts none. The outcome is kept, a failed start included: later callers get the same
// reason without another attempt.
postgres_server &postgres() {
    static postgres_server server = [] {
        postgres_server started;
        // QTU_PG_SERVER is a string literal joined to the argument at compile time. On success the
        // script prints two lines, first the directory to hand back to its stop command, then the
        // connection URI.
        FILE *output = popen(QTU_PG_SERVER " start", "r");
        char line[4096];
        std::vector<std::string> lines;
        while (output != nullptr && fgets(line, sizeof line, output) != nullptr) {
            lines.emplace_back(line);
            // fgets keeps the newline, which would otherwise end up in the URI and in the stop
            // command. The script has to end both lines with one.
            lines.back().pop_back();
        }
        const int status = output != nullptr ? pclose(output) : -1;
        // Exit status 77 is read as PostgreSQL being absent. If popen failed, status is -1, which
        // does not count as a normal exit, so the next branch reports a server that did not start.
        // The same branch takes a script that succeeds but prints other than two lines.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            started.skipped = "PostgreSQL is not installed";
        else if (status != 0 || lines.size() != 2)
            started.skipped = "the private PostgreSQL server did not start";
        else {
            started.directory = lines[0];
            started.uri = lines[1];
            // Stopped when the test program ends, by a command kept apart
            // from this object, which is destroyed before the handler runs.
            static char stop[4200];
            snprintf(stop, sizeof stop, "%s stop '%s'", QTU_PG_SERVER, lines[0].c_str());
            // Handlers and static destructors run in reverse order of registration. This one is
            // registered while server is still being initialised, so the destructor of server
            // comes later in the list and runs first. The lambda can capture nothing, which is why
            // the command lies in a static array.
            atexit([] {
                if (system(stop) != 0)
                    fprintf(stderr, "could not stop the test server\n");
            });
        }
        return started;
    }();
    return server;
}

// The value picks the location in SetUp and also the SQL dialect and table names in run_sql and
// refusing_trigger, so a further engine needs a branch in each of them.
enum test_engine { ENGINE_SQLITE, ENGINE_POSTGRES };

// Each test of the engine suite gets a location: a new SQLite file, or the
// shared PostgreSQL database.
class EngineTest : public ::testing::TestWithParam<test_engine> {
  protected:
    void SetUp() override {
        if (GetParam() == ENGINE_POSTGRES) {
            // A skip returns from SetUp and the test body is not run, but TearDown still is. At
            // this point opened is false and directory is empty, so it has nothing to close or
            // remove.
            if (!postgres().skipped.empty())
                GTEST_SKIP() << postgres().skipped;
            location = postgres().uri;
        } else {
            directory = temporary_directory();
            location = directory + "/spent.sqlite";
        }
        // The assertion returns from SetUp when the open fails, so opened is set only for a store
        // that TearDown has to close.
        ASSERT_EQ(spent_store_open(&store, location.c_str()), SPENT_OK) << store.message;
        opened = true;
        public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    }
    void TearDown() override {
        if (opened)
            spent_store_close(&store);
        // directory stays empty for PostgreSQL, where no files belong to the test. The store is
        // closed before its directory goes, so SQLite can still finish its work on the files.
        if (!directory.empty()) {
            const std::string remove = "rm -rf " + directory;
            EXPECT_EQ(system(remove.c_str()), 0);
        }
    }
    // Makes a readable key under the test's current public key: the text is padded with zero bytes
    // to 16, or cut there. key("a") is the public key, then 0x61 and 15 zeros. A test that changes
    // public_key must do so before its first call of this method.
    key_bytes key(const char *id) const {
        key_bytes bytes(16, 0);
        memcpy(bytes.data(), id, std::min<size_t>(strlen(id), 16));
        return make_key(public_key, bytes);
    }

    std::string directory, location;
    spent_store store{};
    // Tells TearDown whether store needs closing. A test that closes the store itself has to clear
    // this and set it again after a successful reopening.
    bool opened = false;
    key_bytes public_key;
};

TEST_P(EngineTest, EachKeyIsFreshOnceAcrossCalls) {
    EXPECT_EQ(record(&store, {key("a"), key("b")}), (std::vector<int>{1, 1}));
    // The flags follow the order of the call, not that of the keys: c stands between two spent
    // keys and is the only one to get 1. The next call shows that c was recorded although its
    // neighbours were not fresh.
    EXPECT_EQ(record(&store, {key("a"), key("c"), key("b")}), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(record(&store, {key("c")}), (std::vector<int>{0}));
}

TEST_P(EngineTest, ARepeatedKeyIsFreshAtItsFirstPlaceOnly) {
    // x, y and z are new at places 0, 1 and 3. The other three places repeat a key of the same
    // call, so they must get 0 even though nothing was in the store when the call began.
    EXPECT_EQ(record(&store, {key("x"), key("y"), key("x"), key("z"), key("y"), key("x")}),
              (std::vector<int>{1, 1, 0, 1, 0, 0}));
}

// Hundreds of keys, each three times in a shuffled call: whichever way an
// engine groups a call's keys (SQLite inserts them in key order, so many at a
// time), only each key's first place is fresh.
TEST_P(EngineTest, ARepeatedKeyAmongManyIsFreshAtItsFirstPlaceOnly) {
    std::vector<key_bytes> distinct;
    for (int i = 0; i < 300; ++i)
        distinct.push_back(make_key(public_key, random_bytes(16)));
    std::vector<key_bytes> keys;
    for (int copy = 0; copy < 3; ++copy)
        keys.insert(keys.end(), distinct.begin(), distinct.end());
    // The fixed seed gives the same arrangement of the 900 places in each run with one standard
    // library, although the Token IDs differ. A failure that hangs on the arrangement therefore
    // comes back.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(30));
    std::vector<int> expected;
    std::vector<key_bytes> seen;
    for (const key_bytes &k : keys) {
        // The expected flags come from a plain search through the keys met so far, in call order.
        // It knows nothing of sorting or batches, so it cannot share a mistake with the engine's
        // way of grouping.
        const bool first = std::find(seen.begin(), seen.end(), k) == seen.end();
        expected.push_back(first ? 1 : 0);
        if (first)
            seen.push_back(k);
    }
    EXPECT_EQ(record(&store, keys), expected);
    // Each distinct key is now found spent, so the two repeats of a key did not undo or replace
    // the record made for its first place.
    EXPECT_EQ(record(&store, distinct), std::vector<int>(distinct.size(), 0));
}

TEST_P(EngineTest, KeysOfOtherPublicKeysAndOtherLengthsNeverCollide) {
    const key_bytes id = random_bytes(16);
    const key_bytes other_public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    // Each key goes in a call of its own because a call has one key length, and here there are
    // three: 112 bytes, then 111 and 113 for the shorter and longer Token IDs.
    EXPECT_EQ(record(&store, {make_key(public_key, id)}), (std::vector<int>{1}));
    EXPECT_EQ(record(&store, {make_key(other_public_key, id)}), (std::vector<int>{1}));
    // The same leading bytes as a shorter or longer Token ID.
    const key_bytes shorter(id.begin(), id.begin() + 15);
    key_bytes longer(id);
    // The added byte is zero on purpose. An engine that padded Token IDs with zeros to a fixed
    // width would take longer and id for the same key, and one that cut them would mix up shorter
    // and id.
    longer.push_back(0);
    EXPECT_EQ(record(&store, {make_key(public_key, shorter)}), (std::vector<int>{1}));
    EXPECT_EQ(record(&store, {make_key(public_key, longer)}), (std::vector<int>{1}));
    EXPECT_EQ(record(&store, {make_key(public_key, id)}), (std::vector<int>{0}));
}

TEST_P(EngineTest, KeysOfSeveralPublicKeysInOneCall) {
    const key_bytes other_public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    const key_bytes id = random_bytes(16), id2 = random_bytes(16);
    const key_bytes a1 = make_key(public_key, id), a2 = make_key(public_key, id2);
    const key_bytes b1 = make_key(other_public_key, id);
    // a1 and b1 carry the same Token ID under two public keys, so both are fresh, and their
    // repeats at the end are not. In the next call id2 is spent under public_key only, so it is
    // still fresh under the other one.
    EXPECT_EQ(record(&store, {b1, a1, a2, b1, a1}), (std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_EQ(record(&store, {a2, b1, make_key(other_public_key, id2)}),
              (std::vector<int>{0, 0, 1}));
}

TEST_P(EngineTest, RecordsOutliveTheConnectionAndAreSharedByAnother) {
    EXPECT_EQ(record(&store, {key("kept")}), (std::vector<int>{1}));
    // Both connections are open at once. Each has to find what the other recorded after both were
    // opened, which an answer from a connection's own memory would miss.
    spent_store second{};
    ASSERT_EQ(spent_store_open(&second, location.c_str()), SPENT_OK) << second.message;
    EXPECT_EQ(record(&second, {key("kept"), key("new")}), (std::vector<int>{0, 1}));
    EXPECT_EQ(record(&store, {key("new")}), (std::vector<int>{0}));
    spent_store_close(&second);
    spent_store_close(&store);
    // Cleared between closing and reopening. If the reopening fails, the assertion leaves the test
    // and TearDown must not close the store a second time.
    opened = false;
    ASSERT_EQ(spent_store_open(&store, location.c_str()), SPENT_OK) << store.message;
    opened = true;
    EXPECT_EQ(record(&store, {key("kept"), key("new"), key("third")}), (std::vector<int>{0, 0, 1}));
}

TEST_P(EngineTest, ManyKeysInOneCall) {
    std::vector<key_bytes> keys;
    for (int i = 0; i < 5000; ++i)
        keys.push_back(make_key(public_key, random_bytes(16)));
    const std::vector<int> all_fresh(keys.size(), 1), none_fresh(keys.size(), 0);
    EXPECT_EQ(record(&store, keys), all_fresh);
    // The second call brings the 5,000 keys in the opposite order, so finding them spent does not
    // depend on their coming in the order in which they were recorded.
    std::reverse(keys.begin(), keys.end());
    EXPECT_EQ(record(&store, keys), none_fresh);
}

TEST_P(EngineTest, AKeyOfTheWrongLengthIsRefused) {
    // A key of exactly the public key's length leaves no byte for a Token ID. The call must be
    // refused with a message, and the handle must stay usable: the last line records through the
    // same store.
    const key_bytes too_short(QMTOKEN_SPENT_KEY_ID_OFFSET, 1);
    uint8_t fresh = 7;
    EXPECT_EQ(spent_store_record(&store, too_short.data(), 1, too_short.size(), &fresh),
              SPENT_FAILED);
    EXPECT_STRNE(store.message, "");
    EXPECT_EQ(record(&store, {key("after")}), (std::vector<int>{1}));
}

// Runs sql on the store's database from outside the store; "" or why not.
std::string run_sql(test_engine engine, const std::string &location, const std::string &sql) {
    std::string failure;
    if (engine == ENGINE_SQLITE) {
        sqlite3 *db = nullptr;
        char *error = nullptr;
        // If the open fails, sqlite3_exec is not reached and error stays null, so the reason comes
        // from the handle. The text is copied into failure before the two calls below free the
        // message and the handle.
        if (sqlite3_open(location.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            failure = error != nullptr ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        sqlite3_close(db);
        return failure;
    }
    // A failed connection needs no check of its own. PQexec then gives a null result, whose status
    // is PGRES_FATAL_ERROR, and the connection still holds the reason.
    PGconn *connection = PQconnectdb(location.c_str());
    PGresult *result = PQexec(connection, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
        failure = PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    return failure;
}

std::string hex(const key_bytes &bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        // Two digits and the terminating zero fill the array. The leading zero of a byte such as
        // 0x0a must be kept, as SQL blob literals take an even number of digits.
        snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// A trigger that refuses one Token ID, made and dropped from outside.
std::string refusing_trigger(test_engine engine, const key_bytes &id, bool make) {
    if (engine == ENGINE_SQLITE)
        return make ? "CREATE TRIGGER refuse BEFORE INSERT ON spent_level0 WHEN NEW.token_id = X'" +
                          hex(id) + "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"
                    : "DROP TRIGGER refuse";
    return make ? "CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "IF NEW.token_id = '\\x" +
                      hex(id) +
                      "'::bytea THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; "
                      "END $$; CREATE TRIGGER refuse BEFORE INSERT ON public.spent_recent FOR EACH "
                      "ROW EXECUTE FUNCTION public.refuse()"
                : "DROP TRIGGER refuse ON public.spent_recent; DROP FUNCTION public.refuse()";
}

// The contract of every engine: nothing of a failed call is committed, also
// when the call holds keys of several public keys and fails at the last.
TEST_P(EngineTest, NothingOfAFailedCallIsCommitted) {
    // low and high differ in their first byte only. Whether an engine takes the keys in call order
    // or sorted by public key, the two records under low are already written when the refusal
    // under high comes, so there is something to undo.
    key_bytes low = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET), high = low;
    low[0] = 0x00; // recorded first by an engine that sorts the keys
    high[0] = 0xff;
    const key_bytes refused_id = random_bytes(16);
    const std::vector<key_bytes> keys = {
        make_key(low, random_bytes(16)), make_key(low, random_bytes(16)),
        make_key(high, random_bytes(16)), make_key(high, refused_id)};
    ASSERT_EQ(run_sql(GetParam(), location, refusing_trigger(GetParam(), refused_id, true)), "");
    const key_bytes laid = laid_out(keys);
    std::vector<uint8_t> fresh(keys.size(), 7);
    EXPECT_EQ(spent_store_record(&store, laid.data(), keys.size(), KEY_LENGTH, fresh.data()),
              SPENT_FAILED);
    // The engine's own words have to reach the caller's message. This also proves that the call
    // failed at the trigger and not for some other reason.
    EXPECT_NE(std::string(store.message).find("refused by the test"), std::string::npos)
        << store.message;
    ASSERT_EQ(run_sql(GetParam(), location, refusing_trigger(GetParam(), refused_id, false)), "");
    // With the trigger gone the same four keys are all fresh. Had the records under low been
    // committed by the failed call, the first two flags would be 0.
    EXPECT_EQ(record(&store, keys), (std::vector<int>{1, 1, 1, 1}));
}

// One row of the listing: a public key and how many records are spent under it. The defaulted
// comparison looks at both, so whole listings can be compared at once.
struct listed_key {
    key_bytes public_key;
    uint64_t spent;
    bool operator==(const listed_key &) const = default;
};

// The listing, of the given public keys only (the PostgreSQL database is
// shared by the tests of one program).
std::vector<listed_key> list(spent_store *store, const std::vector<key_bytes> &of) {
    struct context {
        const std::vector<key_bytes> *of;
        std::vector<listed_key> found;
    } seen{&of, {}};
    EXPECT_EQ(spent_store_list_keys(
                  store,
                  [](void *c, const uint8_t *public_key, uint64_t spent) {
                      auto *seen = static_cast<context *>(c);
                      key_bytes key(public_key, public_key + QMTOKEN_SPENT_KEY_ID_OFFSET);
                      for (const auto &wanted : *seen->of)
                          if (wanted == key)
                              seen->found.push_back({key, spent});
                      return 0;
                  },
                  &seen),
              SPENT_OK)
        << store->message;
    return seen.found;
}

TEST_P(EngineTest, RetiringAKeyRemovesItsRecordsAlone) {
    key_bytes other = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    // The first bytes make public_key sort before other, and its records are also made first. The
    // expected listing therefore holds whether an engine lists by key or by age. The byte must be
    // set before key() is called below, since that method copies public_key.
    public_key[0] = 0x01;
    other[0] = 0xfe;
    std::vector<key_bytes> mine, theirs;
    for (int i = 0; i < 3; ++i)
        mine.push_back(key(std::to_string(i).c_str()));
    for (int i = 0; i < 2; ++i)
        theirs.push_back(make_key(other, random_bytes(16)));
    record(&store, mine);
    record(&store, theirs);
    EXPECT_EQ(list(&store, {public_key, other}),
              (std::vector<listed_key>{{public_key, 3}, {other, 2}}));
    // A starting value that no correct answer here equals, so a count left unwritten is noticed.
    uint64_t removed = 99;
    ASSERT_EQ(spent_store_retire(&store, public_key.data(), &removed), SPENT_OK) << store.message;
    EXPECT_EQ(removed, 3u);
    EXPECT_EQ(list(&store, {public_key, other}), (std::vector<listed_key>{{other, 2}}));
    // A retired key's record is truly gone, so the same key is fresh again, while the other public
    // key's record still counts as spent.
    EXPECT_EQ(record(&store, {mine[0], theirs[0]}), (std::vector<int>{1, 0}));
    // Retiring a public key the store has never seen is a success that removes nothing, and the
    // count has to be overwritten: it still holds 3 from the call before.
    ASSERT_EQ(
        spent_store_retire(&store, random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET).data(), &removed),
        SPENT_OK);
    EXPECT_EQ(removed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(ENGINE_SQLITE, ENGINE_POSTGRES),
                         [](const auto &info) {
                             // The name becomes the last part of the test's full name, so it may
                             // hold only characters that GoogleTest allows there: letters, digits
                             // and, at a stretch, underscores.
                             return info.param == ENGINE_SQLITE ? "SQLite" : "PostgreSQL";
                         });

TEST(SpentStoreEngine, ChosenByTheFormOfTheLocation) {
    struct {
        const char *location;
        // The rows mark the borders between the forms. Only the two lower-case schemes with both
        // slashes choose PostgreSQL. Another scheme with slashes, or a text that begins with a
        // word and an equals sign, is refused and not taken for a file name. "a b=c" has a second
        // word before the sign, so it is a file.
        const char *engine; // nullptr: refused
    } cases[] = {
        {"postgresql://db.example/spent", "PostgreSQL"},
        {"postgres:///spent?host=/run/postgresql", "PostgreSQL"},
        {"spent.sqlite", "SQLite"},
        {"/var/lib/qtu/spent.sqlite", "SQLite"},
        {"postgresql:", "SQLite"},
        {"file:spent.sqlite", "SQLite"},
        {"./host=db dbname=spent", "SQLite"},
        {"a b=c", "SQLite"},
        // libpq keyword strings and URIs of other schemes.
        {"host=db dbname=spent user=r password=secret", nullptr},
        {"  dbname = spent", nullptr},
        {"service=spent", nullptr},
        {"POSTGRESQL://x", nullptr},
        {"sqlite:///var/lib/spent", nullptr},
    };
    for (const auto &c : cases) {
        const spent_engine_ops *ops = spent_store_engine(c.location);
        if (c.engine == nullptr) {
            EXPECT_EQ(ops, nullptr) << c.location;
            EXPECT_EQ(spent_store_check_location(c.location), SPENT_LOCATION_UNKNOWN_FORM);
        } else {
            ASSERT_NE(ops, nullptr) << c.location;
            EXPECT_STREQ(ops->name, c.engine) << c.location;
        }
    }
    spent_store store{};
    EXPECT_EQ(spent_store_open(&store, "host=db password=secret"), SPENT_FAILED);
    // The refused location holds a password, and error messages tend to end in logs, so the
    // message must not repeat the location's text.
    EXPECT_EQ(std::string(store.message).find("secret"), std::string::npos) << store.message;
}

TEST(SpentStoreEngine, SecretsInTheLocationAreSeen) {
    struct {
        const char *location;
        // A secret can stand before the @ sign or in a query parameter, and it need not be the
        // first parameter, as the fourth row shows. The same signs in a file path mean nothing:
        // the SQLite name with a colon and an @ is usable.
        spent_location_check check;
    } cases[] = {
        {"postgresql://user:secret@db/spent", SPENT_LOCATION_NAMES_SECRET},
        {"postgres:///spent?password=secret", SPENT_LOCATION_NAMES_SECRET},
        {"postgresql://user@db/spent?sslpassword=secret", SPENT_LOCATION_NAMES_SECRET},
        {"postgresql://user@db/spent?schema=spent&sslpassword=x", SPENT_LOCATION_NAMES_SECRET},
        {"postgresql://user@db/spent", SPENT_LOCATION_USABLE},
        {"postgresql:///spent?host=/tmp&sslmode=disable", SPENT_LOCATION_USABLE},
        {"/tmp/user:secret@db.sqlite", SPENT_LOCATION_USABLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(spent_store_check_location(c.location), c.check) << c.location;
}

TEST(SpentStoreEngine, TLSForEveryHostThatLeavesTheMachine) {
    struct {
        const char *host, *hostaddr;
        bool needs;
    } cases[] = {
        {"", "", false},
        {"/run/postgresql", "", false},
        {"@abstract", "", false},
        {"localhost", "", false},
        {"127.0.0.1", "", false},
        {"127.200.3.4", "", false},
        {"::1", "", false},
        {"", "127.0.0.1", false},
        {"db.example", "", true},
        {"db.example", "127.0.0.1", true}, // the server named is not this machine
        {"localhost", "192.0.2.7", true},
        {"192.0.2.7", "", true},
        {"128.0.0.1", "", true},
        {"::2", "", true},
        {"", "10.1.2.3", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(postgres_host_needs_tls(c.host, c.hostaddr), c.needs)
            << c.host << " / " << c.hostaddr;
}

// Gives each test an empty directory and no open store. Tests open and close their stores
// themselves, and have to close them before TearDown removes the files.
class SQLiteFileTest : public ::testing::Test {
  protected:
    void SetUp() override { directory = temporary_directory(); }
    void TearDown() override {
        const std::string remove = "rm -rf " + directory;
        EXPECT_EQ(system(remove.c_str()), 0);
    }
    std::string directory;
};

// Keeps the permission and special bits and drops the file type. A file that cannot be examined
// gives 0, so a missing file also fails a comparison with 0600.
mode_t file_mode(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

TEST_F(SQLiteFileTest, CreatedOwnerOnlyWhateverTheUmaskWithAWriteAheadLog) {
    // The two extremes: a mask of 0 takes no bits away and 0777 takes all of them. 0600 in both
    // cases means the store fixes the mode and does not inherit it. The mask appears in the file
    // name in decimal, so the second file is umask511.sqlite.
    for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
        const std::string path = directory + "/umask" + std::to_string(mask) + ".sqlite";
        const mode_t old = umask(mask);
        spent_store store{};
        const spent_result opened = spent_store_open(&store, path.c_str());
        // The umask belongs to the whole process, so it is put back before the assertion can leave
        // the test. Otherwise every file made later would come out with no permissions.
        umask(old);
        ASSERT_EQ(opened, SPENT_OK) << store.message;
        EXPECT_EQ(file_mode(path), 0600u) << "umask " << mask;
        key_bytes key = make_key(random_bytes(96), random_bytes(16));
        uint8_t fresh = 0;
        ASSERT_EQ(spent_store_record(&store, key.data(), 1, key.size(), &fresh), SPENT_OK);
        // The log is looked at while the store is open and after a write, because SQLite deletes
        // it when the last connection closes.
        EXPECT_EQ(file_mode(path + "-wal"), 0600u);
        spent_store_close(&store);
        sqlite3 *db = nullptr;
        // Write-ahead logging is kept in the database file, so a new plain connection reports it.
        // This shows that the mode was set for good and not only for the store's own connection.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *pragma = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &pragma, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(pragma), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(pragma, 0)), "wal");
        sqlite3_finalize(pragma);
        sqlite3_close(db);
    }
}

TEST_F(SQLiteFileTest, AnExistingFileKeepsItsModes) {
    const std::string path = directory + "/shared.sqlite";
    spent_store store{};
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    spent_store_close(&store);
    // 0640 lets a group read the file, as an operator might set it. The second opening must not
    // bring the mode back to the 0600 of a new file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    spent_store_close(&store);
    EXPECT_EQ(file_mode(path), 0640u);
}

TEST_F(SQLiteFileTest, SpecialSQLiteNamesAreFilesToo) {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The names are relative, so the test moves into its directory to have the files made there.
    // The earlier directory is entered again at the end, before TearDown removes this one.
    ASSERT_EQ(chdir(directory.c_str()), 0);
    // Given to SQLite as they stand, with URI names on, both could mean a database in memory,
    // whose records would vanish at closing. A file of that exact name with mode 0600 proves that
    // the records go to disk.
    for (const char *name : {":memory:", "file:spent?mode=memory"}) {
        spent_store store{};
        ASSERT_EQ(spent_store_open(&store, name), SPENT_OK) << store.message;
        spent_store_close(&store);
        EXPECT_EQ(file_mode(directory + "/" + name), 0600u) << name;
    }
    ASSERT_EQ(chdir(here), 0);
}

TEST_F(SQLiteFileTest, FailuresSayWhy) {
    const std::string not_a_database = directory + "/text.sqlite";
    FILE *text = fopen(not_a_database.c_str(), "w");
    ASSERT_NE(text, nullptr);
    // The file must not be empty: SQLite takes an empty file for a new database and would open it
    // without complaint.
    fputs("this is no database, only some text that is long enough to hold a header\n", text);
    fclose(text);
    struct {
        std::string location, message;
    } cases[] = {
        {not_a_database, not_a_database + ": file is not a database"},
        {directory + "/missing/spent.sqlite",
         directory + "/missing/spent.sqlite: No such file or directory"},
        {"", "(empty name): an SQLite store needs a file name"},
    };
    for (const auto &c : cases) {
        spent_store store{};
        EXPECT_EQ(spent_store_open(&store, c.location.c_str()), SPENT_FAILED) << c.location;
        EXPECT_EQ(std::string(store.message), c.message);
    }
}

// QUILLMERE_SPENT_MERGE_RECORDS set while the object lives.
struct merge_setting {
    // The setting is read when a store is opened, as the tests of bad values show by the open
    // failing, so the object has to be made before that. The destructor leaves the variable unset
    // whatever it held before. Copying is ruled out because the first copy destroyed would end the
    // setting for the others.
    explicit merge_setting(const char *value) { setenv("QUILLMERE_SPENT_MERGE_RECORDS", value, 1); }
    ~merge_setting() { unsetenv("QUILLMERE_SPENT_MERGE_RECORDS"); }
    merge_setting(const merge_setting &) = delete;
    merge_setting &operator=(const merge_setting &) = delete;
};

// The first column of each row of a query, as numbers.
std::vector<int64_t> numbers_of(const std::string &path, const std::string &sql) {
    std::vector<int64_t> numbers;
    sqlite3 *db = nullptr;
    sqlite3_stmt *query = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK)
        while (sqlite3_step(query) == SQLITE_ROW)
            numbers.push_back(sqlite3_column_int64(query, 0));
    else
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(query);
    sqlite3_close(db);
    return numbers;
}

// The tables are spent_level0 to spent_level2. New records enter at level 0 and merges carry them
// upwards, so the last level is STORE_LEVELS - 1.
constexpr int STORE_LEVELS = 3;

// The rows of each level, counted in its table and as its layout row says.
std::vector<int64_t> level_rows(const std::string &path) {
    std::vector<int64_t> rows;
    for (int level = 0; level < STORE_LEVELS; ++level)
        rows.push_back(
            numbers_of(path, "SELECT count(*) FROM spent_level" + std::to_string(level))[0]);
    // Each use of this function is also a check: the count that the layout keeps for a level must
    // equal the rows really there. A merge or a retirement that moved records without correcting
    // the layout would show here.
    EXPECT_EQ(numbers_of(path, "SELECT records FROM spent_layout ORDER BY level"), rows);
    return rows;
}

TEST_F(SQLiteFileTest, RecordsMovedThroughEveryLevelAreFreshOnceAndRetiredFromAll) {
    const merge_setting tiny("1"); // level shares of 1 and 32 records
    const std::string path = directory + "/levels.sqlite";
    spent_store store{};
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    const key_bytes mine = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    const key_bytes theirs = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    std::vector<key_bytes> all_mine, all_theirs;
    for (int call = 0; call < 100; ++call) {
        std::vector<key_bytes> keys;
        for (int i = 0; i < 9; ++i)
            keys.push_back(make_key(mine, random_bytes(16)));
        keys.push_back(make_key(theirs, random_bytes(16)));
        // The last element belongs to theirs, so it is left out of all_mine. Both lists must be
        // filled before the two repeats are added below, or those would be counted as records.
        all_mine.insert(all_mine.end(), keys.begin(), keys.end() - 1);
        all_theirs.push_back(keys.back());
        // A key of this call again, and one of an earlier call (by now in a
        // higher level).
        keys.push_back(keys[3]);
        // In the first two calls the middle of all_mine still lies in the current call: index 4 of
        // 9, then index 9 of 18. From the third on it is an earlier key: index 13 of 27 belongs to
        // the second call. Either way the expected flag is 0.
        keys.push_back(all_mine[all_mine.size() / 2]);
        std::vector<int> want(10, 1);
        want.insert(want.end(), {0, 0});
        ASSERT_EQ(record(&store, keys), want) << "call " << call;
    }
    const std::vector<int64_t> rows = level_rows(path);
    for (int level = 1; level < STORE_LEVELS; ++level)
        EXPECT_GT(rows[level], 0) << "level " << level << " holds nothing";
    // 100 calls with 10 new keys each make 1,000 records. The sum over the levels shows that none
    // was lost in a move and that none was left behind as a copy.
    EXPECT_EQ(rows[0] + rows[1] + rows[2], 1000);
    // Level 0 too, and each key is spent whatever level holds it, in another
    // connection as well.
    spent_store second{};
    ASSERT_EQ(spent_store_open(&second, path.c_str()), SPENT_OK) << second.message;
    const key_bytes newest = make_key(mine, random_bytes(16));
    EXPECT_EQ(record(&second, {newest}), (std::vector<int>{1}));
    EXPECT_GT(level_rows(path)[0], 0);
    all_mine.push_back(newest);
    EXPECT_EQ(record(&store, all_mine), std::vector<int>(all_mine.size(), 0));
    EXPECT_EQ(record(&second, all_theirs), std::vector<int>(all_theirs.size(), 0));
    std::vector<listed_key> listed = list(&store, {mine, theirs});
    ASSERT_EQ(listed.size(), 2u);
    // The order of the two rows is not fixed here, as both public keys are random. 901 is 9 keys
    // in each of 100 calls plus newest, and 100 is one key for each call.
    for (const auto &entry : listed)
        EXPECT_EQ(entry.spent, entry.public_key == mine ? 901u : 100u);
    uint64_t removed = 0;
    // The retirement goes through the second connection and is checked through the first, which
    // must not answer from anything it remembers about the levels.
    ASSERT_EQ(spent_store_retire(&second, mine.data(), &removed), SPENT_OK) << second.message;
    EXPECT_EQ(removed, 901u);
    EXPECT_EQ(list(&store, {mine, theirs}), (std::vector<listed_key>{{theirs, 100}}));
    const std::vector<int64_t> left = level_rows(path);
    EXPECT_EQ(left[0] + left[1] + left[2], 100);
    EXPECT_EQ(numbers_of(path, "SELECT count(*) FROM spent_tokens JOIN spent_keys USING (key_id) "
                               "WHERE public_key = x'" +
                                   hex(mine) + "'")[0],
              0);
    EXPECT_EQ(record(&store, {all_mine[0], all_theirs[0]}), (std::vector<int>{1, 0}));
    spent_store_close(&second);
    spent_store_close(&store);
}

TEST_F(SQLiteFileTest, AFailedMergeCommitsNothingOfItsCall) {
    const merge_setting tiny("1");
    const std::string path = directory + "/refused.sqlite";
    spent_store store{};
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    const key_bytes public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    const key_bytes first = make_key(public_key, random_bytes(16));
    const key_bytes second = make_key(public_key, random_bytes(16));
    // One record is just within the share of 1, so this call does not merge and level 1 is still
    // empty when the trigger is put on it.
    EXPECT_EQ(record(&store, {first}), (std::vector<int>{1}));
    ASSERT_EQ(run_sql(ENGINE_SQLITE, path,
                      "CREATE TRIGGER refuse BEFORE INSERT ON spent_level1 BEGIN "
                      "SELECT RAISE(ABORT, 'merge refused by the test'); END"),
              "");
    // Level 0 now holds two records, above its share: the call merges, and
    // the merge fails.
    uint8_t fresh = 7;
    EXPECT_EQ(spent_store_record(&store, second.data(), 1, second.size(), &fresh), SPENT_FAILED);
    EXPECT_NE(std::string(store.message).find("merge refused by the test"), std::string::npos)
        << store.message;
    // Only first is left. The insert of second into level 0 had worked before the merge failed, so
    // it must have been rolled back together with the merge.
    EXPECT_EQ(level_rows(path), (std::vector<int64_t>{1, 0, 0}));
    ASSERT_EQ(run_sql(ENGINE_SQLITE, path, "DROP TRIGGER refuse"), "");
    EXPECT_EQ(record(&store, {second, first}), (std::vector<int>{1, 0}));
    // second is fresh, because the failed call kept nothing. Level 0 then holds two records
    // against a share of 1, and the merge, no longer refused, moves one of them up.
    EXPECT_EQ(level_rows(path), (std::vector<int64_t>{1, 1, 0}));
    spent_store_close(&store);
}

TEST_F(SQLiteFileTest, AStoreOfTheSingleTableKeepsEveryRecordAndRefusesEarlierWriters) {
    // A store as the program before the levels made it.
    const std::string path = directory + "/single.sqlite";
    const key_bytes public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    std::vector<key_bytes> old_keys;
    // The journal mode stands before BEGIN because SQLite cannot change to it inside a
    // transaction. The single transaction then makes the 50 inserts one commit. The public key is
    // the first row of a new table, so its key_id is 1, which the inserts below rely on.
    std::string sql = "PRAGMA journal_mode=WAL; BEGIN; CREATE TABLE spent_keys ("
                      "key_id INTEGER PRIMARY KEY AUTOINCREMENT, public_key BLOB NOT NULL UNIQUE); "
                      "CREATE TABLE spent_tokens (key_id INTEGER NOT NULL, token_id BLOB NOT NULL, "
                      "PRIMARY KEY (key_id, token_id)) WITHOUT ROWID; "
                      "INSERT INTO spent_keys (public_key) VALUES (x'" +
                      hex(public_key) + "'); ";
    for (int i = 0; i < 50; ++i) {
        const key_bytes id = random_bytes(16);
        old_keys.push_back(make_key(public_key, id));
        sql += "INSERT INTO spent_tokens VALUES (1, x'" + hex(id) + "'); ";
    }
    ASSERT_EQ(run_sql(ENGINE_SQLITE, path, sql + "COMMIT"), "");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const merge_setting tiny("2");
    // The first pass finds 50 old records and adds 30. The second finds all 80 and adds 30 more,
    // so the listing must say 80, then 110. It would show an opening that converted the store a
    // second time or lost what the first had added.
    for (int opening = 0; opening < 2; ++opening) { // giving the levels, then as they are
        spent_store store{};
        ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
        EXPECT_EQ(record(&store, old_keys), std::vector<int>(old_keys.size(), 0));
        std::vector<key_bytes> new_keys;
        for (int i = 0; i < 30; ++i)
            new_keys.push_back(make_key(public_key, random_bytes(16)));
        EXPECT_EQ(record(&store, new_keys), std::vector<int>(new_keys.size(), 1));
        old_keys.insert(old_keys.end(), new_keys.begin(), new_keys.end());
        EXPECT_EQ(list(&store, {public_key}),
                  (std::vector<listed_key>{{public_key, old_keys.size()}}));
        spent_store_close(&store);
    }
    // The records of the old table are to be found in the last level and not fed through level 0.
    // At least 50 are there, and merges of the new keys may have added more.
    EXPECT_GE(level_rows(path)[STORE_LEVELS - 1], 50);
    // An earlier program still running on the store fails rather than
    // writing beside the levels.
    EXPECT_NE(run_sql(ENGINE_SQLITE, path,
                      "INSERT INTO spent_tokens VALUES (1, x'" + hex(random_bytes(16)) + "')"),
              "");
    EXPECT_EQ(numbers_of(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'spent_tokens' "
                               "AND type = 'view'"),
              (std::vector<int64_t>{1}));
}

// keys recorded with options; the fresh flag of each.
std::vector<int> record_with(spent_store *store, const std::vector<key_bytes> &keys,
                             const spent_record_options &options) {
    // Like record, but with the options of the call: the hints, one for each key in the same order
    // or null for none, and whether the caller will tidy afterwards. The hints are passed by
    // pointer and must live until the call returns.
    const key_bytes laid = laid_out(keys);
    std::vector<uint8_t> fresh(keys.size(), 9);
    EXPECT_EQ(spent_store_record_with(store, laid.data(), keys.size(), keys[0].size(), &options,
                                      fresh.data()),
              SPENT_OK)
        << store->message;
    return std::vector<int>(fresh.begin(), fresh.end());
}

// What a reader's look-ahead finds of the keys.
std::vector<spent_hint> look_ahead(spent_store *reader, const std::vector<key_bytes> &keys) {
    const key_bytes laid = laid_out(keys);
    std::vector<spent_hint> hints(keys.size());
    EXPECT_EQ(
        spent_store_look_ahead(reader, laid.data(), keys.size(), keys[0].size(), hints.data()),
        SPENT_OK)
        << reader->message;
    return hints;
}

// Whether the last level holds the key (of the public key's first row).
bool in_last_level(const std::string &path, const key_bytes &key) {
    const key_bytes id(key.begin() + QMTOKEN_SPENT_KEY_ID_OFFSET, key.end());
    // Compares the Token ID alone and not the public key, so the answer is exact only in a store
    // where no two public keys share that ID.
    return numbers_of(path, "SELECT count(*) FROM spent_level" + std::to_string(STORE_LEVELS - 1) +
                                " WHERE token_id = x'" + hex(id) + "'")[0] == 1;
}

// A hint stands in for the last level's lookup while that level cannot have
// changed for its key: a hint that lies (says a key recorded that is not)
// shows when it was taken. Another connection's merge or a retirement voids
// every hint; this connection's own moves void those of the keys they moved.
TEST_F(SQLiteFileTest, HintsAreTakenOnlyWhileTheyStillStand) {
    const merge_setting tiny("1"); // level shares of 1 and 32 records
    const std::string path = directory + "/hints.sqlite";
    spent_store store{}, reader{}, other{};
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    ASSERT_EQ(spent_store_open(&other, path.c_str()), SPENT_OK) << other.message;
    ASSERT_EQ(spent_store_open_reader(&store, &reader), SPENT_OK) << reader.message;
    const key_bytes public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    const key_bytes retired_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    auto fresh_keys = [&](size_t count) {
        std::vector<key_bytes> keys;
        for (size_t i = 0; i < count; ++i)
            keys.push_back(make_key(public_key, random_bytes(16)));
        return keys;
    };
    // Takes an honest hint for a key that was never recorded, checks that it says so, and turns it
    // round. A record call that believes it answers 0, and one that looks for itself answers 1, so
    // the flag tells which of the two happened.
    auto lie = [&](const key_bytes &key) {
        std::vector<spent_hint> hints = look_ahead(&reader, {key});
        EXPECT_EQ(hints[0].known, 1);
        EXPECT_EQ(hints[0].seen, 0);
        hints[0].seen = 1;
        return hints;
    };
    // Unchanged: the lie is taken, and the key is answered as spent.
    const key_bytes taken = fresh_keys(1)[0];
    std::vector<spent_hint> hints = lie(taken);
    // No connection has merged or retired anything since the hint was taken, so the false hint is
    // believed and the flag is 0 although the key was never recorded.
    EXPECT_EQ(record_with(&store, {taken}, {hints.data(), false}), (std::vector<int>{0}));
    // Moved into the last level by another connection since: looked up.
    const key_bytes after_merge = fresh_keys(1)[0];
    hints = lie(after_merge);
    // 200 records against shares of 1 and 32 force the other connection to fill the last level,
    // which the next line makes certain. The hint was taken before that, so the store must look
    // the key up and find it fresh.
    EXPECT_EQ(record(&other, fresh_keys(200)), std::vector<int>(200, 1));
    ASSERT_GT(level_rows(path)[STORE_LEVELS - 1], 0);
    EXPECT_EQ(record_with(&store, {after_merge}, {hints.data(), false}), (std::vector<int>{1}));
    // A retirement since, of another key: looked up.
    EXPECT_EQ(record(&store, {make_key(retired_key, random_bytes(16))}), (std::vector<int>{1}));
    const key_bytes after_retiring = fresh_keys(1)[0];
    // The hint is taken after the store's own last record call, so the retirement by the other
    // connection is the only thing between the hint and its use. It removes a record of another
    // public key, yet this hint is void too.
    hints = lie(after_retiring);
    uint64_t removed = 0;
    ASSERT_EQ(spent_store_retire(&other, retired_key.data(), &removed), SPENT_OK) << other.message;
    EXPECT_EQ(record_with(&store, {after_retiring}, {hints.data(), false}), (std::vector<int>{1}));
    spent_store_close(&reader);
    spent_store_close(&other);
    spent_store_close(&store);
}

// This connection's own merges void the hints of the keys they could have
// moved into the last level, and of those alone. In a new store the slices
// go in key order from the first key, so the smallest Token ID is the first
// to reach the last level.
TEST_F(SQLiteFileTest, AConnectionsOwnMovesVoidTheHintsOfTheKeysTheyMoved) {
    const merge_setting tiny("1"); // level shares of 1 and 32 records
    const std::string path = directory + "/moves.sqlite";
    spent_store store{}, reader{};
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    ASSERT_EQ(spent_store_open_reader(&store, &reader), SPENT_OK) << reader.message;
    const key_bytes public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    // All zeros sorts before every random Token ID and all 0xff after them, so it is certain which
    // key the merges take first and which they do not come to.
    const key_bytes moved = make_key(public_key, key_bytes(16, 0x00));
    const key_bytes untouched = make_key(public_key, key_bytes(16, 0xff));
    std::vector<key_bytes> others;
    for (int i = 0; i < 33; ++i)
        others.push_back(make_key(public_key, random_bytes(16)));
    EXPECT_EQ(record(&store, {moved, others[0]}), (std::vector<int>{1, 1}));
    ASSERT_EQ(level_rows(path), (std::vector<int64_t>{1, 1, 0})); // moved is in level 1
    // The hint for moved is true when taken, since the key is in level 1 and not yet in the last
    // one. It goes stale with the next call, without any lie.
    std::vector<spent_hint> hints = look_ahead(&reader, {moved, untouched});
    EXPECT_EQ(hints[0].seen, 0);
    hints[1].seen = 1; // a lie, to show whether it is taken
    // Level 1 over its share hands its first key, moved, to the last level.
    EXPECT_EQ(record(&store, std::vector<key_bytes>(others.begin() + 1, others.end())),
              std::vector<int>(32, 1));
    ASSERT_TRUE(in_last_level(path, moved));
    ASSERT_EQ(level_rows(path)[2], 1);
    // Both flags are 0 for opposite reasons. The stale hint for moved is dropped and the lookup
    // finds the key, while the lie about untouched is believed although that key is in no level.
    EXPECT_EQ(record_with(&store, {moved, untouched}, {hints.data(), false}),
              (std::vector<int>{0, 0}));
    // Still 34 records. A believed hint for moved would have let it be recorded a second time, and
    // untouched, answered as spent, was not written.
    EXPECT_EQ(numbers_of(path, "SELECT count(*) FROM spent_tokens")[0], 34);
    spent_store_close(&reader);
    spent_store_close(&store);
}

// A record call of a caller that tidies leaves merges to tidy until a level
// holds twice its share; tidy moves them in steps of an eighth of a slice,
// and waits for no other writer.
TEST_F(SQLiteFileTest, TidyMergesWhatARecordCallLeft) {
    const merge_setting small("8");
    const std::string path = directory + "/tidy.sqlite";
    spent_store store{};
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    const key_bytes public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    std::vector<key_bytes> keys;
    for (int i = 0; i < 14; ++i)
        keys.push_back(make_key(public_key, random_bytes(16)));
    // No hints, and a caller that tidies. With a share of 8 the call leaves up to 16 records in
    // level 0, so the 14 stay where they are.
    EXPECT_EQ(record_with(&store, keys, {nullptr, true}), std::vector<int>(14, 1));
    EXPECT_EQ(level_rows(path)[0], 14); // within twice the share of 8
    // Another writer holds the store: nothing is done, and nothing waits.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and holds it without changing anything, which
    // is enough to keep the store from writing.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Starts as true, so the false expected below must have been written by the call. A caller
    // looping while work is owed thus stops when another writer is busy.
    bool owed = true;
    EXPECT_EQ(spent_store_tidy(&store, &owed), SPENT_OK) << store.message;
    EXPECT_EQ(spent_store_tidy(&store, &owed), SPENT_OK) << store.message;
    EXPECT_FALSE(owed);
    EXPECT_EQ(level_rows(path)[0], 14);
    ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    int steps = 0;
    do {
        ASSERT_EQ(spent_store_tidy(&store, &owed), SPENT_OK) << store.message;
        // The bound ends the loop with a failure should tidy go on saying that work is owed.
        ASSERT_LT(++steps, 100);
    } while (owed);
    const std::vector<int64_t> rows = level_rows(path);
    EXPECT_LE(rows[0], 8);
    EXPECT_EQ(rows[0] + rows[1], 14);
    // Level 0 has to come down from 14 to 8 records, and an eighth of a slice of 8 is one record,
    // so at least 6 steps are needed.
    EXPECT_GE(steps, 6); // 1 record a step
    EXPECT_EQ(record(&store, keys), std::vector<int>(14, 0));
    // Past twice the share, the record call merges itself.
    std::vector<key_bytes> more;
    // 20 new records alone exceed the 16 that may be left, whatever level 0 still held, so the
    // record call has to merge although the caller said it would tidy.
    for (int i = 0; i < 20; ++i)
        more.push_back(make_key(public_key, random_bytes(16)));
    EXPECT_EQ(record_with(&store, more, {nullptr, true}), std::vector<int>(20, 1));
    EXPECT_LE(level_rows(path)[0], 16);
    spent_store_close(&store);
}

// The layout's rows of the levels above level 0 change only with their
// version, so a redeemer built before the versions fails rather than moving
// records under the hints of newer ones; a store made before the versions
// gets them at its first open and keeps its records.
TEST_F(SQLiteFileTest, TheLevelsVersionsRefuseEarlierMergersAndAreAddedToEarlierStores) {
    const merge_setting tiny("1");
    const std::string path = directory + "/versions.sqlite";
    const key_bytes public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    std::vector<key_bytes> keys;
    for (int i = 0; i < 100; ++i)
        keys.push_back(make_key(public_key, random_bytes(16)));
    spent_store store{};
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    EXPECT_EQ(record(&store, keys), std::vector<int>(100, 1));
    spent_store_close(&store);
    // Raises the count of level 1 without touching its version, as a program that knows no
    // versions would. The message has to tell the operator what is wrong, so its wording is
    // checked as well.
    EXPECT_NE(run_sql(ENGINE_SQLITE, path,
                      "UPDATE spent_layout SET records = records + 1 WHERE level = 1")
                  .find("older than the store"),
              std::string::npos);
    // Level 0 changes with plain record calls and moves nothing under a hint, so it needs no
    // version. Adding 0 runs the same update while the count stays true to the table.
    EXPECT_EQ(run_sql(ENGINE_SQLITE, path,
                      "UPDATE spent_layout SET records = records + 0 WHERE level = 0"),
              "");
    // Takes the trigger and then the column away, which gives the layout the form it had before
    // the versions. The records in the levels are not touched.
    ASSERT_EQ(run_sql(ENGINE_SQLITE, path,
                      "DROP TRIGGER spent_layout_versions; "
                      "ALTER TABLE spent_layout DROP COLUMN version"),
              "");
    ASSERT_EQ(spent_store_open(&store, path.c_str()), SPENT_OK) << store.message;
    EXPECT_EQ(numbers_of(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND "
                               "name = 'spent_layout_versions'"),
              (std::vector<int64_t>{1}));
    // All 100 keys are still spent after the versions were added, and the line below shows that
    // none was copied in the process.
    EXPECT_EQ(record(&store, keys), std::vector<int>(100, 0));
    EXPECT_EQ(level_rows(path)[0] + level_rows(path)[1] + level_rows(path)[2], 100);
    spent_store_close(&store);
}

TEST_F(SQLiteFileTest, TheMergeSettingIsAPositiveWholeNumber) {
    const std::string path = directory + "/setting.sqlite";
    const std::string refused =
        path + ": QUILLMERE_SPENT_MERGE_RECORDS is not a positive whole number of records";
    struct {
        const char *value;
        bool usable;
    } cases[] = {{"1", true},
                 {"8192", true},
                 {"0", false},
                 {"-4", false},
                 {"", false},
                 {" 5", false},
                 {"5 ", false},
                 {"12x", false},
                 {"+5", false},
                 {"0x10", false},
                 {"99999999999999999999", false}};
    for (const auto &c : cases) {
        const merge_setting given(c.value);
        spent_store store{};
        const spent_result opened = spent_store_open(&store, path.c_str());
        EXPECT_EQ(opened, c.usable ? SPENT_OK : SPENT_FAILED) << "'" << c.value << "'";
        // The first row creates the file, so later rows are refused on a store that opens well
        // under a usable setting. The failure therefore comes from the setting alone.
        if (opened == SPENT_OK)
            spent_store_close(&store);
        else
            EXPECT_EQ(std::string(store.message), refused) << "'" << c.value << "'";
    }
}

TEST(SpentKey, PublicKeyThenTheTokenIdCarried) {
    for (int id_bits : {1, 12, 128, 255, 256}) {
        const target_record record = known_target(id_bits);
        // Bits are rounded up to whole bytes: 12 bits give (12 + 7) / 8 = 2, so the key has 98
        // bytes and the token 48 + 2 = 50. 255 and 256 bits both give 32.
        const size_t id_length = (static_cast<size_t>(id_bits) + 7) / 8;
        EXPECT_EQ(qmtoken_spent_key_length(&record), 96 + id_length);
        uint8_t token[QMTOKEN_MAX_TOKEN_BYTES];
        for (size_t i = 0; i < sizeof token; ++i)
            token[i] = static_cast<uint8_t>(i * 7 + 3);
        std::array<uint8_t, QMTOKEN_SPENT_KEY_MAX_BYTES> key;
        key.fill(0xee);
        const size_t token_length = 48 + id_length;
        ASSERT_EQ(qmtoken_spent_key(token, token_length, &record, key.data()), QMTOKEN_SUCCESS);
        EXPECT_EQ(memcmp(key.data(), record.public_key, 96), 0);
        EXPECT_EQ(memcmp(key.data() + 96, token + 48, id_length), 0);
        for (size_t i = 96 + id_length; i < key.size(); ++i)
            EXPECT_EQ(key[i], 0xee) << "byte " << i << " past the key was written";
        // The signature takes no part in it.
        std::array<uint8_t, QMTOKEN_SPENT_KEY_MAX_BYTES> other;
        // Changes the first signature byte only. If the signature had a part in the key, a token
        // presented with an altered signature would count as a new one.
        token[0] ^= 0xff;
        ASSERT_EQ(qmtoken_spent_key(token, token_length, &record, other.data()), QMTOKEN_SUCCESS);
        EXPECT_EQ(memcmp(key.data(), other.data(), 96 + id_length), 0);
        // Only the exact token length is a token.
        EXPECT_EQ(qmtoken_spent_key(token, token_length + 1, &record, other.data()),
                  QMTOKEN_INVALID);
        EXPECT_EQ(qmtoken_spent_key(token, token_length - 1, &record, other.data()),
                  QMTOKEN_INVALID);
    }
    target_record unusable = known_target(128);
    // With its bits set to 0 the target has no Token ID to tell tokens apart by. The key length is
    // then 0, and even a token of 48 bytes, the bare signature, is refused rather than given a key
    // that all tokens would share.
    qmtoken_target_set_bits(&unusable, 0, 256);
    uint8_t token[QMTOKEN_MAX_TOKEN_BYTES] = {};
    uint8_t key[QMTOKEN_SPENT_KEY_MAX_BYTES];
    EXPECT_EQ(qmtoken_spent_key_length(&unusable), 0u);
    EXPECT_EQ(qmtoken_spent_key(token, 48, &unusable, key), QMTOKEN_INVALID);
}

} // namespace

namespace {

// The PostgreSQL layout: a schema of each test's own on the shared server,
// and merges forced by QUILLMERE_SPENT_MERGE_RECORDS.
class PostgresLayoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!postgres().skipped.empty())
            GTEST_SKIP() << postgres().skipped;
        // Six random bytes give twelve hex digits, so each test works on tables of its own and can
        // count whole tables, which the tests sharing one schema cannot do.
        schema = "layout_" + hex(random_bytes(6));
        // The parameter is added with an ampersand, so the server's URI must already carry a query
        // part. The schema is made here first, before any store is opened in it.
        location = postgres().uri + "&schema=" + schema;
        ASSERT_EQ(run_sql(ENGINE_POSTGRES, postgres().uri, "CREATE SCHEMA " + schema), "");
        public_key = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    }
    void TearDown() override {
        if (opened)
            spent_store_close(&store);
        // The setting lives in the environment of the whole process and would otherwise reach the
        // stores of later tests.
        unsetenv("QUILLMERE_SPENT_MERGE_RECORDS");
    }
    // Sets the variable before opening, because the store reads it then. SetUp opens nothing, so
    // each test can choose its own threshold or prepare the schema first.
    void open_store(const char *merge_records) {
        setenv("QUILLMERE_SPENT_MERGE_RECORDS", merge_records, 1);
        ASSERT_EQ(spent_store_open(&store, location.c_str()), SPENT_OK) << store.message;
        opened = true;
    }
    // The first value of a query on the shared database, as text.
    std::string value(const std::string &sql) const {
        PGconn *connection = PQconnectdb(postgres().uri.c_str());
        PGresult *result = PQexec(connection, sql.c_str());
        // Anything but a single row gives a text that begins with "failed: ", which cannot equal
        // an expected count. The value is copied into the string before PQclear frees the result.
        std::string text = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                               ? PQgetvalue(result, 0, 0)
                               : std::string("failed: ") + PQerrorMessage(connection);
        PQclear(result);
        PQfinish(connection);
        return text;
    }
    std::string rows(const char *table) const {
        return value("SELECT count(*) FROM " + schema + "." + table);
    }
    std::vector<key_bytes> keys_of(const key_bytes &of, size_t count) const {
        std::vector<key_bytes> keys;
        for (size_t i = 0; i < count; ++i)
            keys.push_back(make_key(of, random_bytes(16)));
        return keys;
    }
    // UINT64_MAX means that the key has no row in the listing at all, which differs from a row
    // that counts 0 records.
    uint64_t listed(const key_bytes &of) {
        struct found {
            const key_bytes *of;
            uint64_t spent = UINT64_MAX;
        } seen{&of};
        EXPECT_EQ(spent_store_list_keys(
                      &store,
                      [](void *c, const uint8_t *key, uint64_t spent) {
                          auto *seen = static_cast<found *>(c);
                          if (memcmp(key, seen->of->data(), QMTOKEN_SPENT_KEY_ID_OFFSET) == 0)
                              seen->spent = spent;
                          return 0;
                      },
                      &seen),
                  SPENT_OK)
            << store.message;
        return seen.spent;
    }

    std::string schema, location;
    spent_store store{};
    bool opened = false;
    key_bytes public_key;
};

template <typename T> std::vector<T> joined(std::vector<T> a, const std::vector<T> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records in both parts stay spent, the listing counts both, and retiring
// a key empties both of its records and of no other key's.
TEST_F(PostgresLayoutTest, RecordsInBothPartsAreSpentCountedAndRetired) {
    open_store("1000");
    const key_bytes other = random_bytes(QMTOKEN_SPENT_KEY_ID_OFFSET);
    const std::vector<key_bytes> merged = keys_of(public_key, 1200),
                                 recent = keys_of(public_key, 10), theirs = keys_of(other, 7);
    // All 1,200 records arrive in one call and pass the threshold of 1,000, so the same call
    // merges them and leaves spent_recent empty. The 17 that follow are far below it and stay
    // recent, which puts records of public_key in both parts.
    EXPECT_EQ(record(&store, merged), std::vector<int>(merged.size(), 1));
    // 1,200 records of 52 bytes fill more than the 1,000 records' pages.
    EXPECT_EQ(rows("spent_merged"), "1200");
    EXPECT_EQ(rows("spent_recent"), "0");
    EXPECT_EQ(record(&store, joined(recent, theirs)), std::vector<int>(17, 1));
    EXPECT_EQ(rows("spent_recent"), "17");
    EXPECT_EQ(rows("spent_merged"), "1200");
    const std::vector<key_bytes> fresh = keys_of(public_key, 3);
    std::vector<int> wanted(merged.size() + recent.size(), 0);
    wanted.insert(wanted.end(), {1, 1, 1});
    EXPECT_EQ(record(&store, joined(joined(merged, recent), fresh)), wanted);
    // 1,200 merged, 10 recent and 3 new records make 1,213. The retirement must report the same
    // number, or it missed one of the two parts.
    EXPECT_EQ(listed(public_key), 1213u);
    EXPECT_EQ(listed(other), 7u);
    uint64_t removed = 0;
    ASSERT_EQ(spent_store_retire(&store, public_key.data(), &removed), SPENT_OK) << store.message;
    EXPECT_EQ(removed, 1213u);
    EXPECT_EQ(rows("spent_merged"), "0");
    // The 7 records left are those of the other key. Those of public_key lay in the same table and
    // were removed from among them.
    EXPECT_EQ(rows("spent_recent"), "7");
    EXPECT_EQ(listed(public_key), UINT64_MAX);
    EXPECT_EQ(record(&store, theirs), std::vector<int>(theirs.size(), 0));
    EXPECT_EQ(record(&store, recent), std::vector<int>(recent.size(), 1));
}

// A merge is due once spent_recent holds the records set; a second session
// sees every record wherever it lies.
TEST_F(PostgresLayoutTest, AMergeMovesEveryRecordOnceUnderSeveralSessions) {
    open_store("1");
    spent_store second{};
    ASSERT_EQ(spent_store_open(&second, location.c_str()), SPENT_OK) << second.message;
    const std::vector<key_bytes> first = keys_of(public_key, 40), later = keys_of(public_key, 40);
    EXPECT_EQ(record(&store, first), std::vector<int>(40, 1));
    EXPECT_EQ(rows("spent_recent"), "0");
    // The 40 keys of the first session are already merged when the second session sees them, and
    // the other 40 are new. Both kinds in one call must come back in call order.
    EXPECT_EQ(record(&second, joined(first, later)),
              joined(std::vector<int>(40, 0), std::vector<int>(40, 1)));
    EXPECT_EQ(record(&store, later), std::vector<int>(40, 0));
    EXPECT_EQ(rows("spent_merged"), "80");
    // 80 rows in spent_merged and 80 distinct Token IDs over both parts mean that no record was
    // moved twice or left behind as a copy.
    EXPECT_EQ(value("SELECT count(DISTINCT token_id) FROM " + schema + ".spent_tokens"), "80");
    spent_store_close(&second);
}

// A caller that tidies leaves the merge to tidy until spent_recent holds
// twice the records set.
TEST_F(PostgresLayoutTest, TidyMergesWhatARecordCallLeft) {
    // 600 records of 52 bytes fill the pages of 628, 1,200 those of 1,256.
    open_store("500");
    const std::vector<key_bytes> first = keys_of(public_key, 600), later = keys_of(public_key, 600);
    EXPECT_EQ(record_with(&store, first, {nullptr, true}), std::vector<int>(600, 1));
    EXPECT_EQ(rows("spent_recent"), "600");
    bool owed = true;
    ASSERT_EQ(spent_store_tidy(&store, &owed), SPENT_OK) << store.message;
    // One step is enough for 600 records, so nothing is owed afterwards. The further call of tidy
    // shows that it may be called with nothing to do.
    EXPECT_FALSE(owed);
    EXPECT_EQ(rows("spent_recent"), "0");
    EXPECT_EQ(rows("spent_merged"), "600");
    ASSERT_EQ(spent_store_tidy(&store, &owed), SPENT_OK) << store.message; // nothing owed
    // The first 600 are found in spent_merged and add nothing. The later 600 stay recent because
    // they are below twice 500.
    EXPECT_EQ(record_with(&store, joined(first, later), {nullptr, true}),
              joined(std::vector<int>(600, 0), std::vector<int>(600, 1)));
    EXPECT_EQ(record_with(&store, later, {nullptr, true}), std::vector<int>(600, 0));
    EXPECT_EQ(rows("spent_recent"), "600");
    EXPECT_EQ(record_with(&store, keys_of(public_key, 700), {nullptr, true}),
              std::vector<int>(700, 1));
    EXPECT_EQ(rows("spent_recent"), "0"); // 1,300 records: merged by the call
    // 600 merged by tidy and 1,300 by the last record call make 1,900.
    EXPECT_EQ(rows("spent_merged"), "1900");
}

// Tidy merges in steps of 10,000 rows, each spent in one of the two parts
// between the steps, and the last step empties spent_recent.
TEST_F(PostgresLayoutTest, TidyMergesInStepsEachRecordInOnePart) {
    // 25,000 records lie above the 20,000 at which a merge is due and below the 40,000 at which
    // the record call would do it, so the whole merge is left to tidy.
    open_store("20000");
    const std::vector<key_bytes> keys = keys_of(public_key, 25000);
    EXPECT_EQ(record_with(&store, keys, {nullptr, true}), std::vector<int>(25000, 1));
    // The second step goes on although the 15,000 records left are below the threshold: a merge
    // once begun is carried through until spent_recent is empty.
    const std::vector<std::string> recent_after = {"15000", "5000", "0"};
    for (size_t step = 0; step < recent_after.size(); ++step) {
        bool owed = false;
        ASSERT_EQ(spent_store_tidy(&store, &owed), SPENT_OK) << store.message;
        EXPECT_EQ(owed, step + 1 < recent_after.size()) << "step " << step;
        EXPECT_EQ(rows("spent_recent"), recent_after[step]) << "step " << step;
        // Counting distinct records after each step shows that none is out of sight halfway. It
        // would not show a record lying in both parts, which the exact count of spent_merged after
        // the loop does.
        EXPECT_EQ(
            value("SELECT count(DISTINCT (key_id, token_id)) FROM " + schema + ".spent_tokens"),
            "25000");
    }
    EXPECT_EQ(rows("spent_merged"), "25000");
    EXPECT_EQ(record_with(&store, keys, {nullptr, true}), std::vector<int>(25000, 0));
}

// A role that may read and insert but not merge records all the same; its
// records stay recent until a session that may merges them.
TEST_F(PostgresLayoutTest, ARoleThatMayNotMergeRecordsAllTheSame) {
    open_store("1");
    const std::vector<key_bytes> made = keys_of(public_key, 5), theirs = keys_of(public_key, 300);
    EXPECT_EQ(record(&store, made), std::vector<int>(5, 1));
    // Roles belong to the whole server and not to a schema, so the name is built from the schema's
    // random one. The grant covers only tables that exist already, so the store has to be opened
    // before it.
    const std::string role = "r_" + schema;
    ASSERT_EQ(run_sql(ENGINE_POSTGRES, postgres().uri,
                      "CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " + schema + " TO " +
                          role + "; GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA " + schema +
                          " TO " + role),
              "");
    std::string as_role = location;
    // Swaps the user in the URI, from the four characters "qtu@" to the new role, and leaves
    // server, database and schema as they are.
    as_role.replace(as_role.find("qtu@"), 4, role + "@");
    spent_store limited{};
    ASSERT_EQ(spent_store_open(&limited, as_role.c_str()), SPENT_OK) << limited.message;
    // The 5 keys already merged are found through the right to read, and the 300 new ones are
    // inserted. A merge is due at a threshold of 1, but that the role may not do it must not fail
    // the call.
    EXPECT_EQ(record(&limited, joined(made, theirs)),
              joined(std::vector<int>(5, 0), std::vector<int>(300, 1)));
    EXPECT_EQ(record(&limited, theirs), std::vector<int>(300, 0));
    spent_store_close(&limited);
    EXPECT_EQ(rows("spent_recent"), "300");
    EXPECT_EQ(record(&store, {make_key(public_key, random_bytes(16))}), (std::vector<int>{1}));
    EXPECT_EQ(rows("spent_recent"), "0");
    // The next call of a session with full rights carries over everything that waits: 5 + 300 + 1
    // = 306.
    EXPECT_EQ(rows("spent_merged"), "306");
    EXPECT_EQ(record(&store, theirs), std::vector<int>(300, 0));
}

TEST_F(PostgresLayoutTest, TheMergeSettingTakesAPositiveNumber) {
    for (const char *careless : {"0", "-5", "x", "", "12k", " 3", "99999999999999999999999"}) {
        // Set directly and not through open_store, which expects the open to succeed. The message
        // has to quote the value as given, so that even an empty one or one with a leading space
        // can be recognised.
        setenv("QUILLMERE_SPENT_MERGE_RECORDS", careless, 1);
        spent_store refused{};
        EXPECT_EQ(spent_store_open(&refused, location.c_str()), SPENT_FAILED) << careless;
        EXPECT_EQ(std::string(refused.message),
                  std::string("PostgreSQL: QUILLMERE_SPENT_MERGE_RECORDS is \"") + careless +
                      "\": it takes a number of records above 0")
            << careless;
    }
}

// A store of the older layout (one table spent_tokens of bigint key
// numbers) is moved in when first opened: its records stay spent and
// counted, and an older program can no longer record beside it.
TEST_F(PostgresLayoutTest, AStoreOfTheOlderLayoutKeepsItsRecords) {
    const key_bytes id1 = random_bytes(16), id2 = random_bytes(16);
    const std::string s = schema;
    // The tables are made by hand before any store is opened in the schema, so the opening meets
    // the older layout and not its own. The two records are inserted by joining the key's row with
    // their Token IDs, so its number need not be known.
    ASSERT_EQ(run_sql(ENGINE_POSTGRES, postgres().uri,
                      "CREATE TABLE " + s +
                          ".spent_keys (key_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                          "public_key bytea NOT NULL UNIQUE); CREATE TABLE " +
                          s +
                          ".spent_tokens (key_id bigint NOT NULL, token_id bytea NOT NULL, "
                          "PRIMARY KEY (key_id, token_id)); INSERT INTO " +
                          s + ".spent_keys (public_key) VALUES ('\\x" + hex(public_key) +
                          "'); INSERT INTO " + s + ".spent_tokens SELECT key_id, t FROM " + s +
                          ".spent_keys, (VALUES ('\\x" + hex(id1) + "'::bytea), ('\\x" + hex(id2) +
                          "'::bytea)) AS v(t)"),
              "");
    // So high a threshold that no merge comes due in this test. The 2 rows found in spent_merged
    // below were therefore put there by the opening, and the record added since stays out of them.
    open_store("100000");
    EXPECT_EQ(listed(public_key), 2u);
    EXPECT_EQ(record(&store, {make_key(public_key, id2), make_key(public_key, random_bytes(16)),
                              make_key(public_key, id1)}),
              (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(value("SELECT relkind FROM pg_class WHERE oid = '" + s + ".spent_tokens'::regclass"),
              "v");
    EXPECT_EQ(rows("spent_merged"), "2");
    // The clause tells PostgreSQL to pass over duplicates quietly, as an older program might, but
    // the insert must still end in an error. Otherwise that program would take its token for
    // recorded. The count after it stays at 3.
    EXPECT_NE(run_sql(ENGINE_POSTGRES, postgres().uri,
                      "INSERT INTO " + s +
                          ".spent_tokens (key_id, token_id) VALUES (1, '\\x00') "
                          "ON CONFLICT DO NOTHING"),
              "");
    EXPECT_EQ(listed(public_key), 3u);
}

} // namespace
