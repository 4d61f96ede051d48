/*
 * Passes the process arguments to qtu_main and returns its result as exit status.
 */
#include "qtu.h"

int main(int argc, char **argv) {
    return qtu_main(argc, argv);
}
