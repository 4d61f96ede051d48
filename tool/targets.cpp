// Not built yet: these commands arrive with their own change.
#include "qtu.h"
int run_list(const char *, int, char **) { return 1; }
int run_keygen(const char *, int, char **) { return 1; }
int run_info(const char *, int, char **) { return 1; }
int run_strip(const char *, int, char **) { return 1; }
