/* Prints which build of blst this process runs: "adx" or "portable", by
 * comparing the address that blst_p1_add resolved to with the two builds'
 * renamed bodies. Exit status 0 when it is one of them. */
#include <blst.h>

#include <stdint.h>
#include <stdio.h>

void qtu_adx_blst_p1_add(void);
void qtu_noadx_blst_p1_add(void);

int main(void) {
    /* Through volatile objects, so that the compiler cannot decide the
     * comparisons from the distinct names. */
    volatile uintptr_t chosen = (uintptr_t)&blst_p1_add;
    volatile uintptr_t adx = (uintptr_t)&qtu_adx_blst_p1_add;
    volatile uintptr_t portable = (uintptr_t)&qtu_noadx_blst_p1_add;
    if (chosen == adx) {
        puts("adx");
    } else if (chosen == portable) {
        puts("portable");
    } else {
        puts("neither build");
        return 1;
    }
    return 0;
}
