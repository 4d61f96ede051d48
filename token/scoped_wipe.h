// Part of the token scheme's interface to the project's C++ code (not
// installed: the installed interface is C): the wiping of the secrets that
// pass through that interface, such as the secret key of a target_record, a
// request_state and input keying material, by the scheme and its callers
// alike. explicit_bzero, unlike memset, is never left out as a dead store.
#pragma once

#include <cstddef>
#include <string.h>

// Wipes a secret when the scope that holds it ends, whatever the way out.
struct scoped_wipe {
    void *secret;
    size_t size;
    ~scoped_wipe() { explicit_bzero(secret, size); }
};
