// JPEG through libjpeg(-turbo). Its default error handler exits the process
// and prints; ours longjmps back into a small frame that touches only plain
// data, and prints nothing.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include <jerror.h>
#include <jpeglib.h>

#include "imageio/exif.h"
#include "imageio/formats.h"
#include "imageio/iptc.h"
#include "untilt_page.h"

namespace untilt::io {

namespace {

// A progressive file can hold any number of scans, each a pass over the
// whole image; a hostile one makes decoding take forever. Real encoders
// write a dozen or so.
constexpr int max_scans = 1000;

// The markers that carry metadata start with these names.
constexpr std::string_view exif_name{"Exif\0\0", 6};
constexpr std::string_view xmp_name{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view icc_name{"ICC_PROFILE\0", 12};
constexpr unsigned icc_header = 14;  // the name, the piece's number, the count of pieces

// A marker holds at most 65533 bytes after its length; an ICC profile at
// most 255 pieces.
constexpr size_t max_marker = 65533;
constexpr size_t max_icc_pieces = 255;
constexpr size_t max_icc = max_icc_pieces * (max_marker - icc_header);
constexpr const char* comment_keyword = "Comment";
// Real files have a comment or two; a hostile one may repeat thousands.
constexpr size_t max_comments = 64;
// A Photoshop resource block larger than a marker goes on in the next ones.
constexpr size_t max_photoshop_pieces = 16;

// Where a marker's data lie in the file; size 0: no such marker.
struct place {
    size_t offset = 0;
    size_t size = 0;
};

// The metadata markers of a file, found while libjpeg reads it.
struct found_markers {
    place exif, xmp;            // the first of each, without its name
    place icc[max_icc_pieces];  // whole, in the file's order
    size_t icc_count = 0;
    bool icc_overflow = false;
    place comments[max_comments];
    size_t comment_count = 0;
    bool comments_dropped = false;
    place photoshop[max_photoshop_pieces];  // without the name, in the file's order
    size_t photoshop_count = 0;
};

struct jpeg_job {
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump;
    bool truncated = false;
    bool damaged = false;  // `message` is libjpeg's word on the damage
    unsigned scanned = 0;  // bit c: component c has had a scan
    char message[JMSG_LENGTH_MAX] = "";
    char warning[JMSG_LENGTH_MAX] = "";  // first warning about the header, if any
    const uint8_t* file = nullptr;       // what is read, whole
    size_t file_size = 0;
    found_markers found;
};

jpeg_job* job_of(j_common_ptr cinfo) { return static_cast<jpeg_job*>(cinfo->client_data); }

void on_error_exit(j_common_ptr cinfo) {
    jpeg_job* job = job_of(cinfo);
    (*cinfo->err->format_message)(cinfo, job->message);
    std::longjmp(job->jump, 1);
}

void on_emit_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    jpeg_job* job = job_of(cinfo);
    const int code = cinfo->err->msg_code;
    // These two are about the header, and libjpeg's guess is the usual
    // reading of it.
    if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) {
        if (job->warning[0] == '\0') (*cinfo->err->format_message)(cinfo, job->warning);
        return;
    }
    // Every other warning means data is missing or damaged. libjpeg goes
    // on and fills in gray: that image is not the file's, so it is an error.
    if (code == JWRN_JPEG_EOF) {
        job->truncated = true;
    } else {
        job->damaged = true;
        (*cinfo->err->format_message)(cinfo, job->message);
    }
    std::longjmp(job->jump, 1);
}

void on_output_message(j_common_ptr) {}

// Notes which components the current scan carries.
void note_scan(jpeg_job* job, const jpeg_decompress_struct* d) {
    for (int i = 0; i < d->comps_in_scan; ++i)
        job->scanned |= 1u << d->cur_comp_info[i]->component_index;
}

// Called at least once in every scan while libjpeg reads a file of
// several, and for every output row.
void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    jpeg_job* job = job_of(cinfo);
    note_scan(job, d);
    if (d->input_scan_number <= max_scans) return;
    copy_message(job->message, sizeof job->message, "too many progressive scans");
    std::longjmp(job->jump, 1);
}

