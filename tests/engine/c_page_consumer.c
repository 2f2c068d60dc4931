/* A C99 program linked against the engine's shared object: its header is
 * valid C and its functions link by their plain names. */
#include <stdio.h>
#include <string.h>

#include "untilt_page.h"

int main(void) {
    static uint8_t image[200 * 300], output[200 * 300];
    untilt_page_image in;
    untilt_page_result result;
    untilt_page_ctx* ctx;
    size_t bytes = 0;
    int row, col;

    /* A light sheet on a dark background, edges straight. */
    memset(image, 10, sizeof image);
    for (row = 40; row < 260; ++row)
        for (col = 30; col < 170; ++col) image[row * 200 + col] = 220;
    in.pixels = image;
    in.format = FMT_GRAY8;
    in.width = 200;
    in.height = 300;
    in.stride = 200;
    in.dpi = 0;

    ctx = untilt_page_new();
    if (!ctx) return 1;
    if (untilt_page_set_option(ctx, UNTILT_PAGE_OPT_METHOD, UNTILT_PAGE_METHOD_BORDER) != 0)
        return 2;
    if (untilt_page_output_size(&in, &bytes) != 0 || bytes != sizeof output) return 3;
    result.size = sizeof result;
    if (untilt_page_straighten(ctx, &in, output, sizeof output, &result) != UNTILT_PAGE_OK)
        return 4;
    if (result.source != UNTILT_PAGE_SOURCE_BORDER || result.region_width <= 0 ||
        result.region_width > 140 || result.region_height <= 0 || result.region_height > 220)
        return 5;
    in.format = 99;
    if (untilt_page_measure(ctx, &in, &result) != UNTILT_PAGE_ERR_FORMAT) return 6;
    printf("%s; %s\n", untilt_page_reason_text(result.reason), untilt_page_last_error(ctx));
    untilt_page_free(ctx);
    return 0;
}
