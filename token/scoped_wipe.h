// Wipes a secret when the scope that holds it ends, whatever the way out.
#pragma once

#include <cstddef>
#include <string.h>

struct scoped_wipe {
    void *secret;
    size_t size;
    ~scoped_wipe() { explicit_bzero(secret, size); }
};
