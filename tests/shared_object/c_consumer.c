/* A C99 program linked against the shared library: the public header is
 * valid C and the six functions link by their plain names. */
#include <stdio.h>
#include <string.h>

#include "untilt.h"

int main(void) {
    static uint8_t image[200 * 300], output[200 * 300];
    slant_info info;
    int32_t rc;
    int row, col;

    /* A light sheet on a dark background, edges straight. */
    memset(image, 10, sizeof image);
    for (row = 40; row < 260; ++row)
        for (col = 30; col < 170; ++col) image[row * 200 + col] = 220;

    if (unt_modeset(-1) != 0) return 1;
    rc = un_tilt(image, output, 200, 200, 300, FMT_GRAY8, 100);
    if (rc != 0 || unt_getinfo(&info) != 0) return 2;
    if (info.slant != get_slant() || info.width != unt_getwidth() || info.height != unt_getheight())
        return 3;
    if (un_tilt(image, output, 200, 200, 300, 99, 100) != -1) return 4;
    printf("angle %g, page %dx%d\n", info.slant, (int)info.width, (int)info.height);
    return 0;
}
