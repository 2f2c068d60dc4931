// IPTC-NAA records as JPEG and TIFF carry them: JPEG inside a Photoshop
// resource block (APP13, "Photoshop 3.0"), TIFF as a tag of its own. The
// record itself travels byte for byte; reads are bounded by the block.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace untilt::io {

// The name an APP13 marker's data start with when they hold Photoshop
// resources.
inline constexpr std::string_view photoshop_name{"Photoshop 3.0\0", 14};

// The IPTC-NAA resource (1028) of a Photoshop resource block, the first
// one; empty when there is none or the block breaks before it.
std::vector<uint8_t> iptc_from_photoshop(std::span<const uint8_t> resources);

// A resource block holding `iptc` alone, as Photoshop writes it. The
// block's other resources (a thumbnail, a resolution) would describe the
// page before it was straightened, so they are not carried.
std::vector<uint8_t> photoshop_with_iptc(const std::vector<uint8_t>& iptc);

// The record without the zero bytes past its last dataset: the TIFF tag
// is often counted in four-byte units and padded to them.
void trim_iptc_padding(std::vector<uint8_t>& iptc);

}  // namespace untilt::io