bool named(std::span<const uint8_t> data, std::string_view name) {
    return data.size() >= name.size() && std::equal(name.begin(), name.end(), data.begin());
}

void note_marker(found_markers& found, int code, std::span<const uint8_t> data, place at) {
    if (code == JPEG_COM) {
        if (found.comment_count < max_comments)
            found.comments[found.comment_count++] = at;
        else
            found.comments_dropped = true;
    } else if (code == JPEG_APP0 + 1 && found.exif.size == 0 && named(data, exif_name)) {
        found.exif = {at.offset + exif_name.size(), at.size - exif_name.size()};
    } else if (code == JPEG_APP0 + 1 && found.xmp.size == 0 && named(data, xmp_name)) {
        found.xmp = {at.offset + xmp_name.size(), at.size - xmp_name.size()};
    } else if (code == JPEG_APP0 + 13 && named(data, photoshop_name)) {
        if (found.photoshop_count < max_photoshop_pieces)
            found.photoshop[found.photoshop_count++] = {at.offset + photoshop_name.size(),
                                                        at.size - photoshop_name.size()};
    } else if (code == JPEG_APP0 + 2 && named(data, icc_name)) {
        if (found.icc_count < max_icc_pieces)
            found.icc[found.icc_count++] = at;
        else
            found.icc_overflow = true;
    }
}

// libjpeg calls this for APP1, APP2, APP13 and COM markers. The source holds the
// whole file, so the marker is only noted where it lies, then skipped:
// libjpeg's own saving would spend memory on every marker, however many
// a hostile file repeats.
boolean on_marker(j_decompress_ptr d) {
    jpeg_job* job = job_of(reinterpret_cast<j_common_ptr>(d));
    jpeg_source_mgr* src = d->src;
    // Short of bytes, the source warns of the end: on_emit_message never returns.
    if (src->bytes_in_buffer < 2) (*src->fill_input_buffer)(d);
    const size_t length = size_t{src->next_input_byte[0]} << 8 | src->next_input_byte[1];
    if (length < 2) ERREXIT(d, JERR_BAD_LENGTH);
    const uint8_t* body = src->next_input_byte + 2;
    if (length <= src->bytes_in_buffer && body >= job->file &&
        body + (length - 2) <= job->file + job->file_size) {
        const std::span<const uint8_t> data(body, length - 2);
        const place at{static_cast<size_t>(body - job->file), length - 2};
        note_marker(job->found, d->unread_marker, data, at);
    }
    (*src->skip_input_data)(d, static_cast<long>(length));
    return TRUE;
}

jpeg_error_mgr* install_handlers(jpeg_job* job) {
    jpeg_std_error(&job->err);
    job->err.error_exit = on_error_exit;
    job->err.emit_message = on_emit_message;
    job->err.output_message = on_output_message;
    job->progress.progress_monitor = on_progress;
    return &job->err;
}

// ---- setjmp frames ----

int read_header(jpeg_job* job, jpeg_decompress_struct* d, const uint8_t* data, size_t size) {
    if (setjmp(job->jump)) return 0;
    jpeg_create_decompress(d);
    d->progress = &job->progress;
    jpeg_mem_src(d, data, static_cast<unsigned long>(size));
    job->file = data;
    job->file_size = size;
    for (int marker : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 13, JPEG_COM})
        jpeg_set_marker_processor(d, marker, on_marker);
    jpeg_read_header(d, TRUE);
    note_scan(job, d);
    return 1;
}

// Returns 0 on a libjpeg error, -1 when the output is not the page's shape,
// -2 when a component has no scan at all. A file of several scans is read
// whole here.
int start_pixels(jpeg_job* job, jpeg_decompress_struct* d, int components) {
    if (setjmp(job->jump)) return 0;
    jpeg_start_decompress(d);
    if (d->output_components != components || d->output_width != d->image_width ||
        d->output_height != d->image_height)
        return -1;
    // A component that no scan carried comes out flat gray without a
    // warning: its data is missing as surely as at a cut.
    if (job->scanned != (1u << d->num_components) - 1) return -2;
    return 1;
}

