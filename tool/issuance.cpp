// Not built yet: these commands arrive with their own change.
#include "qtu.h"
int run_ireq(const char *, int, char **) { return 1; }
int run_sign(const char *, int, char **) { return 1; }
int run_bsign(const char *, int, char **) { return 1; }
