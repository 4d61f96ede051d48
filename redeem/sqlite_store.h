// The embedded engine: one SQLite file, shared by the redeemers of one
// machine through its locks.
#pragma once

#include "spent_store.h"

spent_result sqlite_store_open(spent_store *store, const char *path);
spent_result sqlite_store_record(spent_store *store, const uint8_t *keys, size_t count,
                                 size_t key_length, uint8_t *fresh);
void sqlite_store_close(spent_store *store);
