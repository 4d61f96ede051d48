/*
 * Hands the command line to redeem_main, whose result becomes the exit status.
 */
#include "redeem.h"

int main(int argc, char **argv) {
    return redeem_main(argc, argv);
}
