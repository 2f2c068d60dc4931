// Inside the TIFF reader and writer: what their files share. libtiff's
// messages, caught per handle; the block sizes both sides agree on; one
// page decoded; and the tags besides the pixels, read and written.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "imageio/formats.h"

namespace untilt::io {

// libtiff's first error since the last reset; later ones are usually
// consequences of it. Reset for each directory, so an error that libtiff
// shrugged off on one page is not blamed for the next.
struct tiff_messages {
    char error[256] = "";
};

// The handlers travel with each handle; the process-wide ones are silenced
// as well, for the odd path in libtiff that still reports through them.
TIFFOpenOptions* open_options(tiff_messages& messages);

struct options_guard {
    TIFFOpenOptions* options;
    ~options_guard() { TIFFOpenOptionsFree(options); }
};

struct tiff_guard {
    TIFF* tif;
    ~tiff_guard() {
        if (tif) TIFFClose(tif);
    }
};

// libtiff's own text may span lines; a reason is one line.
std::string libtiff_reason(const char* what, const tiff_messages& messages);

inline uint64_t blocks_for(uint64_t length, uint64_t block) { return (length + block - 1) / block; }

// Tiles may overhang the page, as the usual sizes do on a small one, but
// no tile is larger than the page padded to 16 pixels or a megapixel,
// whichever is more.
inline bool tile_fits(uint64_t tile_width, uint64_t tile_height, uint64_t width, uint64_t height) {
    const uint64_t padded = blocks_for(width, 16) * 16 * blocks_for(height, 16) * 16;
    return tile_width * tile_height <= std::max<uint64_t>(padded, uint64_t{1} << 20);
}

// One page, the current directory, decoded: tags checked first, then its
// pixels, metadata and how it is stored.
std::string read_page(TIFF* tif, const uint8_t* data, uint64_t file_size, const read_limits& limits,
                      const tiff_messages& messages, document& doc, page& p);

// The resolution in dots per inch; 0 for an axis the page gives none for.
void read_resolution(TIFF* tif, page& p);

// How the page is stored, so that it can be stored the same way again.
void read_encoding(TIFF* tif, const uint8_t* data, uint64_t size, uint32_t height, encoding& e);

// Everything the page's tags say besides its pixels.
void read_metadata(TIFF* tif, metadata& m);

// The page's metadata as tags. The descriptive text is the TIFF input's,
// else what an EXIF block (of a JPEG or PNG input) says.
void write_metadata(TIFF* tif, const metadata& m);

}  // namespace untilt::io
