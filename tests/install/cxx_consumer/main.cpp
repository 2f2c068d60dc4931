// Straightens a generated sheet turned by 2 degrees through the installed
// library, and checks the angle it reports.
#include <cmath>
#include <cstdio>
#include <vector>

#include <untilt.h>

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
    return rc == 0 && std::fabs(get_slant() - angle) < 0.003 ? 0 : 1;
}
