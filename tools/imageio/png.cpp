// PNG through libpng. libpng reports errors by longjmp, so every libpng call
// that can fail runs in a small frame that does the setjmp and touches only
// plain data; pages, vectors and strings live in the callers.
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "imageio/exif.h"
#include "imageio/formats.h"
#include "untilt_page.h"

namespace untilt::io {

namespace {

// Everything the setjmp frames share with libpng's callbacks.
struct png_job {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const uint8_t* data = nullptr;  // reading: the whole file
    size_t size = 0;
    size_t pos = 0;
    bool truncated = false;
    char message[256] = "";
};

void PNGCBAPI on_error(png_structp png, png_const_charp message) {
    auto* job = static_cast<png_job*>(png_get_error_ptr(png));
    copy_message(job->message, sizeof job->message, message);
    png_longjmp(png, 1);  // returning would make libpng print the message
}

void PNGCBAPI on_warning(png_structp, png_const_charp) {}

void PNGCBAPI on_read(png_structp png, png_bytep out, size_t length) {
    auto* job = static_cast<png_job*>(png_get_io_ptr(png));
    if (length > job->size - job->pos) {
        job->truncated = true;
        png_error(png, "truncated");
    }
    std::memcpy(out, job->data + job->pos, length);
    job->pos += length;
}

uint32_t big_endian_32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The bytes of image data the file holds: its IDAT chunks, as far as the
// file goes.
uint64_t idat_bytes(const uint8_t* data, size_t size) {
    uint64_t total = 0;
    for (size_t pos = 8; size - pos >= 8;) {
        const uint64_t length = big_endian_32(data + pos);
        const uint64_t room = size - pos - 8;
        if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) total += std::min(length, room);
        if (std::memcmp(data + pos + 4, "IEND", 4) == 0 || length + 4 > room) break;
        pos += static_cast<size_t>(length) + 12;
    }
    return total;
}

// Deflate turns a byte into at most 1032: a run of 258 bytes from a
// 1-bit length code and a 1-bit distance code, four to a byte.
constexpr uint64_t max_inflate_ratio = 1032;

// What the rows are read as, decided from the header.
struct png_plan {
    int32_t format = 0;
    bool palette = false;       // rows hold palette indices, mapped afterwards
    bool invert = false;        // bilevel rows with 0 = white
    bool expand = false;        // gray under 8 bits to 8, tRNS to alpha, palette with tRNS to RGBA
    bool pack_indices = false;  // 1-, 2- and 4-bit indices to a byte each
    bool swap = false;          // 16-bit samples from PNG's big-endian order to the machine's
};

// libpng folds these into its own colour handling, where an sRGB chunk
// makes it report gAMA and cHRM values the file never had: they are kept
// raw instead, so a file gives back exactly the chunks it holds.
constexpr png_byte raw_colour_chunks[] = "sRGB\0gAMA\0cHRM";
constexpr int raw_colour_chunk_count = 3;

const char* const xmp_keyword = "XML:com.adobe.xmp";

// ---- setjmp frames ----

int read_header(png_job* job, png_uint_32 side_limit) {
    if (setjmp(png_jmpbuf(job->png))) return 0;
    png_set_user_limits(job->png, side_limit, side_limit);
    png_set_keep_unknown_chunks(job->png, PNG_HANDLE_CHUNK_ALWAYS, raw_colour_chunks,
                                raw_colour_chunk_count);
    png_set_read_fn(job->png, job, on_read);
    png_read_info(job->png, job->info);
    return 1;
}

// Returns 0 on a libpng error, -1 when the row size is not what the plan
// expects (nothing is read then), 1 on success.
int read_rows(png_job* job, const png_plan* plan, png_bytepp rows, size_t expected_row_bytes) {
    if (setjmp(png_jmpbuf(job->png))) return 0;
    png_structp png = job->png;
    if (plan->expand) png_set_expand(png);
    if (plan->pack_indices) png_set_packing(png);
    if (plan->swap) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, job->info);
    if (png_get_rowbytes(png, job->info) != expected_row_bytes) return -1;
    png_read_image(png, rows);
    png_read_end(png, job->info);  // text and eXIf may follow the image data
    return 1;
}

