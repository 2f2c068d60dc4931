// DCT image streams through libjpeg(-turbo). Errors longjmp back into small
// frames that touch only plain data; nothing is printed.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "imageio/formats.h"
#include "pdf/codecs.h"

namespace untilt::pdf {

namespace {

// A progressive stream can hold any number of scans, each a pass over the
// whole image; real encoders write a dozen or so.
constexpr int max_scans = 1000;

// libjpeg keeps raw pointers into this struct (err, progress, client_data), so it must stay in
// place and outlive the codec struct that uses it.
struct dct_job {
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    // Valid only while the function that called setjmp is still running, so each frame below arms
    // it again before its first libjpeg call.
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = "";
};

dct_job* job_of(j_common_ptr cinfo) { return static_cast<dct_job*>(cinfo->client_data); }

// libjpeg requires that this never returns. The text is formatted before the jump, into the job,
// where the caller reads it once the frame has returned 0.
void on_error_exit(j_common_ptr cinfo) {
    dct_job* job = job_of(cinfo);
    (*cinfo->err->format_message)(cinfo, job->message);
    std::longjmp(job->jump, 1);
}

// Warnings about the data mean libjpeg filled in what was missing: that
// image is not the stream's, so it is an error. Header oddities are not.
void on_emit_message(j_common_ptr cinfo, int level) {
    // Negative levels are warnings; zero and above are trace messages, which are dropped.
    if (level >= 0) return;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) return;
    on_error_exit(cinfo);
}

// The default handler writes to stderr.
void on_output_message(j_common_ptr) {}

void on_progress(j_common_ptr cinfo) {
    // The cast below holds only for a decompressor.
    if (!cinfo->is_decompressor) return;
    // While jpeg_start_decompress absorbs a multi-scan stream, libjpeg calls this monitor
    // repeatedly, so the count is tested as scans arrive: 1000 passes, 1001 jumps out.
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= max_scans) return;
    dct_job* job = job_of(cinfo);
    io::copy_message(job->message, sizeof job->message, "too many progressive scans");
    std::longjmp(job->jump, 1);
}

// Has to run before jpeg_create_decompress or jpeg_create_compress, since creation itself can
// already report an error through these handlers.
void install_handlers(dct_job* job, jpeg_common_struct* cinfo) {
    cinfo->err = jpeg_std_error(&job->err);
    job->err.error_exit = on_error_exit;
    job->err.emit_message = on_emit_message;
    job->err.output_message = on_output_message;
    job->progress.progress_monitor = on_progress;
    cinfo->client_data = job;
}

// ---- setjmp frames ----

int read_header(dct_job* job, jpeg_decompress_struct* d, const uint8_t* data, size_t size) {
    // The first pass gets 0 and goes on; an error in any call below comes back here with 1, and
    // job->message says why.
    if (setjmp(job->jump)) return 0;
    // Creating keeps the error manager and client data, and clears the rest.
    install_handlers(job, reinterpret_cast<jpeg_common_struct*>(d));
    jpeg_create_decompress(d);
    d->progress = &job->progress;
    // The data is not copied: it must stay alive until read_pixels has finished.
    jpeg_mem_src(d, data, static_cast<unsigned long>(size));
    jpeg_read_header(d, TRUE);
    return 1;
}

// Needs a successful read_header on the same job and struct, the colour spaces chosen, and a
// raster already allocated at 8 bits.
int read_pixels(dct_job* job, jpeg_decompress_struct* d, raster* out) {
    if (setjmp(job->jump)) return 0;
    jpeg_start_decompress(d);
    // libjpeg writes output_width * output_components samples a row without knowing the raster's
    // size, so a mismatch has to stop here, before the first row.
    if (static_cast<int>(d->output_components) != out->components ||
        d->output_width != static_cast<JDIMENSION>(out->width) ||
        d->output_height != static_cast<JDIMENSION>(out->height)) {
        io::copy_message(job->message, sizeof job->message, "unsupported layout");
        return 0;
    }
    const size_t row_bytes = out->row_bytes();
    // jpeg_read_scanlines advances output_scanline itself. Data that ends early raises a warning,
    // which on_emit_message turns into an error, so the loop does not spin on a short stream.
    while (d->output_scanline < d->output_height) {
        JSAMPROW row = out->data.data() + d->output_scanline * row_bytes;
        jpeg_read_scanlines(d, &row, 1);
    }
    jpeg_finish_decompress(d);
    return 1;
}