int read_pixels(jpeg_job* job, jpeg_decompress_struct* d, uint8_t* pixels, int32_t stride) {
    if (setjmp(job->jump)) return 0;
    while (d->output_scanline < d->output_height) {
        JSAMPROW row = pixels + static_cast<size_t>(d->output_scanline) * stride;
        jpeg_read_scanlines(d, &row, 1);
    }
    jpeg_finish_decompress(d);
    return 1;
}

// A marker to write, its bytes ready.
struct jpeg_marker {
    int code;
    const uint8_t* data;
    unsigned size;
};

// Everything write_all needs, in plain data.
struct jpeg_plan {
    int32_t width, height, format, stride;
    const uint8_t* pixels;
    int quality;
    J_COLOR_SPACE space;         // the file's; JCS_UNKNOWN: libjpeg's default for the input
    bool adobe;                  // CMYK: an Adobe marker, and the samples stored inverted
    int h_sampling, v_sampling;  // RGB: the first component's; 0: libjpeg's default
    int cmyk_h[4], cmyk_v[4];    // CMYK: each component's; 0: libjpeg's default
    bool progressive;
    bool density;
    UINT16 density_x, density_y;
    const jpeg_marker* markers;  // EXIF, XMP and IPTC, before the profile: readers look there first
    size_t marker_count;
    const uint8_t* icc;
    unsigned icc_size;
    const jpeg_marker* comments;  // after it
    size_t comment_count;
};

// The row as libjpeg takes it: bilevel widened to gray, and CMYK inverted
// when the file has an Adobe marker, as its readers expect.
const uint8_t* encoder_row(const jpeg_plan* plan, const uint8_t* src, uint8_t* buffer) {
    switch (plan->format) {
        case FMT_BILEVEL: bilevel_to_gray(src, plan->width, buffer); return buffer;
        case UNTILT_PAGE_FMT_CMYK8:
            if (!plan->adobe) return src;
            for (size_t i = 0; i < 4 * static_cast<size_t>(plan->width); ++i)
                buffer[i] = static_cast<uint8_t>(255 - src[i]);
            return buffer;
        default: return src;
    }
}

void write_markers(jpeg_compress_struct* c, const jpeg_marker* markers, size_t count) {
    for (size_t i = 0; i < count; ++i)
        jpeg_write_marker(c, markers[i].code, markers[i].data, markers[i].size);
}