struct png_shape {
    png_uint_32 width, height;
    int bit_depth, color_type;
    int level;  // zlib's 0..9, -1 for its default
    bool swap;  // 16-bit samples from the machine's order to PNG's
    bool phys;
    png_uint_32 ppm_x, ppm_y;
    png_textp text;  // the text chunks, XMP among them
    int text_count;
};

int write_all(png_job* job, std::FILE* file, const png_shape* shape, const metadata* meta,
              png_bytepp rows) {
    if (setjmp(png_jmpbuf(job->png))) return 0;
    png_structp png = job->png;
    png_infop info = job->info;
    png_init_io(png, file);
    // libpng's default limit of a million pixels a side guards readers; a
    // page we hold is already within ours.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // A profile or colour chunk libpng finds unsound (an RGB profile on a
    // gray page, chromaticities that name no colours) is left out rather
    // than failing the page.
    png_set_benign_errors(png, 1);
    if (shape->level >= 0) png_set_compression_level(png, shape->level);
    png_set_IHDR(png, info, shape->width, shape->height, shape->bit_depth, shape->color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The colour chunks only stand in for a profile.
    if (!meta->icc.empty()) {
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, meta->icc.data(),
                     static_cast<png_uint_32>(meta->icc.size()));
    } else {
        if (meta->srgb_intent >= 0 && meta->srgb_intent <= 3)
            png_set_sRGB(png, info, meta->srgb_intent);
        if (meta->gamma != 0)
            png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(meta->gamma));
        if (meta->chromaticities.size() == 8) {
            png_fixed_point c[8];
            for (int i = 0; i < 8; ++i)
                c[i] = static_cast<png_fixed_point>(meta->chromaticities[i]);
            png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
        }
    }
    if (shape->text_count > 0) png_set_text(png, info, shape->text, shape->text_count);
    if (!meta->exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(meta->exif.size()),
                       const_cast<png_bytep>(meta->exif.data()));
    if (shape->phys) png_set_pHYs(png, info, shape->ppm_x, shape->ppm_y, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // libpng up to 1.6.39 writes eXIf a second time, after the image data,
    // unless it leaves the info once written.
    png_free_data(png, info, PNG_FREE_EXIF, -1);
    if (shape->swap) png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    return 1;
}

// ---- plain C++ around them ----

struct read_guard {
    png_job& job;
    ~read_guard() { png_destroy_read_struct(&job.png, &job.info, nullptr); }
};

struct write_guard {
    png_job& job;
    ~write_guard() { png_destroy_write_struct(&job.png, &job.info); }
};

std::string failure(const png_job& job) {
    if (job.truncated) return "truncated PNG data";
    return std::string("invalid PNG data: ") + job.message;
}

