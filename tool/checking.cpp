// Not built yet: these commands arrive with their own change.
#include "qtu.h"
int run_verify(const char *, int, char **) { return 1; }
int run_bverify(const char *, int, char **) { return 1; }
int run_inspect(const char *, int, char **) { return 1; }
