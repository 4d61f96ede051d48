/*
 * Hands the arguments to request_main and returns its exit status.
 */
#include "request.h"

int main(int argc, char **argv) {
    return request_main(argc, argv);
}
