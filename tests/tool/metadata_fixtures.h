// Metadata blocks the image files' tests put into files: a colour profile
// readers take, an EXIF block with an orientation and an IPTC record.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace untilt::test_metadata {

using bytes = std::vector<uint8_t>;

// A small profile libpng takes: a header for `space` ("GRAY", "RGB ") and
// one private tag of varied bytes. libpng 1.6.39 drops an iCCP chunk under
// 92 bytes, which a profile of header only would compress to.
inline bytes icc_profile(const char* space) {
    bytes p(132 + 12 + 96, 0);
    const auto put = [&](size_t at, const char* four) { std::memcpy(&p[at], four, 4); };
    p[2] = static_cast<uint8_t>(p.size() >> 8);  // size, big-endian
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 2;  // version 2.1
    p[9] = 0x10;
    put(12, "mntr");
    put(16, space);
    put(20, "XYZ ");
    put(36, "acsp");
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(&p[68], d50, 12);
    p[131] = 1;  // one tag: at 144, 96 bytes
    put(132, "zunt");
    p[139] = 144;
    p[143] = 96;
    for (size_t i = 144; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return p;
}

// An EXIF block: a TIFF structure whose only directory holds Orientation
// and a short Software string.
inline bytes exif_block(bool little, uint16_t orientation) {
    bytes b;
    const auto put16 = [&](uint32_t v) {
        if (little)
            b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        else
            b.insert(b.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    };
    const auto put32 = [&](uint32_t v) {
        put16(little ? v & 0xFFFF : v >> 16);
        put16(little ? v >> 16 : v & 0xFFFF);
    };
    b.insert(b.end(),
             {static_cast<uint8_t>(little ? 'I' : 'M'), static_cast<uint8_t>(little ? 'I' : 'M')});
    put16(42);
    put32(8);
    put16(2);
    put16(274), put16(3), put32(1), put16(orientation), put16(0);
    put16(305), put16(2), put32(4);
    b.insert(b.end(), {'u', 't', '1', 0});
    put32(0);
    return b;
}

// An IPTC-NAA record: the character set, the record's version, an object
// name and a caption, each dataset 0x1C, record, number, a big-endian
// length and the value. Its length is odd, so that padding shows.
inline bytes iptc_record() {
    bytes b;
    const auto dataset = [&](uint8_t record, uint8_t number, const bytes& value) {
        b.insert(b.end(), {0x1C, record, number, static_cast<uint8_t>(value.size() >> 8),
                           static_cast<uint8_t>(value.size())});
        b.insert(b.end(), value.begin(), value.end());
    };
    const auto text = [](const char* s) { return bytes(s, s + std::strlen(s)); };
    dataset(1, 90, {0x1B, 0x25, 0x47});  // UTF-8
    dataset(2, 0, {0, 4});
    dataset(2, 5, text("Page 12"));
    dataset(2, 120, text("Ledger, folio 12 recto \xc3\xa9"));
    return b;
}

}  // namespace untilt::test_metadata