int write_all(jpeg_job* job, jpeg_compress_struct* c, std::FILE* file, const jpeg_plan* plan,
              uint8_t* row_buffer) {
    if (setjmp(job->jump)) return 0;
    jpeg_create_compress(c);
    jpeg_stdio_dest(c, file);
    c->image_width = static_cast<JDIMENSION>(plan->width);
    c->image_height = static_cast<JDIMENSION>(plan->height);
    switch (plan->format) {
        case FMT_RGB24:
            c->input_components = 3;
            c->in_color_space = JCS_RGB;
            break;
        case UNTILT_PAGE_FMT_CMYK8:
            c->input_components = 4;
            c->in_color_space = JCS_CMYK;
            break;
        default:
            c->input_components = 1;
            c->in_color_space = JCS_GRAYSCALE;
            break;
    }
    jpeg_set_defaults(c);
    // Before the quality and sampling: it sets each component's defaults.
    if (plan->space != JCS_UNKNOWN) jpeg_set_colorspace(c, plan->space);
    jpeg_set_quality(c, plan->quality, TRUE);
    if (plan->format == FMT_RGB24 && c->jpeg_color_space == JCS_YCbCr && plan->h_sampling > 0) {
        // The chroma components keep libjpeg's 1 x 1.
        c->comp_info[0].h_samp_factor = plan->h_sampling;
        c->comp_info[0].v_samp_factor = plan->v_sampling;
    }
    if (plan->format == UNTILT_PAGE_FMT_CMYK8) {
        c->write_Adobe_marker = plan->adobe;
        for (int i = 0; i < 4 && plan->cmyk_h[0] > 0; ++i) {
            c->comp_info[i].h_samp_factor = plan->cmyk_h[i];
            c->comp_info[i].v_samp_factor = plan->cmyk_v[i];
        }
    }
    if (plan->progressive) jpeg_simple_progression(c);
    if (plan->density) {
        // libjpeg leaves JFIF out of CMYK files; readers take its density
        // there too, and a scan's resolution matters more.
        c->write_JFIF_header = TRUE;
        c->density_unit = 1;  // dots per inch
        c->X_density = plan->density_x;
        c->Y_density = plan->density_y;
    }
    jpeg_start_compress(c, TRUE);
    write_markers(c, plan->markers, plan->marker_count);
    if (plan->icc_size > 0) jpeg_write_icc_profile(c, plan->icc, plan->icc_size);
    write_markers(c, plan->comments, plan->comment_count);
    while (c->next_scanline < c->image_height) {
        const uint8_t* src = plan->pixels + static_cast<size_t>(c->next_scanline) * plan->stride;
        // libjpeg only reads input rows.
        JSAMPROW row = const_cast<JSAMPROW>(encoder_row(plan, src, row_buffer));
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return 1;
}

// ---- plain C++ around them ----

struct decompress_guard {
    jpeg_decompress_struct& d;
    ~decompress_guard() { jpeg_destroy_decompress(&d); }
};

struct compress_guard {
    jpeg_compress_struct& c;
    ~compress_guard() { jpeg_destroy_compress(&c); }
};

std::string failure(const jpeg_job& job) {
    if (job.truncated) return "truncated JPEG data";
    if (job.damaged) {
        // "Corrupt JPEG data: bad Huffman code" and the like.
        const char* text = job.message;
        constexpr char corrupt[] = "Corrupt JPEG data: ";
        if (std::strncmp(text, corrupt, sizeof corrupt - 1) == 0) text += sizeof corrupt - 1;
        return std::string("damaged JPEG data: ") + text;
    }
    return std::string("invalid JPEG data: ") + job.message;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The fewest bits of entropy-coded data a complete file of this frame
// holds. With Huffman codes each 8 x 8 block of each component costs at
// least a bit for its DC coefficient and, in a sequential scan, another
// for the end of the block. Arithmetic coding has no such floor: it may
// describe a page in a few bytes.
uint64_t min_entropy_bits(const jpeg_decompress_struct& d) {
    if (d.arith_code) return 0;
    int max_h = 1, max_v = 1;
    for (int c = 0; c < d.num_components; ++c) {
        max_h = std::max(max_h, d.comp_info[c].h_samp_factor);
        max_v = std::max(max_v, d.comp_info[c].v_samp_factor);
    }
    uint64_t blocks = 0;
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& comp = d.comp_info[c];
        const uint64_t width =
            ceil_div(uint64_t{d.image_width} * std::max(comp.h_samp_factor, 1), max_h);
        const uint64_t height =
            ceil_div(uint64_t{d.image_height} * std::max(comp.v_samp_factor, 1), max_v);
        blocks += ceil_div(width, 8) * ceil_div(height, 8);
    }
    return blocks * (d.progressive_mode ? 1 : 2);
}

double dpi_from_density(int unit, unsigned density) {
    switch (unit) {
        case 1: return density;
        case 2: return density * 2.54;
        default: return 0;  // the pixels' shape only, no size
    }
}

std::vector<uint8_t> bytes_at(const uint8_t* file, place at) {
    return {file + at.offset, file + at.offset + at.size};
}

// The profile's pieces put together by their numbers, whatever order the
// file has them in; false when they do not make one whole profile.
bool join_icc(const uint8_t* file, const found_markers& found, std::vector<uint8_t>& icc) {
    if (found.icc_overflow) return false;
    const place* in_order[max_icc_pieces] = {};
    for (size_t i = 0; i < found.icc_count; ++i) {
        const place& piece = found.icc[i];
        if (piece.size < icc_header) return false;
        const unsigned number = file[piece.offset + 12], count = file[piece.offset + 13];
        if (count != found.icc_count || number == 0 || number > count || in_order[number - 1])
            return false;
        in_order[number - 1] = &piece;
    }
    for (size_t i = 0; i < found.icc_count; ++i) {
        const place& piece = *in_order[i];
        icc.insert(icc.end(), file + piece.offset + icc_header, file + piece.offset + piece.size);
    }
    return true;
}

void read_metadata(const jpeg_job& job, metadata& meta, document& doc) {
    const found_markers& found = job.found;
    meta.exif = bytes_at(job.file, found.exif);
    meta.xmp = bytes_at(job.file, found.xmp);
    if (found.icc_count > 0 && !join_icc(job.file, found, meta.icc))
        add_warning(doc, "damaged ICC profile dropped");
    for (size_t i = 0; i < found.comment_count; ++i) {
        const place& at = found.comments[i];
        text_entry comment;
        comment.keyword = comment_keyword;
        comment.text.assign(job.file + at.offset, job.file + at.offset + at.size);
        meta.text.push_back(std::move(comment));
    }
    if (found.photoshop_count > 0) {
        std::vector<uint8_t> resources;
        for (size_t i = 0; i < found.photoshop_count; ++i) {
            const std::vector<uint8_t> piece = bytes_at(job.file, found.photoshop[i]);
            resources.insert(resources.end(), piece.begin(), piece.end());
        }
        meta.iptc = iptc_from_photoshop(resources);
    }
    if (found.comments_dropped)
        add_warning(
            doc, "more than " + std::to_string(max_comments) + " JPEG comments; the rest dropped");
    meta.orientation = exif_orientation(meta.exif);
}

// The luma's sampling relative to the chroma's, so that 2 x 2 means 4:2:0
// however the file counts it: some give every component the same factors
// above 1 x 1, which is 4:4:4. One component has nothing to subsample.
void read_sampling(const jpeg_decompress_struct& d, encoding& stored) {
    const jpeg_component_info* comp = d.comp_info;
    int h = comp[0].h_samp_factor, v = comp[0].v_samp_factor;
    if (d.num_components == 1) {
        h = v = 1;
    } else {
        bool alike = true;
        for (int i = 2; i < d.num_components; ++i)
            alike = alike && comp[i].h_samp_factor == comp[1].h_samp_factor &&
                    comp[i].v_samp_factor == comp[1].v_samp_factor;
        if (alike && h % comp[1].h_samp_factor == 0 && v % comp[1].v_samp_factor == 0) {
            h /= comp[1].h_samp_factor;
            v /= comp[1].v_samp_factor;
        }
    }
    stored.jpeg_h_sampling = h;
    stored.jpeg_v_sampling = v;
}

void read_encoding(const jpeg_decompress_struct& d, encoding& stored) {
    const int table = d.comp_info[0].quant_tbl_no;
    const JQUANT_TBL* luminance =
        table >= 0 && table < NUM_QUANT_TBLS ? d.quant_tbl_ptrs[table] : nullptr;
    // libjpeg keeps the tables in natural order, as the estimate takes them.
    if (luminance) stored.jpeg_quality = estimate_jpeg_quality(luminance->quantval);
    read_sampling(d, stored);
    if (d.num_components == 4)
        for (int i = 0; i < 4; ++i) {
            stored.jpeg_cmyk_h_sampling[i] = static_cast<uint8_t>(d.comp_info[i].h_samp_factor);
            stored.jpeg_cmyk_v_sampling[i] = static_cast<uint8_t>(d.comp_info[i].v_samp_factor);
        }
    stored.jpeg_progressive = d.progressive_mode;
    stored.jpeg_adobe = d.saw_Adobe_marker;
    switch (d.jpeg_color_space) {
        case JCS_YCbCr: stored.jpeg_transform = 1; break;
        case JCS_YCCK: stored.jpeg_transform = 2; break;
        case JCS_RGB:
        case JCS_CMYK: stored.jpeg_transform = 0; break;
        default: break;
    }
}

// Sampling factors libjpeg takes for the luma with 1 x 1 chroma: at most 4
// a side, at most 10 blocks in an interleaved unit.
bool encodable_sampling(int h, int v) {
    return h >= 1 && h <= 4 && v >= 1 && v <= 4 && h * v + 2 <= 10;
}

// The same for a four-component file's factors, which libjpeg also wants
// to divide the largest.
bool encodable_sampling(const std::array<uint8_t, 4>& h, const std::array<uint8_t, 4>& v) {
    const int max_h = *std::max_element(h.begin(), h.end());
    const int max_v = *std::max_element(v.begin(), v.end());
    int blocks = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (h[i] < 1 || h[i] > 4 || v[i] < 1 || v[i] > 4 || max_h % h[i] || max_v % v[i])
            return false;
        blocks += h[i] * v[i];
    }
    return blocks <= 10;
}

}  // namespace