// A null buffer tells jpeg_mem_dest to allocate its own with malloc, hence the std::free in
// compress_guard.
struct dct_target {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

int write_all(dct_job* job, jpeg_compress_struct* c, const raster* in, const dct_coding* coding,
              int quality, dct_target* target) {
    if (setjmp(job->jump)) return 0;
    install_handlers(job, reinterpret_cast<jpeg_common_struct*>(c));
    jpeg_create_compress(c);
    jpeg_mem_dest(c, &target->buffer, &target->size);
    c->image_width = static_cast<JDIMENSION>(in->width);
    c->image_height = static_cast<JDIMENSION>(in->height);
    c->input_components = in->components;
    // encode_dct has let through only 1, 3 or 4 components, so the last branch means 4.
    c->in_color_space = in->components == 1   ? JCS_GRAYSCALE
                        : in->components == 3 ? JCS_RGB
                                              : JCS_CMYK;
    // Picks the coded space from in_color_space, so that must be set first: RGB input gets YCbCr,
    // CMYK stays CMYK.
    jpeg_set_defaults(c);
    // The coded colour space as before, where the samples allow it.
    const auto coded = static_cast<J_COLOR_SPACE>(coding->colour);
    // Pairs libjpeg can convert between. Gray, or a recorded space of another component count,
    // such as YCbCr with 4-component samples, keeps the default.
    const bool fits = (in->components == 3 && (coded == JCS_RGB || coded == JCS_YCbCr)) ||
                      (in->components == 4 && (coded == JCS_CMYK || coded == JCS_YCCK));
    // This also resets the sampling factors, so it has to come before they are set below.
    if (fits) jpeg_set_colorspace(c, coded);
    jpeg_set_quality(c, quality, TRUE);
    // Factors are relative to the largest: 2 x 2 here with 1 x 1 for the others stores those at
    // half the width and height. With a single component there is nothing to relate to.
    if (in->components > 1) {
        c->comp_info[0].h_samp_factor = coding->h_sampling;
        c->comp_info[0].v_samp_factor = coding->v_sampling;
        for (int i = 1; i < c->num_components; ++i)
            c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(c, TRUE);
    const size_t row_bytes = in->row_bytes();
    while (c->next_scanline < c->image_height) {
        // libjpeg only reads input rows.
        JSAMPROW row = const_cast<JSAMPROW>(in->data.data() + c->next_scanline * row_bytes);
        jpeg_write_scanlines(c, &row, 1);
    }
    // Flushes the last bytes and stores the final buffer address and size in target; neither is
    // meaningful earlier.
    jpeg_finish_compress(c);
    return 1;
}

struct decompress_guard {
    jpeg_decompress_struct& d;
    ~decompress_guard() { jpeg_destroy_decompress(&d); }
};

struct compress_guard {
    jpeg_compress_struct& c;
    dct_target& target;
    ~compress_guard() {
        jpeg_destroy_compress(&c);
        std::free(target.buffer);
    }
};

// The JPEG format allows sampling factors from 1 to 4.
bool valid_sampling(int f) { return f >= 1 && f <= 4; }

}  // namespace

std::string decode_dct(const uint8_t* data, size_t size, int colour_transform,
                       const claimed_size& claim, const io::read_limits& limits, raster& out,
                       dct_coding& coding) {
    dct_job job;
    jpeg_decompress_struct d{};  // zeroed: destroying it is safe even if creating it failed
    // Declared after job, so it is destroyed first, while the error manager d points to still
    // exists.
    decompress_guard guard{d};
    if (!read_header(&job, &d, data, size))
        return one_line(std::string("invalid JPEG data: ") + job.message);

    const int components = d.num_components;
    if (components != 1 && components != 3 && components != 4)
        return "JPEG data of " + std::to_string(components) + " components";
    if (d.image_width != static_cast<JDIMENSION>(claim.width) ||
        d.image_height != static_cast<JDIMENSION>(claim.height))
        return "JPEG data of " + std::to_string(d.image_width) + " x " +
               std::to_string(d.image_height) + " pixels for an image of " +
               std::to_string(claim.width) + " x " + std::to_string(claim.height);
    // A claim of 0 components accepts whichever of 1, 3 or 4 the data has.
    if (claim.components != 0 && components != claim.components)
        return "JPEG data of " + std::to_string(components) + " components for a colour space of " +
               std::to_string(claim.components);
    std::string reason = io::check_jpeg_frame(d, size, limits);
    if (!reason.empty()) return reason;
    // /ColorTransform overrides what the markers say.
    if (colour_transform == 0)
        d.jpeg_color_space = components == 3 ? JCS_RGB : components == 4 ? JCS_CMYK : JCS_GRAYSCALE;
    // Any other value, such as the -1 that stands for a missing entry, leaves libjpeg's own guess
    // in place.
    if (colour_transform == 1 && components == 3) d.jpeg_color_space = JCS_YCbCr;
    if (colour_transform == 1 && components == 4) d.jpeg_color_space = JCS_YCCK;
    d.out_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;

    // Taken after the override, so encode_dct codes in the space the samples were really read as.
    coding.colour = d.jpeg_color_space;
    coding.adobe = d.saw_Adobe_marker;
    coding.h_sampling =
        valid_sampling(d.comp_info[0].h_samp_factor) ? d.comp_info[0].h_samp_factor : 1;
    coding.v_sampling =
        valid_sampling(d.comp_info[0].v_samp_factor) ? d.comp_info[0].v_samp_factor : 1;
    // Stays 0 when the header defined no quantization table in slot 0.
    coding.quality = 0;
    if (d.quant_tbl_ptrs[0]) {
        uint16_t table[64];
        for (int k = 0; k < 64; ++k) table[k] = d.quant_tbl_ptrs[0]->quantval[k];
        coding.quality = io::estimate_jpeg_quality(table);
    }
    reason = new_raster(d.image_width, d.image_height, components, 8, limits, out);
    if (!reason.empty()) return reason;
    if (!read_pixels(&job, &d, &out))
        return one_line(std::string("damaged JPEG data: ") + job.message);
    return {};
}

std::string encode_dct(const raster& in, const dct_coding& coding, int quality,
                       std::vector<uint8_t>& out) {
    if (in.bits != 8 || (in.components != 1 && in.components != 3 && in.components != 4))
        return "JPEG takes 8-bit gray, RGB or CMYK samples";
    dct_job job;
    jpeg_compress_struct c{};
    dct_target target;
    compress_guard guard{c, target};
    if (!write_all(&job, &c, &in, &coding, quality, &target))
        return one_line(std::string("cannot code JPEG: ") + job.message);
    // Copied out before the guard frees the buffer on return.
    out.assign(target.buffer, target.buffer + target.size);
    return {};
}

}  // namespace untilt::pdf
