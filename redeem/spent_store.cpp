// The spent-token store: the engines in one table keyed by the store's
// form, and each operation passed to the engine of the open store. The
// PostgreSQL engine is a module of its own (engine_module.h), loaded the
// first time a PostgreSQL store is checked or opened, so that a run on an
// SQLite file never loads libpq and the libraries it needs.
#include "spent_store.h"

#include "engine_module.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

// Each engine is one file that defines its table of operations.
extern const spent_engine_ops spent_sqlite_engine;

namespace {

// The module's place, relative to the directory of the running program:
// the same in an install tree (bin/ and lib/.../qtu-redeem/) and in the
// build tree, where the module is built at that place relative to the
// directories of the programs. Never a path from the environment, the
// current directory or a user.
constexpr const char *POSTGRES_MODULE = QTU_REDEEM_POSTGRES_MODULE;

struct loaded_engine {
    const spent_engine_ops *ops; // nullptr: not loaded, why says why
    char why[SPENT_MESSAGE_BYTES];
};

// A message cut to the store's message bytes where it is longer.
__attribute__((format(printf, 2, 3))) void say(char *message, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, SPENT_MESSAGE_BYTES, format, arguments);
    va_end(arguments);
}

loaded_engine load_postgres_module() {
    loaded_engine loaded{};
    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof program - 1) {
        say(loaded.why, "PostgreSQL: the engine's module cannot be found: the program's own "
                        "path cannot be read from /proc/self/exe");
        return loaded;
    }
    program[length] = '\0';
    char *slash = strrchr(program, '/');
    char path[PATH_MAX];
    if (slash == nullptr ||
        snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(slash - program), program,
                 POSTGRES_MODULE) >= static_cast<int>(sizeof path)) {
        say(loaded.why, "PostgreSQL: the engine's module cannot be found beside %s", program);
        return loaded;
    }
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char *error = dlerror();
        say(loaded.why, "PostgreSQL: the engine cannot be loaded: %s",
            error != nullptr ? error : path);
        return loaded;
    }
    // Kept loaded to the end of the process: its table is used from here on.
    const auto entry = reinterpret_cast<spent_module_entry>(dlsym(module, SPENT_MODULE_ENTRY));
    loaded.ops =
        entry != nullptr ? entry(SPENT_ENGINE_INTERFACE, sizeof(spent_engine_ops)) : nullptr;
    if (loaded.ops == nullptr) {
        say(loaded.why,
            "PostgreSQL: %s is not the engine of this qtu-redeem (another build or "
            "version)",
            path);
        dlclose(module);
    }
    return loaded;
}

// Loaded once, by whichever thread comes first.
const loaded_engine &postgres_module() {
    static const loaded_engine loaded = load_postgres_module();
    return loaded;
}

// The PostgreSQL engine's table in the registry: each operation loads the
// module (the first time) and passes the call on. A state exists only from
// the module's open, so the operations on one find the module loaded.
spent_location_check postgres_check_location(const char *location) {
    const spent_engine_ops *ops = postgres_module().ops;
    // Without the module, opening the store says why.
    return ops != nullptr ? ops->check_location(location) : SPENT_LOCATION_USABLE;
}

spent_result postgres_open(spent_engine_state **state, const char *location, char *message) {
    const loaded_engine &loaded = postgres_module();
    if (loaded.ops == nullptr) {
        say(message, "%s", loaded.why);
        return SPENT_FAILED;
    }
    return loaded.ops->open(state, location, message);
}

spent_result postgres_record(spent_engine_state *state, const uint8_t *keys, size_t count,
                             size_t key_length, const spent_record_options *options, uint8_t *fresh,
                             char *message) {
    return postgres_module().ops->record(state, keys, count, key_length, options, fresh, message);
}

spent_result postgres_tidy(spent_engine_state *state, bool *owed, char *message) {
    return postgres_module().ops->tidy(state, owed, message);
}

spent_result postgres_retire(spent_engine_state *state, const uint8_t *public_key,
                             uint64_t *removed, char *message) {
    return postgres_module().ops->retire(state, public_key, removed, message);
}

spent_result postgres_list_keys(spent_engine_state *state, spent_key_visitor visit, void *context,
                                char *message) {
    return postgres_module().ops->list_keys(state, visit, context, message);
}

void postgres_close(spent_engine_state *state) {
    postgres_module().ops->close(state);
}

// The module has no reader: its record call looks every key up on the
// server in one round trip.
constexpr spent_engine_ops postgres_loader = {
    "PostgreSQL",       postgres_check_location, postgres_open, postgres_record, postgres_retire,
    postgres_list_keys, postgres_close,          postgres_tidy, nullptr,         nullptr,
};

struct engine_form {
    const char *prefix; // nullptr: a plain path
    const spent_engine_ops *ops;
};

constexpr engine_form ENGINES[] = {
    {"postgresql://", &postgres_loader},
    {"postgres://", &postgres_loader},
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
    return spent_store_record_with(store, keys, count, key_length, nullptr, fresh);
}

spent_result spent_store_record_with(spent_store *store, const uint8_t *keys, size_t count,
                                     size_t key_length, const spent_record_options *options,
                                     uint8_t *fresh) {
    if (count == 0)
        return SPENT_OK;
    return store->ops->record(store->state, keys, count, key_length, options, fresh,
                              store->message);
}

spent_result spent_store_tidy(spent_store *store, bool *owed) {
    return store->ops->tidy(store->state, owed, store->message);
}

spent_result spent_store_open_reader(spent_store *store, spent_store *reader) {
    memset(reader, 0, sizeof *reader);
    if (store->ops->open_reader == nullptr) {
        snprintf(reader->message, sizeof reader->message, "%s: no reader", store->ops->name);
        return SPENT_FAILED;
    }
    if (store->ops->open_reader(store->state, &reader->state, reader->message) != SPENT_OK) {
        reader->state = nullptr;
        return SPENT_FAILED;
    }
    reader->ops = store->ops;
    return SPENT_OK;
}

spent_result spent_store_look_ahead(spent_store *reader, const uint8_t *keys, size_t count,
                                    size_t key_length, spent_hint *hints) {
    if (count == 0)
        return SPENT_OK;
    return reader->ops->look_ahead(reader->state, keys, count, key_length, hints, reader->message);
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
