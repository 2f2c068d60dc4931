// The few things the image layer reads in an EXIF block (a TIFF structure,
// "II*\0" or "MM\0*" first): the orientation, and the descriptive text of
// its first directory. Reads are bounded by the block; nothing is trusted.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace untilt::io {

// The Orientation tag (274) of the first directory, 1..8; 1 when absent or
// out of range.
int32_t exif_orientation(const std::vector<uint8_t>& exif);

// Sets that tag to 1 where it is present; nothing else changes.
void exif_set_upright(std::vector<uint8_t>& exif);

// The first directory's ASCII tags that TIFF files carry as descriptive
// tags (ImageDescription, Make, Model, Software, DateTime, Artist,
// HostComputer, Copyright), by tag number, trailing zeros dropped.
std::vector<std::pair<uint16_t, std::string>> exif_descriptive_text(
    const std::vector<uint8_t>& exif);

// The descriptive TIFF tags the layer keeps, in tag order.
bool is_descriptive_tag(uint16_t tag);

}  // namespace untilt::io
