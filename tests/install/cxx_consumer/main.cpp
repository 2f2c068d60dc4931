// Straightens a generated sheet turned by 2 degrees through the installed
// library and through the installed engine, and checks the angle each
// reports, and that the package and the header give the engine one version.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <untilt.h>
#include <untilt_page.h>

int main() {
    const int width = 600, height = 800;
    const double angle = 2.0 * 3.14159265358979 / 180.0;
    std::vector<uint8_t> image(width * height, 15), output(width * height);
    const double c = std::cos(angle), s = std::sin(angle);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            // Turn the pixel back about the centre; paper inside 440 x 620.
            const double dx = col + 0.5 - 300, dy = row + 0.5 - 400;
            const double x = c * dx + s * dy, y = -s * dx + c * dy;
            if (std::fabs(x) < 220 && std::fabs(y) < 310) image[row * width + col] = 225;
        }
    unt_modeset(MODE_INTERPOLATE);
    const int32_t rc = un_tilt(image.data(), output.data(), width, width, height, FMT_GRAY8, 120);
    std::printf("result %d, angle %.4f rad, page %dx%d\n", rc, get_slant(), unt_getwidth(),
                unt_getheight());
    if (rc != 0 || std::fabs(get_slant() - angle) >= 0.003) return 1;

    untilt_page_ctx* ctx = untilt_page_new();
    if (!ctx || untilt_page_set_option(ctx, UNTILT_PAGE_OPT_METHOD, UNTILT_PAGE_METHOD_BORDER) != 0)
        return 2;
    const untilt_page_image in = {image.data(), FMT_GRAY8, width, height, width, 0};
    untilt_page_result result = {};
    result.size = sizeof result;
    const int code = untilt_page_straighten(ctx, &in, output.data(), output.size(), &result);
    untilt_page_free(ctx);
    std::printf("engine: %s, %.3f deg\n", untilt_page_strerror(code), result.angle_deg);
    if (code != UNTILT_PAGE_OK || result.source != UNTILT_PAGE_SOURCE_BORDER ||
        std::fabs(result.angle_deg - 2.0) >= 0.2)
        return 3;

    const std::string header = std::to_string(UNTILT_PAGE_VERSION_MAJOR) + "." +
                               std::to_string(UNTILT_PAGE_VERSION_MINOR) + "." +
                               std::to_string(UNTILT_PAGE_VERSION_PATCH);
    if (header != UNTILT_PAGE_PACKAGE_VERSION) {
        std::printf("the package says the engine is %s, its header %s\n",
                    UNTILT_PAGE_PACKAGE_VERSION, header.c_str());
        return 4;
    }
    return 0;
}