// Decides the page format and the transforms from the header, and says
// which conversions that makes. Alpha, a tRNS chunk's too, and 16-bit
// samples are kept.
png_plan plan_for(const png_job& job, uint8_t (&palette)[256][3], document& doc) {
    png_plan plan;
    const int depth = png_get_bit_depth(job.png, job.info);
    const int type = png_get_color_type(job.png, job.info);
    // libpng drops a tRNS chunk where the type has alpha already.
    const bool transparency = png_get_valid(job.png, job.info, PNG_INFO_tRNS) != 0;
    if (type == PNG_COLOR_TYPE_PALETTE && transparency) {
        plan.format = UNTILT_PAGE_FMT_RGBA8;
        plan.expand = true;
        add_warning(doc, warn_palette(FMT_RGB24));
        return plan;
    }
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(job.png, job.info, &entries, &count);
        count = std::clamp(count, 0, 256);
        // Indices past the palette read as black.
        std::memset(palette, 0, sizeof palette);
        for (int i = 0; i < count; ++i) {
            palette[i][0] = entries[i].red;
            palette[i][1] = entries[i].green;
            palette[i][2] = entries[i].blue;
        }
        const palette_result kind =
            classify_palette(&palette[0][0], static_cast<size_t>(count), depth);
        plan.format = kind.format;
        plan.invert = kind.inverted;
        plan.palette = kind.format != FMT_BILEVEL;
        plan.pack_indices = plan.palette && depth < 8;
        add_warning(doc, warn_palette(kind.format));
        return plan;
    }
    const bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
    const bool wide = depth == 16;
    plan.swap = wide && std::endian::native == std::endian::little;
    plan.expand = transparency;
    if (type & PNG_COLOR_MASK_COLOR) {
        plan.format = wide ? (alpha ? UNTILT_PAGE_FMT_RGBA16 : UNTILT_PAGE_FMT_RGB16)
                           : (alpha ? UNTILT_PAGE_FMT_RGBA8 : FMT_RGB24);
        return plan;
    }
    if (depth == 1 && !alpha) {
        plan.format = FMT_BILEVEL;  // PNG's 1-bit gray already has 1 = white
        return plan;
    }
    plan.format = wide ? (alpha ? UNTILT_PAGE_FMT_GRAY_ALPHA16 : UNTILT_PAGE_FMT_GRAY16)
                       : (alpha ? UNTILT_PAGE_FMT_GRAY_ALPHA8 : FMT_GRAY8);
    if (depth < 8) {
        plan.expand = true;
        add_warning(doc, warn_gray_expanded(depth));
    }
    return plan;
}

// What the file says besides its pixels. libpng has checked the profile
// against the colour type and dropped one that does not fit.
void read_metadata(const png_job& job, metadata& meta) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    if (png_get_iCCP(job.png, job.info, &name, &compression, &profile, &profile_size))
        meta.icc.assign(profile, profile + profile_size);

    png_bytep exif = nullptr;
    png_uint_32 exif_size = 0;
    if (png_get_eXIf_1(job.png, job.info, &exif_size, &exif)) {
        meta.exif.assign(exif, exif + exif_size);
        meta.orientation = exif_orientation(meta.exif);
    }

    png_textp text = nullptr;
    const int text_count = png_get_text(job.png, job.info, &text, nullptr);
    for (int i = 0; i < text_count; ++i) {
        const png_text& t = text[i];
        text_entry e;
        e.international = t.compression >= PNG_ITXT_COMPRESSION_NONE;
        e.compressed = t.compression == PNG_TEXT_COMPRESSION_zTXt ||
                       t.compression == PNG_ITXT_COMPRESSION_zTXt;
        e.keyword = t.key;
        if (t.text) e.text.assign(t.text, e.international ? t.itxt_length : t.text_length);
        // The first XMP packet is the file's; any other stays text.
        if (e.international && meta.xmp.empty() && e.keyword == xmp_keyword) {
            meta.xmp.assign(e.text.begin(), e.text.end());
            continue;
        }
        if (e.international) {
            e.language = t.lang ? t.lang : "";
            e.translated = t.lang_key ? t.lang_key : "";
        }
        meta.text.push_back(std::move(e));
    }

    png_unknown_chunkp chunks = nullptr;
    const int chunk_count = png_get_unknown_chunks(job.png, job.info, &chunks);
    for (int i = 0; i < chunk_count; ++i) {
        const png_unknown_chunk& c = chunks[i];
        // After the image data they are out of place, and no reader heeds
        // them; of several, the first counts.
        if (c.location & PNG_AFTER_IDAT) continue;
        const auto is = [&](const char* type) { return std::memcmp(c.name, type, 4) == 0; };
        if (is("sRGB") && c.size == 1 && c.data[0] <= 3 && meta.srgb_intent < 0) {
            meta.srgb_intent = c.data[0];
        } else if (is("gAMA") && c.size == 4 && meta.gamma == 0) {
            const uint32_t gamma = big_endian_32(c.data);
            if (gamma <= PNG_UINT_31_MAX) meta.gamma = gamma;
        } else if (is("cHRM") && c.size == 32 && meta.chromaticities.empty()) {
            for (int k = 0; k < 8; ++k)
                meta.chromaticities.push_back(big_endian_32(c.data + 4 * k));
        }
    }
}

