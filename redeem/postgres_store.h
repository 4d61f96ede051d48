// The shared engine: a PostgreSQL database reached through libpq, for
// verifiers on many machines.
#pragma once

#include "spent_store.h"

spent_result postgres_store_open(spent_store *store, const char *uri);
spent_result postgres_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                   size_t key_length, uint8_t *fresh);
void postgres_store_close(spent_store *store);
bool postgres_store_names_password(const char *uri);
