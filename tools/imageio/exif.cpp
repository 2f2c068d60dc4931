// EXIF blocks are TIFF structures: a byte-order mark, a directory offset,
// then entries of 12 bytes. Only the first directory is looked at.
#include "imageio/exif.h"

#include <algorithm>
#include <cstddef>

namespace untilt::io {

namespace {

constexpr uint16_t TAG_ORIENTATION = 274;
constexpr uint16_t TYPE_ASCII = 2;
constexpr uint16_t TYPE_SHORT = 3;

constexpr uint16_t DESCRIPTIVE_TAGS[] = {269, 270, 271, 272, 285, 305, 306, 315, 316, 33432};

// Reads integers in the block's byte order. u16 and u32 index without a check, so a caller first
// asks fits for the bytes it is about to read.
struct reader {
    const std::vector<uint8_t>& b;
    bool little = true;
    // Comparing n with what is left avoids the sum at + n, which a huge offset or count from the
    // file could wrap round so that it seems to fit.
    bool fits(size_t at, size_t n) const { return at <= b.size() && n <= b.size() - at; }
    uint32_t u16(size_t at) const {
        return little ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1];
    }
    uint32_t u32(size_t at) const {
        // The top byte is widened before its shift: 0x80 or more shifted by 24 does not fit in
        // int.
        return little ? static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
                            static_cast<uint32_t>(b[at + 3]) << 24
                      : static_cast<uint32_t>(b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]) |
                            static_cast<uint32_t>(b[at]) << 24;
    }
};

// Calls visit(entry offset, tag, type, count) for each entry of the first
// directory; false when the block is no TIFF structure.
template <class Visit>
bool each_entry(const std::vector<uint8_t>& b, Visit&& visit) {
    if (b.size() < 8) return false;
    reader r{b};
    if (b[0] == 'I' && b[1] == 'I')
        r.little = true;
    else if (b[0] == 'M' && b[1] == 'M')
        r.little = false;
    else
        return false;
    if (r.u16(2) != 42) return false;
    const size_t dir = r.u32(4);
    if (!r.fits(dir, 2)) return false;
    const size_t entries = r.u16(dir);
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = dir + 2 + 12 * i;
        // A directory cut short ends the walk, not the result: the whole entries before the cut
        // have been visited, and the block still counts as TIFF.
        if (!r.fits(at, 12)) break;
        visit(r, at, static_cast<uint16_t>(r.u16(at)), static_cast<uint16_t>(r.u16(at + 2)),
              r.u32(at + 4));
    }
    return true;
}

}  // namespace

int32_t exif_orientation(const std::vector<uint8_t>& exif) {
    int32_t orientation = 1;
    each_entry(exif, [&](const reader& r, size_t at, uint16_t tag, uint16_t type, uint32_t count) {
        if (tag != TAG_ORIENTATION || type != TYPE_SHORT || count != 1) return;
        // A value of up to 4 bytes sits in the entry itself from byte 8, and a single SHORT takes
        // the first two of them in either byte order. With a repeated tag the last valid value
        // wins.
        const uint32_t v = r.u16(at + 8);
        if (v >= 1 && v <= 8) orientation = static_cast<int32_t>(v);
    });
    return orientation;
}

void exif_set_upright(std::vector<uint8_t>& exif) {
    std::vector<size_t> places;
    each_entry(exif, [&](const reader& r, size_t at, uint16_t tag, uint16_t type, uint32_t count) {
        (void)r;
        if (tag == TAG_ORIENTATION && type == TYPE_SHORT && count == 1) places.push_back(at + 8);
    });
    // There are places only when each_entry accepted the byte-order mark, so the first byte alone
    // is enough to tell II from MM.
    const bool little = !exif.empty() && exif[0] == 'I';
    for (size_t at : places) {
        exif[at] = little ? 1 : 0;
        exif[at + 1] = little ? 0 : 1;
    }
}

bool is_descriptive_tag(uint16_t tag) {
    return std::find(std::begin(DESCRIPTIVE_TAGS), std::end(DESCRIPTIVE_TAGS), tag) !=
           std::end(DESCRIPTIVE_TAGS);
}

std::vector<std::pair<uint16_t, std::string>> exif_descriptive_text(
    const std::vector<uint8_t>& exif) {
    std::vector<std::pair<uint16_t, std::string>> out;
    each_entry(exif, [&](const reader& r, size_t at, uint16_t tag, uint16_t type, uint32_t count) {
        // DocumentName and PageName belong to the file, not the camera.
        if (type != TYPE_ASCII || !is_descriptive_tag(tag) || tag == 269 || tag == 285) return;
        // Text of up to 4 bytes, zeros included, lies in the entry; longer text lies at an offset
        // from the block's start.
        const size_t where = count <= 4 ? at + 8 : r.u32(at + 8);
        if (!r.fits(where, count)) return;
        std::string text(exif.begin() + static_cast<ptrdiff_t>(where),
                         exif.begin() + static_cast<ptrdiff_t>(where + count));
        while (!text.empty() && text.back() == '\0') text.pop_back();
        if (!text.empty()) out.emplace_back(tag, std::move(text));
    });
    // Pairs order by tag, then by text where a tag is repeated.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace untilt::io