std::string check_jpeg_frame(const jpeg_decompress_struct& d, size_t size,
                             const read_limits& limits) {
    std::string reason = check_size(d.image_width, d.image_height, limits);
    if (!reason.empty()) return reason;
    // The whole file is an upper bound on its entropy-coded data: a frame
    // it cannot hold is refused before libjpeg or the page allocates for it.
    if (ceil_div(min_entropy_bits(d), 8) > size)
        return "truncated JPEG data: " + std::to_string(size) + " bytes cannot hold " +
               std::to_string(d.image_width) + " x " + std::to_string(d.image_height) + " pixels";
    return {};
}

std::string read_jpeg(const uint8_t* data, size_t size, const read_limits& limits, document& out) {
    jpeg_job job;
    jpeg_decompress_struct d{};  // zeroed: destroying it is safe even if creating it failed
    d.err = install_handlers(&job);
    d.client_data = &job;
    decompress_guard guard{d};
    if (!read_header(&job, &d, data, size)) return failure(job);

    int components = 0;
    int32_t format = 0;
    switch (d.jpeg_color_space) {
        case JCS_GRAYSCALE:
            d.out_color_space = JCS_GRAYSCALE;
            components = 1;
            format = FMT_GRAY8;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            d.out_color_space = JCS_RGB;
            components = 3;
            format = FMT_RGB24;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            d.out_color_space = JCS_CMYK;
            components = 4;
            format = UNTILT_PAGE_FMT_CMYK8;
            break;
        default: return "JPEG file has an unsupported colour space";
    }
    std::string reason = check_jpeg_frame(d, size, limits);
    if (!reason.empty()) return reason;
    const int started = start_pixels(&job, &d, components);
    if (started == 0) return failure(job);
    if (started == -1) return "unsupported JPEG layout";
    if (started == -2) return "damaged JPEG data: a component has no scan";
    page p;
    reason = new_page(d.image_width, d.image_height, format, limits, p);
    if (!reason.empty()) return reason;
    // Before the pixels: libjpeg frees the components' record when it is done.
    read_encoding(d, p.stored);
    if (!read_pixels(&job, &d, p.pixels.data(), p.stride)) return failure(job);
    read_metadata(job, p.meta, out);
    // Files with an Adobe marker store CMYK inverted, 0 for full ink.
    if (format == UNTILT_PAGE_FMT_CMYK8 && d.saw_Adobe_marker)
        for (uint8_t& v : p.pixels) v = static_cast<uint8_t>(255 - v);
    if (job.warning[0] != '\0')
        add_warning(out, std::string("unusual JPEG header: ") + job.warning);
    if (d.saw_JFIF_marker) {
        p.dpi_x = dpi_from_density(d.density_unit, d.X_density);
        p.dpi_y = dpi_from_density(d.density_unit, d.Y_density);
    }
    out.pages.push_back(std::move(p));
    return {};
}

