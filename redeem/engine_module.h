// An engine built as a module of its own (a shared object with its library
// linked in, loaded with dlopen only for a store of its form), so that a
// program that never opens such a store never loads that library. The
// module's one exported symbol is its entry, which hands over its table of
// operations (spent_store.h): plain C types, nothing thrown across it. The
// program and the module each carry their own C++ runtime where it is linked
// statically, so neither frees what the other allocated.
#pragma once

#include "spent_store.h"

#include <cstddef>

// Raised whenever the operations or their contract change; with the size of
// the table, it keeps a program from using a module built from other sources.
inline constexpr unsigned SPENT_ENGINE_INTERFACE = 2;

extern "C" {
// The module's table of operations, or nullptr when interface or ops_size
// (the program's SPENT_ENGINE_INTERFACE and sizeof (spent_engine_ops)) are
// not those the module was built with. Defined by the module alone.
const spent_engine_ops *qtu_redeem_engine(unsigned interface, size_t ops_size);
}
using spent_module_entry = decltype(&qtu_redeem_engine);

// The name of the entry above, as dlsym finds it.
inline constexpr const char *SPENT_MODULE_ENTRY = "qtu_redeem_engine";
