/*
 * Finds the IPTC record inside a Photoshop resource block, builds such a block around a record,
 * and cuts zero padding off a bare one. Both parsers walk with one offset, `at`, and compare every
 * length they read with the bytes left before moving past it, so `at` stays within the data and
 * the unsigned subtractions cannot wrap.
 */
#include "imageio/iptc.h"

#include <algorithm>

namespace untilt::io {

namespace {

constexpr uint16_t iptc_resource = 0x0404;

// Does no bounds check: callers make sure `bytes` bytes, at most four, remain at `at`.
uint32_t big_endian(std::span<const uint8_t> data, size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | data[at + i];
    return v;
}

// Resource signatures: Photoshop's own and the few older writers'.
bool resource_signature(std::span<const uint8_t> data, size_t at) {
    static constexpr std::string_view signatures[] = {"8BIM", "PHUT", "AgHg", "DCSR"};
    const std::string_view four(reinterpret_cast<const char*>(data.data() + at), 4);
    return std::find(std::begin(signatures), std::end(signatures), four) != std::end(signatures);
}

}  // namespace

std::vector<uint8_t> iptc_from_photoshop(std::span<const uint8_t> resources) {
    size_t at = 0;
    // Signature, number, the name's length byte.
    while (resources.size() - at >= 7 && resource_signature(resources, at)) {
        const uint32_t number = big_endian(resources, at + 4, 2);
        // The name, a Pascal string padded to an even length with its length byte.
        const size_t name = (size_t{resources[at + 6]} + 2) & ~size_t{1};
        // An empty name takes 2 bytes here, one of 3 letters 4, one of 4 letters 6.
        at += 6;
        if (resources.size() - at < name + 4) break;
        at += name;
        const size_t size = big_endian(resources, at, 4);
        at += 4;
        if (resources.size() - at < size) break;
        if (number == iptc_resource)
            return {resources.begin() + static_cast<ptrdiff_t>(at),
                    resources.begin() + static_cast<ptrdiff_t>(at + size)};
        // Odd-sized data has a pad byte that `size` does not count; the minimum lets the last
        // resource lack it.
        at += std::min(size + (size & 1), resources.size() - at);
    }
    return {};
}

std::vector<uint8_t> photoshop_with_iptc(const std::vector<uint8_t>& iptc) {
    const auto size = static_cast<uint32_t>(iptc.size());
    std::vector<uint8_t> out(photoshop_name.begin(), photoshop_name.end());
    out.reserve(out.size() + 12 + iptc.size() + 1);
    // The two zeros after the number are an empty name, padded to even length.
    out.insert(out.end(), {'8', 'B', 'I', 'M', iptc_resource >> 8, iptc_resource & 0xFF, 0, 0,
                           static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    out.insert(out.end(), iptc.begin(), iptc.end());
    if (size & 1) out.push_back(0);
    return out;
}

void trim_iptc_padding(std::vector<uint8_t>& iptc) {
    const std::span<const uint8_t> data(iptc);
    size_t at = 0;
    // Each dataset: the tag marker 0x1C, record, number, a two-byte length
    // or, with its top bit set, the length of a longer one.
    while (data.size() - at >= 5 && data[at] == 0x1C) {
        size_t length = big_endian(data, at + 3, 2);
        size_t head = 5;
        // 0x8004, for example, means the next four bytes hold the length, making `head` 9.
        if (length & 0x8000) {
            const size_t bytes = length & 0x7FFF;
            if (bytes > 4 || data.size() - at - 5 < bytes) return;
            length = big_endian(data, at + 5, bytes);
            head += bytes;
        }
        if (data.size() - at - head < length) return;
        at += head + length;
    }
    // Anything but zeros after the last dataset leaves the record untouched, as do the early
    // returns above.
    if (std::all_of(data.begin() + static_cast<ptrdiff_t>(at), data.end(),
                    [](uint8_t b) { return b == 0; }))
        iptc.resize(at);
}

}  // namespace untilt::io