// Turns rows of palette indices (one byte each, at the start of each row)
// into the page's gray or RGB pixels, in place: backwards, since an RGB
// pixel is wider than its index.
void apply_palette(page& p, const uint8_t (&palette)[256][3]) {
    for (int32_t y = 0; y < p.height; ++y) {
        uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
        if (p.format == FMT_GRAY8) {
            for (int32_t x = 0; x < p.width; ++x) row[x] = palette[row[x]][0];
            continue;
        }
        for (int32_t x = p.width - 1; x >= 0; --x) {
            const uint8_t* c = palette[row[x]];
            std::memcpy(row + 3 * x, c, 3);
        }
    }
}

// libpng fails the whole file over a keyword that is empty once its
// unprintable characters and spaces are dropped; such an entry is left out.
bool usable_keyword(const std::string& keyword) {
    return std::any_of(keyword.begin(), keyword.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u > ' ' && u < 127) || u > 160;
    });
}

// The chunks libpng writes for the page's text, XMP first; they point into
// `meta` and `xmp`, which outlive them.
std::vector<png_text> text_chunks(const metadata& meta, const std::string& xmp) {
    std::vector<png_text> out;
    const auto add = [&](int compression, const char* keyword, const std::string& text,
                         const char* language, const char* translated) {
        png_text t{};
        t.compression = compression;
        t.key = const_cast<png_charp>(keyword);
        t.text = const_cast<png_charp>(text.c_str());
        t.text_length = text.size();
        t.lang = const_cast<png_charp>(language);
        t.lang_key = const_cast<png_charp>(translated);
        out.push_back(t);
    };
    if (!xmp.empty()) add(PNG_ITXT_COMPRESSION_NONE, xmp_keyword, xmp, "", "");
    for (const text_entry& e : meta.text) {
        if (!usable_keyword(e.keyword)) continue;
        if (e.international)
            add(e.compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE,
                e.keyword.c_str(), e.text, e.language.c_str(), e.translated.c_str());
        else
            add(e.compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE,
                e.keyword.c_str(), e.text, nullptr, nullptr);
    }
    return out;
}

}  // namespace

