// JPEG through libjpeg(-turbo). Its default error handler exits the process
// and prints; ours longjmps back into a small frame that touches only plain
// data, and prints nothing.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cmath>

#include <jpeglib.h>
#include <jerror.h>

#include "imageio/formats.h"

namespace untilt::io {

namespace {

// A progressive file can hold any number of scans, each a pass over the
// whole image; a hostile one makes decoding take forever. Real encoders
// write a dozen or so.
constexpr int max_scans = 1000;

struct jpeg_job {
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump;
    bool truncated = false;
    bool damaged = false;  // `message` is libjpeg's word on the damage
    unsigned scanned = 0;  // bit c: component c has had a scan
    char message[JMSG_LENGTH_MAX] = "";
    char warning[JMSG_LENGTH_MAX] = "";  // first warning about the header, if any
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
    for (int i = 0; i < d->comps_in_scan; ++i) job->scanned |= 1u << d->cur_comp_info[i]->component_index;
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

struct jpeg_shape {
    int32_t width, height, format, stride;
    const uint8_t* pixels;
    int quality;
    bool density;
    UINT16 density_x, density_y;
};

int write_all(jpeg_job* job, jpeg_compress_struct* c, std::FILE* file, const jpeg_shape* shape,
              uint8_t* gray_row) {
    if (setjmp(job->jump)) return 0;
    jpeg_create_compress(c);
    jpeg_stdio_dest(c, file);
    c->image_width = static_cast<JDIMENSION>(shape->width);
    c->image_height = static_cast<JDIMENSION>(shape->height);
    c->input_components = shape->format == FMT_RGB24 ? 3 : 1;
    c->in_color_space = shape->format == FMT_RGB24 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, shape->quality, TRUE);
    if (shape->density) {
        c->density_unit = 1;  // dots per inch
        c->X_density = shape->density_x;
        c->Y_density = shape->density_y;
    }
    jpeg_start_compress(c, TRUE);
    while (c->next_scanline < c->image_height) {
        const uint8_t* src = shape->pixels + static_cast<size_t>(c->next_scanline) * shape->stride;
        JSAMPROW row = const_cast<JSAMPROW>(src);  // libjpeg only reads input rows
        if (shape->format == FMT_BILEVEL) {
            bilevel_to_gray(src, shape->width, gray_row);
            row = gray_row;
        }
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
        const uint64_t width = ceil_div(uint64_t{d.image_width} * std::max(comp.h_samp_factor, 1), max_h);
        const uint64_t height = ceil_div(uint64_t{d.image_height} * std::max(comp.v_samp_factor, 1), max_v);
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

}  // namespace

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
    case JCS_YCCK: return "CMYK JPEG files are not supported";
    default: return "JPEG file has an unsupported colour space";
    }
    std::string reason = check_size(d.image_width, d.image_height, limits);
    if (!reason.empty()) return reason;
    // The whole file is an upper bound on its entropy-coded data: a frame
    // it cannot hold is refused before libjpeg or the page allocates for it.
    if (ceil_div(min_entropy_bits(d), 8) > size)
        return "truncated JPEG data: " + std::to_string(size) + " bytes cannot hold " +
               std::to_string(d.image_width) + " x " + std::to_string(d.image_height) + " pixels";
    const int started = start_pixels(&job, &d, components);
    if (started == 0) return failure(job);
    if (started == -1) return "unsupported JPEG layout";
    if (started == -2) return "damaged JPEG data: a component has no scan";
    page p;
    reason = new_page(d.image_width, d.image_height, format, limits, p);
    if (!reason.empty()) return reason;
    if (!read_pixels(&job, &d, p.pixels.data(), p.stride)) return failure(job);
    if (job.warning[0] != '\0') add_warning(out, std::string("unusual JPEG header: ") + job.warning);
    if (d.saw_JFIF_marker) {
        p.dpi_x = dpi_from_density(d.density_unit, d.X_density);
        p.dpi_y = dpi_from_density(d.density_unit, d.Y_density);
    }
    out.pages.push_back(std::move(p));
    return {};
}

std::string write_jpeg(std::FILE* file, const page& p, const write_options& options) {
    const int quality = options.jpeg_quality > 0 ? options.jpeg_quality : DEFAULT_JPEG_QUALITY;
    jpeg_job job;
    jpeg_compress_struct c{};
    c.err = install_handlers(&job);
    c.client_data = &job;
    compress_guard guard{c};

    jpeg_shape shape{p.width, p.height, p.format, p.stride, p.pixels.data(), quality, false, 0, 0};
    double dpi_x = 0, dpi_y = 0;
    if (page_dpi(p, dpi_x, dpi_y)) {
        const auto density = [](double dpi) {
            return static_cast<UINT16>(std::clamp(std::lround(dpi), 1L, 65535L));
        };
        shape.density = true;
        shape.density_x = density(dpi_x);
        shape.density_y = density(dpi_y);
    }
    std::vector<uint8_t> gray_row(p.format == FMT_BILEVEL ? static_cast<size_t>(p.width) : 0);
    if (!write_all(&job, &c, file, &shape, gray_row.data()))
        return std::string("cannot write JPEG: ") + job.message;
    return {};
}

}  // namespace untilt::io
