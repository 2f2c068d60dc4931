// JPX image streams through OpenJPEG: a JP2 file or a bare codestream,
// read from memory.
#include <algorithm>
#include <cstring>

#include <openjpeg.h>

#include "imageio/formats.h"
#include "pdf/codecs.h"

namespace untilt::pdf {

namespace {

struct memory_source {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

OPJ_SIZE_T source_read(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<memory_source*>(user);
    if (s->pos >= s->size) return static_cast<OPJ_SIZE_T>(-1);  // OpenJPEG's end of stream
    const uint64_t count = std::min<uint64_t>(n, s->size - s->pos);
    std::memcpy(buffer, s->data + s->pos, count);
    s->pos += count;
    return static_cast<OPJ_SIZE_T>(count);
}

OPJ_OFF_T source_skip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<memory_source*>(user);
    if (n < 0) {
        const uint64_t back = std::min<uint64_t>(static_cast<uint64_t>(-n), s->pos);
        s->pos -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    const uint64_t ahead =
        std::min<uint64_t>(static_cast<uint64_t>(n), s->size - std::min(s->pos, s->size));
    s->pos += ahead;
    return static_cast<OPJ_OFF_T>(ahead);
}

OPJ_BOOL source_seek(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<memory_source*>(user);
    if (n < 0 || static_cast<uint64_t>(n) > s->size) return OPJ_FALSE;
    s->pos = static_cast<uint64_t>(n);
    return OPJ_TRUE;
}

void on_error(const char* msg, void* user) {
    auto* first = static_cast<std::string*>(user);
    if (first->empty() && msg) *first = msg;
}

void on_quiet(const char*, void*) {}

struct jpx_objects {
    opj_stream_t* stream = nullptr;
    opj_codec_t* codec = nullptr;
    opj_image_t* image = nullptr;
    ~jpx_objects() {
        if (image) opj_image_destroy(image);
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
    }
};

// See decode_jpx: images of up to free_samples (64 MB of OpenJPEG's
// samples) are decoded whatever their data's size.
constexpr uint64_t max_samples_per_byte = 4096;
constexpr uint64_t free_samples = uint64_t{1} << 24;

bool is_jp2(const uint8_t* data, size_t size) {
    static const uint8_t signature[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return size >= sizeof signature && std::memcmp(data, signature, sizeof signature) == 0;
}

}  // namespace

std::string decode_jpx(const uint8_t* data, size_t size, const claimed_size& claim,
                       const io::read_limits& limits, raster& out, std::vector<uint8_t>& icc) {
    memory_source source{data, size, 0};
    std::string error;
    auto failure = [&](const char* what) {
        return one_line(error.empty() ? std::string(what) : std::string(what) + ": " + error);
    };
    jpx_objects o;
    o.stream = opj_stream_create(1 << 16, OPJ_TRUE);
    o.codec = opj_create_decompress(is_jp2(data, size) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (!o.stream || !o.codec) return "out of memory for JPX data";
    opj_stream_set_user_data(o.stream, &source, nullptr);
    opj_stream_set_user_data_length(o.stream, size);
    opj_stream_set_read_function(o.stream, source_read);
    opj_stream_set_skip_function(o.stream, source_skip);
    opj_stream_set_seek_function(o.stream, source_seek);
    opj_set_error_handler(o.codec, on_error, &error);
    opj_set_warning_handler(o.codec, on_quiet, nullptr);
    opj_set_info_handler(o.codec, on_quiet, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(o.codec, &parameters)) return failure("cannot decode JPX data");
    // Data that ends before the image does is an error, not gray filled in:
    // that image would not be the stream's.
    opj_decoder_set_strict_mode(o.codec, OPJ_TRUE);
    if (!opj_read_header(o.stream, o.codec, &o.image) || !o.image)
        return failure("invalid JPX data");

    const opj_image_t& img = *o.image;
    const int components = static_cast<int>(img.numcomps);
    if (components != 1 && components != 3 && components != 4)
        return "JPX data of " + std::to_string(components) + " components";
    if (img.color_space == OPJ_CLRSPC_SYCC || img.color_space == OPJ_CLRSPC_EYCC)
        return "JPX data in YCC colours is not supported";
    if (img.x1 <= img.x0 || img.y1 <= img.y0) return "JPX data of an empty image";
    const int64_t width = int64_t{img.x1} - img.x0, height = int64_t{img.y1} - img.y0;
    if (width != claim.width || height != claim.height)
        return "JPX data of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels for an image of " + std::to_string(claim.width) + " x " +
               std::to_string(claim.height);
    if (claim.components != 0 && components != claim.components)
        return "JPX data of " + std::to_string(components) + " components for a colour space of " +
               std::to_string(claim.components);
    std::string reason =
        io::check_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), limits);
    if (!reason.empty()) return reason;
    // Each tile has at least one tile-part, a 12-byte SOT segment and an
    // SOD marker.
    {
        opj_codestream_info_v2_t* info = opj_get_cstr_info(o.codec);
        if (!info) return "out of memory for JPX data";
        const uint64_t tiles = uint64_t{info->tw} * info->th;
        opj_destroy_cstr_info(&info);
        if (tiles > size / 14)
            return "truncated JPX data: " + std::to_string(size) + " bytes cannot hold " +
                   std::to_string(tiles) + " tiles";
    }
    // Beyond that JPEG 2000 bounds nothing: a flat image of any size codes
    // in a few dozen bytes, and OpenJPEG holds every sample in 32 bits
    // before one comes out. Scans of paper, coded at the strongest lossy
    // rates encoders are used at (1:200), take a byte for at most a few
    // hundred samples; a large image whose data is a byte for more than
    // max_samples_per_byte is refused. Flat pages, the only ones that
    // code to less, have nothing to straighten.
    const uint64_t samples = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                             static_cast<uint64_t>(components);
    if (samples > free_samples && samples / max_samples_per_byte > size)
        return "JPX data of " + std::to_string(size) + " bytes cannot hold " +
               std::to_string(width) + " x " + std::to_string(height) + " pixels of a scan";
    reason = new_raster(width, height, components, 8, limits, out);
    if (!reason.empty()) return reason;
    for (int c = 0; c < components; ++c) {
        const opj_image_comp_t& comp = img.comps[c];
        if (comp.dx != 1 || comp.dy != 1)
            return "JPX data with subsampled components is not supported";
        if (comp.alpha) return "JPX data with its own alpha channel is not supported";
        if (comp.prec < 1 || comp.prec > 16)
            return "JPX data of " + std::to_string(comp.prec) + "-bit samples";
    }
    if (!opj_decode(o.codec, o.stream, o.image) || !opj_end_decompress(o.codec, o.stream))
        return failure("damaged JPX data");

    for (int c = 0; c < components; ++c) {
        const opj_image_comp_t& comp = img.comps[c];
        if (!comp.data || comp.w != width || comp.h != height) return "damaged JPX data";
        const int64_t max = (int64_t{1} << comp.prec) - 1;
        const int64_t offset = comp.sgnd ? int64_t{1} << (comp.prec - 1) : 0;
        for (int64_t i = 0; i < width * height; ++i) {
            const int64_t v = std::clamp<int64_t>(comp.data[i] + offset, 0, max);
            out.data[static_cast<size_t>(i * components + c)] =
                static_cast<uint8_t>((v * 255 + max / 2) / max);
        }
    }
    if (img.icc_profile_buf && img.icc_profile_len > 0)
        icc.assign(img.icc_profile_buf, img.icc_profile_buf + img.icc_profile_len);
    return {};
}

}  // namespace untilt::pdf