std::string read_png(const uint8_t* data, size_t size, const read_limits& limits, document& out) {
    // The header is the first chunk: refuse a huge claim before libpng
    // allocates anything for it.
    if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
        std::string reason = check_size(big_endian_32(data + 16), big_endian_32(data + 20), limits);
        if (!reason.empty()) return reason;
    }
    png_job job;
    job.data = data;
    job.size = size;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
    if (job.png) job.info = png_create_info_struct(job.png);
    read_guard guard{job};
    if (!job.png || !job.info) return "out of memory";

    // libpng's own limit backs up the check above; a side can't exceed the
    // pixel limit, and PNG sides stop at 2^31 - 1.
    const auto side_limit =
        static_cast<png_uint_32>(std::min<uint64_t>(limits.max_pixels, PNG_UINT_31_MAX));
    if (!read_header(&job, side_limit)) return failure(job);

    png_uint_32 width = 0, height = 0;
    int depth = 0, type = 0;
    png_get_IHDR(job.png, job.info, &width, &height, &depth, &type, nullptr, nullptr, nullptr);
    // The rows, filter bytes aside, inflate from the image data: a header
    // claiming more than that data can give is refused before the page is
    // allocated. The size is within the limit, so the product fits.
    std::string reason = check_size(width, height, limits);
    if (!reason.empty()) return reason;
    const uint64_t bits =
        uint64_t{png_get_channels(job.png, job.info)} * static_cast<uint64_t>(depth);
    const uint64_t pixels = uint64_t{width} * height;
    const uint64_t raw = bits >= 8 ? pixels * (bits / 8) : pixels * bits / 8;
    const uint64_t data_bytes = idat_bytes(data, size);
    if ((raw + max_inflate_ratio - 1) / max_inflate_ratio > data_bytes)
        return "truncated PNG data: " + std::to_string(data_bytes) +
               " bytes of image data cannot hold " + std::to_string(width) + " x " +
               std::to_string(height) + " pixels";

    uint8_t palette[256][3];
    const png_plan plan = plan_for(job, palette, out);

    page p;
    reason = new_page(width, height, plan.format, limits, p);
    if (!reason.empty()) return reason;
    std::vector<png_bytep> rows(p.height);
    for (int32_t y = 0; y < p.height; ++y)
        rows[y] = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    const size_t row_size =
        plan.palette ? static_cast<size_t>(p.width) : static_cast<size_t>(p.stride);
    const int rc = read_rows(&job, &plan, rows.data(), row_size);
    if (rc == 0) return failure(job);
    if (rc < 0) return "unsupported PNG layout";

    if (plan.palette) apply_palette(p, palette);
    if (p.format == FMT_BILEVEL) {
        for (png_bytep row : rows) {
            if (plan.invert)
                for (int32_t i = 0; i < p.stride; ++i) row[i] = static_cast<uint8_t>(~row[i]);
            clear_padding_bits(row, p.width);
        }
    }
    png_uint_32 ppm_x = 0, ppm_y = 0;
    int unit = 0;
    if (png_get_pHYs(job.png, job.info, &ppm_x, &ppm_y, &unit) && unit == PNG_RESOLUTION_METER) {
        p.dpi_x = ppm_x * 0.0254;
        p.dpi_y = ppm_y * 0.0254;
    }
    read_metadata(job, p.meta);
    out.pages.push_back(std::move(p));
    return {};
}

std::string write_png(std::FILE* file, const page& p, const write_options& options) {
    if (format_is_cmyk(p.format)) return "PNG cannot hold a CMYK page";
    png_job job;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
    if (job.png) job.info = png_create_info_struct(job.png);
    write_guard guard{job};
    if (!job.png || !job.info) return "out of memory";

    png_shape shape{};
    shape.width = static_cast<png_uint_32>(p.width);
    shape.height = static_cast<png_uint_32>(p.height);
    if (p.format == FMT_BILEVEL) {
        shape.bit_depth = 1;
        shape.color_type = PNG_COLOR_TYPE_GRAY;
    } else {
        static constexpr int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                        PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        shape.bit_depth = 8 * format_sample_bytes(p.format);
        shape.color_type = types[format_channels(p.format) - 1];
    }
    shape.swap = shape.bit_depth == 16 && std::endian::native == std::endian::little;
    shape.level = options.png_level;
    double dpi_x = 0, dpi_y = 0;
    if (page_dpi(p, dpi_x, dpi_y)) {
        const auto per_metre = [](double dpi) {
            return static_cast<png_uint_32>(
                std::min(std::lround(dpi / 0.0254), long{PNG_UINT_31_MAX}));
        };
        shape.phys = true;
        shape.ppm_x = per_metre(dpi_x);
        shape.ppm_y = per_metre(dpi_y);
    }
    const std::string xmp(p.meta.xmp.begin(), p.meta.xmp.end());  // libpng takes C strings
    std::vector<png_text> text = text_chunks(p.meta, xmp);
    shape.text = text.data();
    shape.text_count = static_cast<int>(text.size());
    // libpng copies each row before filtering it; the page stays untouched.
    std::vector<png_bytep> rows(p.height);
    for (int32_t y = 0; y < p.height; ++y)
        rows[y] = const_cast<png_bytep>(p.pixels.data() + static_cast<size_t>(y) * p.stride);
    if (!write_all(&job, file, &shape, &p.meta, rows.data()))
        return std::string("cannot write PNG: ") + job.message;
    return {};
}

}  // namespace untilt::io
