// The PostgreSQL engine as a module (engine_module.h): its operations, each
// kept from letting an exception out into the program, which catches none
// and carries a C++ runtime of its own. An exception (std::string or
// std::vector out of memory) ends the call as a failure: a recording or a
// retirement then commits nothing, as its transaction is never committed.
#include "engine_module.h"
#include "spent_store.h"

#include <cstdio>
#include <new>

// postgres_store.cpp's table.
extern const spent_engine_ops spent_postgres_engine;

namespace {

template <typename Call> spent_result guarded(char *message, Call call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc &) {
        snprintf(message, SPENT_MESSAGE_BYTES, "PostgreSQL: out of memory");
    } catch (...) {
        snprintf(message, SPENT_MESSAGE_BYTES, "PostgreSQL: an unexpected failure in the engine");
    }
    return SPENT_FAILED;
}

spent_location_check check_location_op(const char *location) noexcept {
    try {
        return spent_postgres_engine.check_location(location);
    } catch (...) {
        // Opening the store says what is wrong.
        return SPENT_LOCATION_USABLE;
    }
}

spent_result open_op(spent_engine_state **state, const char *location, char *message) noexcept {
    return guarded(message, [&] { return spent_postgres_engine.open(state, location, message); });
}

spent_result record_op(spent_engine_state *state, const uint8_t *keys, size_t count,
                       size_t key_length, const spent_record_options *options, uint8_t *fresh,
                       char *message) noexcept {
    return guarded(message, [&] {
        return spent_postgres_engine.record(state, keys, count, key_length, options, fresh,
                                            message);
    });
}

spent_result tidy_op(spent_engine_state *state, bool *owed, char *message) noexcept {
    return guarded(message, [&] { return spent_postgres_engine.tidy(state, owed, message); });
}

spent_result retire_op(spent_engine_state *state, const uint8_t *public_key, uint64_t *removed,
                       char *message) noexcept {
    return guarded(
        message, [&] { return spent_postgres_engine.retire(state, public_key, removed, message); });
}

spent_result list_keys_op(spent_engine_state *state, spent_key_visitor visit, void *context,
                          char *message) noexcept {
    return guarded(message,
                   [&] { return spent_postgres_engine.list_keys(state, visit, context, message); });
}

void close_op(spent_engine_state *state) noexcept {
    try {
        spent_postgres_engine.close(state);
    } catch (...) {
        // Nothing is left to say: the program is done with the store.
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) const spent_engine_ops *
qtu_redeem_engine(unsigned interface, size_t ops_size) {
    static const spent_engine_ops guarded_ops = {
        spent_postgres_engine.name,
        check_location_op,
        open_op,
        record_op,
        retire_op,
        list_keys_op,
        close_op,
        tidy_op,
        nullptr,
        nullptr,
    };
    if (interface != SPENT_ENGINE_INTERFACE || ops_size != sizeof(spent_engine_ops))
        return nullptr;
    return &guarded_ops;
}
