// The spent-token store: the engines in one table keyed by the store's
// form, and each operation passed to the engine of the open store.
#include "spent_store.h"

#include <cctype>
#include <cstring>

// Each engine is one file that defines its table of operations.
extern const spent_engine_ops spent_sqlite_engine;
extern const spent_engine_ops spent_postgres_engine;

namespace {

struct engine_form {
    const char *prefix; // nullptr: a plain path
    const spent_engine_ops *ops;
};

constexpr engine_form ENGINES[] = {
    {"postgresql://", &spent_postgres_engine},
    {"postgres://", &spent_postgres_engine},
    {nullptr, &spent_sqlite_engine},
};

// A URI of some scheme ("name://..."), or a libpq keyword string
// ("host=db dbname=spent"): a name, maybe spaces, then '=' or "://". A file
// of such a name is still reached as "./name".
bool names_another_form(const char *location) {
    const char *c = location;
    while (*c == ' ' || *c == '\t')
        ++c;
    const char *name = c;
    while (isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '+' || *c == '-' ||
           *c == '.')
        ++c;
    if (c == name)
        return false;
    if (strncmp(c, "://", 3) == 0)
        return true;
    while (*c == ' ' || *c == '\t')
        ++c;
    return *c == '=';
}

} // namespace

const spent_engine_ops *spent_store_engine(const char *location) {
    for (const engine_form &form : ENGINES) {
        if (form.prefix == nullptr)
            return names_another_form(location) ? nullptr : form.ops;
        if (strncmp(location, form.prefix, strlen(form.prefix)) == 0)
            return form.ops;
    }
    return nullptr;
}

spent_location_check spent_store_check_location(const char *location) {
    const spent_engine_ops *ops = spent_store_engine(location);
    return ops == nullptr ? SPENT_LOCATION_UNKNOWN_FORM : ops->check_location(location);
}

spent_result spent_store_open(spent_store *store, const char *location) {
    memset(store, 0, sizeof *store);
    const spent_engine_ops *ops = spent_store_engine(location);
    if (ops == nullptr) {
        strcpy(store->message, "neither a postgresql:// URI nor a path");
        return SPENT_FAILED;
    }
    if (ops->open(&store->state, location, store->message) != SPENT_OK) {
        store->state = nullptr;
        return SPENT_FAILED;
    }
    store->ops = ops;
    return SPENT_OK;
}

spent_result spent_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                size_t key_length, uint8_t *fresh) {
    if (count == 0)
        return SPENT_OK;
    return store->ops->record(store->state, keys, count, key_length, fresh, store->message);
}

spent_result spent_store_retire(spent_store *store, const uint8_t *public_key, uint64_t *removed) {
    return store->ops->retire(store->state, public_key, removed, store->message);
}

spent_result spent_store_list_keys(spent_store *store, spent_key_visitor visit, void *context) {
    return store->ops->list_keys(store->state, visit, context, store->message);
}

void spent_store_close(spent_store *store) {
    if (store->ops != nullptr)
        store->ops->close(store->state);
    store->ops = nullptr;
    store->state = nullptr;
}
