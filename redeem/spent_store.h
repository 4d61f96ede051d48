// The spent-token store: the keys of spent tokens (qmtoken_spent.h), kept
// by an engine chosen from the store's form. Every engine keeps the same
// contract: each call is one transaction, committed durably before it
// returns success; nothing of a failed call is committed (unless the commit
// went through and only its answer was lost).
#pragma once

#include "qmtoken_spent.h"

#include <cstddef>
#include <cstdint>

enum spent_result { SPENT_OK = 0, SPENT_FAILED = 1 };

// Why the last call failed, one line without its newline.
inline constexpr size_t SPENT_MESSAGE_BYTES = 512;

// The bytes of a public key in a spent key.
inline constexpr size_t SPENT_PUBLIC_KEY_BYTES = QMTOKEN_SPENT_KEY_ID_OFFSET;

// Called by list_keys once per recorded public key; a result other than 0
// stops the listing and becomes its result (SPENT_FAILED).
using spent_key_visitor = int (*)(void *context, const uint8_t *public_key, uint64_t spent);

// What a store's location is, before anything is opened.
enum spent_location_check {
    SPENT_LOCATION_USABLE,
    // A parameter that carries a secret (password, sslpassword, ...): a
    // command line shows it to every user of the machine.
    SPENT_LOCATION_NAMES_SECRET,
    // Neither a URI of an engine nor a plain path: a libpq keyword string,
    // for instance, or a URI of another scheme.
    SPENT_LOCATION_UNKNOWN_FORM,
};

// What a look-ahead (below) found of one key, for a later record call.
struct spent_hint {
    // The version of the store's merged parts the key was looked up in.
    uint64_t version;
    uint8_t known; // 0: not looked up; record looks the key up everywhere
    uint8_t seen;  // the key is recorded in the merged parts of that version
};

// How a record call may go about its work.
struct spent_record_options {
    // Per key, what a look-ahead found of it, or nullptr.
    const spent_hint *hints;
    // The caller calls tidy whenever it would wait otherwise, so that merges
    // inside the recording are left for a part over twice its share.
    bool tidied;
};

// An engine's state: an opaque handle, never defined; each engine keeps a
// state type of its own in its file (one type of this name in two files
// would break the one-definition rule) and casts the handle to it.
struct spent_engine_state;

// The operations of one engine, in the manner of SQLite's VFS. message has
// SPENT_MESSAGE_BYTES and gets why a call failed.
struct spent_engine_ops {
    // The engine's name in messages.
    const char *name;
    // Whether the location (of this engine's form) may be used as given.
    spent_location_check (*check_location)(const char *location);
    // Opens the store at location, creating it (and its tables) when missing.
    spent_result (*open)(spent_engine_state **state, const char *location, char *message);
    // Records count keys of key_length bytes each, laid one after another in
    // keys, in one transaction: fresh[i] is 1 when this call made the record
    // of key i, 0 when the key was recorded before (by an earlier call, by
    // another process, or earlier in this call). fresh is not set on failure.
    // options may be nullptr: no hints, merges inside the recording.
    spent_result (*record)(spent_engine_state *state, const uint8_t *keys, size_t count,
                           size_t key_length, const spent_record_options *options, uint8_t *fresh,
                           char *message);
    // Removes every record of the public key (SPENT_PUBLIC_KEY_BYTES) and the
    // key itself in one transaction; removed gets the count of its tokens.
    spent_result (*retire)(spent_engine_state *state, const uint8_t *public_key, uint64_t *removed,
                           char *message);
    // Each recorded public key with its count of spent tokens, in the order
    // of the keys' bytes, read in one transaction.
    spent_result (*list_keys)(spent_engine_state *state, spent_key_visitor visit, void *context,
                              char *message);
    void (*close)(spent_engine_state *state);
    // One bounded step of the merge work the store owes, in a transaction of
    // its own that waits for no other redeemer; owed gets whether more is
    // owed. A failed step loses no record.
    spent_result (*tidy)(spent_engine_state *state, bool *owed, char *message);
    // Optional (nullptr): a second connection of the open store, for
    // look_ahead on another thread; closed with close.
    spent_result (*open_reader)(spent_engine_state *state, spent_engine_state **reader,
                                char *message);
    // On a reader: the keys looked up, in a read transaction of their own, in
    // the parts of the store that only merges and retiring change (hints[i]
    // for key i), so that a record call that finds those parts unchanged for
    // a key looks it up only in the other parts.
    spent_result (*look_ahead)(spent_engine_state *reader, const uint8_t *keys, size_t count,
                               size_t key_length, spent_hint *hints, char *message);
};

struct spent_store {
    const spent_engine_ops *ops;
    spent_engine_state *state;
    char message[SPENT_MESSAGE_BYTES];
};

// The engine of the location's form (one table in spent_store.cpp): a
// postgresql:// or postgres:// URI names a PostgreSQL database; a plain path
// an SQLite file. nullptr for any other form.
const spent_engine_ops *spent_store_engine(const char *location);

spent_location_check spent_store_check_location(const char *location);

// Opens the store; on failure it holds nothing to close and message says
// why.
spent_result spent_store_open(spent_store *store, const char *location);

// The engine's record (above); a call of no keys succeeds at once.
spent_result spent_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                size_t key_length, uint8_t *fresh);
// The same with options (the engine's record, above).
spent_result spent_store_record_with(spent_store *store, const uint8_t *keys, size_t count,
                                     size_t key_length, const spent_record_options *options,
                                     uint8_t *fresh);
// The engine's tidy; a failure says why in message and loses no record.
spent_result spent_store_tidy(spent_store *store, bool *owed);
// A reader of the open store (the engine's open_reader), closed with
// spent_store_close; SPENT_FAILED, with message, when the engine has none.
spent_result spent_store_open_reader(spent_store *store, spent_store *reader);
spent_result spent_store_look_ahead(spent_store *reader, const uint8_t *keys, size_t count,
                                    size_t key_length, spent_hint *hints);
spent_result spent_store_retire(spent_store *store, const uint8_t *public_key, uint64_t *removed);
spent_result spent_store_list_keys(spent_store *store, spent_key_visitor visit, void *context);

void spent_store_close(spent_store *store);