std::string write_jpeg(std::FILE* file, const page& p, const write_options& options) {
    const encoding& stored = p.stored;
    int quality = DEFAULT_JPEG_QUALITY;
    if (options.jpeg_quality > 0)
        quality = options.jpeg_quality;
    else if (stored.jpeg_quality > 0 && stored.jpeg_quality <= 100)
        quality = stored.jpeg_quality;
    jpeg_job job;
    jpeg_compress_struct c{};
    c.err = install_handlers(&job);
    c.client_data = &job;
    compress_guard guard{c};

    jpeg_plan plan{};
    plan.width = p.width;
    plan.height = p.height;
    plan.format = p.format;
    plan.stride = p.stride;
    plan.pixels = p.pixels.data();
    plan.quality = quality;
    plan.space = JCS_UNKNOWN;
    if (encodable_sampling(stored.jpeg_h_sampling, stored.jpeg_v_sampling)) {
        plan.h_sampling = stored.jpeg_h_sampling;
        plan.v_sampling = stored.jpeg_v_sampling;
    }
    if (p.format == FMT_RGB24 && stored.jpeg_transform == 0) plan.space = JCS_RGB;
    if (p.format == UNTILT_PAGE_FMT_CMYK8) {
        // As the input stored it: a JPEG's CMYK without an Adobe marker
        // stays as it was; any other is written inverted with one, as
        // Photoshop does, through YCCK where the input went through it.
        plan.adobe = stored.jpeg_adobe || stored.jpeg_transform < 0;
        plan.space = plan.adobe && stored.jpeg_transform == 2 ? JCS_YCCK : JCS_CMYK;
        if (encodable_sampling(stored.jpeg_cmyk_h_sampling, stored.jpeg_cmyk_v_sampling))
            for (size_t i = 0; i < 4; ++i) {
                plan.cmyk_h[i] = stored.jpeg_cmyk_h_sampling[i];
                plan.cmyk_v[i] = stored.jpeg_cmyk_v_sampling[i];
            }
    }
    plan.progressive = stored.jpeg_progressive;
    double dpi_x = 0, dpi_y = 0;
    if (page_dpi(p, dpi_x, dpi_y)) {
        const auto density = [](double dpi) {
            return static_cast<UINT16>(std::clamp(std::lround(dpi), 1L, 65535L));
        };
        plan.density = true;
        plan.density_x = density(dpi_x);
        plan.density_y = density(dpi_y);
    }

    // Metadata that does not fit one marker is left out rather than cut.
    const metadata& meta = p.meta;
    const auto prefixed = [](std::string_view name, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> out(name.begin(), name.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const std::vector<uint8_t> exif = prefixed(exif_name, meta.exif);
    const std::vector<uint8_t> xmp = prefixed(xmp_name, meta.xmp);
    const std::vector<uint8_t> photoshop = photoshop_with_iptc(meta.iptc);
    std::vector<jpeg_marker> markers, comments;
    const auto add = [](std::vector<jpeg_marker>& to, int code, const uint8_t* data, size_t size) {
        if (size <= max_marker) to.push_back({code, data, static_cast<unsigned>(size)});
    };
    if (!meta.exif.empty()) add(markers, JPEG_APP0 + 1, exif.data(), exif.size());
    if (!meta.xmp.empty()) add(markers, JPEG_APP0 + 1, xmp.data(), xmp.size());
    if (!meta.iptc.empty()) add(markers, JPEG_APP0 + 13, photoshop.data(), photoshop.size());
    for (const text_entry& t : meta.text)
        if (t.keyword == comment_keyword)
            add(comments, JPEG_COM, reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size());
    plan.markers = markers.data();
    plan.marker_count = markers.size();
    plan.comments = comments.data();
    plan.comment_count = comments.size();
    if (meta.icc.size() <= max_icc) {
        plan.icc = meta.icc.data();
        plan.icc_size = static_cast<unsigned>(meta.icc.size());
    }

    // A row of what encoder_row makes: gray bytes, or CMYK.
    const size_t channels = p.format == UNTILT_PAGE_FMT_CMYK8 ? 4 : 1;
    std::vector<uint8_t> row_buffer(static_cast<size_t>(p.width) * channels);
    if (!write_all(&job, &c, file, &plan, row_buffer.data()))
        return std::string("cannot write JPEG: ") + job.message;
    return {};
}

}  // namespace untilt::io
