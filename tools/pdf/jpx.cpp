// JPX image streams through OpenJPEG: a JP2 file or a bare codestream,
// read from memory.
#include <algorithm>
#include <cstring>

#include <openjpeg.h>

#include "imageio/formats.h"
#include "pdf/codecs.h"

namespace untilt::pdf {

namespace {

// The bytes OpenJPEG reads, borrowed and not owned. The three callbacks below share `pos` and keep
// it within 0 to `size`, so the subtractions from `size` cannot wrap.
struct memory_source {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

// Gives fewer bytes than asked near the end: with 10 bytes, `pos` 8 and `n` 4, it copies 2 and
// leaves `pos` at 10, and the next call reports the end.
OPJ_SIZE_T source_read(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<memory_source*>(user);
    if (s->pos >= s->size) return static_cast<OPJ_SIZE_T>(-1);  // OpenJPEG's end of stream
    const uint64_t count = std::min<uint64_t>(n, s->size - s->pos);
    std::memcpy(buffer, s->data + s->pos, count);
    s->pos += count;
    return static_cast<OPJ_SIZE_T>(count);
}

// Moves as far as the data allows and returns the distance really moved, signed: from `pos` 3, a
// skip of -5 goes back to 0 and returns -3.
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

// `n` counts from the start. Seeking to exactly `size` is allowed, and the next read then reports
// the end; a refused seek leaves `pos` where it was.
OPJ_BOOL source_seek(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<memory_source*>(user);
    if (n < 0 || static_cast<uint64_t>(n) > s->size) return OPJ_FALSE;
    s->pos = static_cast<uint64_t>(n);
    return OPJ_TRUE;
}

// Keeps the first error only; `user` is the string that decode_jpx appends to its reason.
void on_error(const char* msg, void* user) {
    auto* first = static_cast<std::string*>(user);
    if (first->empty() && msg) *first = msg;
}

void on_quiet(const char*, void*) {}

// Frees whatever was created on every return path. In decode_jpx it is declared after the source
// and the error string, so it is destroyed before them, while the pointers OpenJPEG holds to both
// are still valid.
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

// Data without the signature is not refused here: it is taken for a bare codestream, and reading
// the header decides.
bool is_jp2(const uint8_t* data, size_t size) {
    static const uint8_t signature[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return size >= sizeof signature && std::memcmp(data, signature, sizeof signature) == 0;
}

uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The codestream inside a JP2 file: the first contiguous codestream box
// at the top level, as OpenJPEG reads it. Null when there is none.
const uint8_t* jp2_codestream(const uint8_t* data, size_t size, size_t& length) {
    size_t at = 0;
    while (size - at >= 8) {
        uint64_t box = get32(data + at), header = 8;
        if (box == 1) {
            if (size - at < 16) return nullptr;
            box = uint64_t{get32(data + at + 8)} << 32 | get32(data + at + 12);
            header = 16;
        } else if (box == 0) {
            box = size - at;
        }
        if (box < header || box > size - at) return nullptr;
        if (std::memcmp(data + at + 4, "jp2c", 4) == 0) {
            length = static_cast<size_t>(box - header);
            return data + at + header;
        }
        at += static_cast<size_t>(box);
    }
    return nullptr;
}

// The codestream's SIZ segment, read before OpenJPEG is given the data:
// OpenJPEG sets up every tile the header announces (up to 65535 of them,
// each with its coding parameters) as it reads it. The image must have
// the claimed size, and each tile must have at least one tile-part, a
// 12-byte SOT segment and an SOD marker, in the data there is.
std::string check_siz(const uint8_t* data, size_t size, const claimed_size& claim) {
    const uint8_t* cs = data;
    size_t length = size;
    if (is_jp2(data, size)) cs = jp2_codestream(data, size, length);
    // SOC, then SIZ: its marker, length and capabilities, then eight sizes.
    if (!cs || length < 40 || cs[0] != 0xFF || cs[1] != 0x4F || cs[2] != 0xFF || cs[3] != 0x51)
        return "invalid JPX data: no codestream header";
    const uint8_t* siz = cs + 8;
    const uint32_t x1 = get32(siz), y1 = get32(siz + 4), x0 = get32(siz + 8), y0 = get32(siz + 12);
    const uint32_t tw = get32(siz + 16), th = get32(siz + 20), tx0 = get32(siz + 24),
                   ty0 = get32(siz + 28);
    if (x1 <= x0 || y1 <= y0 || tw == 0 || th == 0 || tx0 > x0 || ty0 > y0)
        return "invalid JPX data: a codestream header of no image";
    const int64_t width = int64_t{x1} - x0, height = int64_t{y1} - y0;
    if (width != claim.width || height != claim.height)
        return "JPX data of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels for an image of " + std::to_string(claim.width) + " x " +
               std::to_string(claim.height);
    const uint64_t across = (uint64_t{x1} - tx0 + tw - 1) / tw,
                   down = (uint64_t{y1} - ty0 + th - 1) / th;
    if (across > length / 14 || down > length / 14 || across * down > length / 14)
        return "truncated JPX data: " + std::to_string(length) + " bytes cannot hold " +
               std::to_string(across) + " x " + std::to_string(down) + " tiles";
    return {};
}

}  // namespace

std::string decode_jpx(const uint8_t* data, size_t size, const claimed_size& claim,
                       const io::read_limits& limits, raster& out, std::vector<uint8_t>& icc) {
    memory_source source{data, size, 0};
    std::string error;
    auto failure = [&](const char* what) {
        return one_line(error.empty() ? std::string(what) : std::string(what) + ": " + error);
    };
    std::string reason = check_siz(data, size, claim);
    if (!reason.empty()) return reason;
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
    // What check_siz read, as OpenJPEG reads it.
    if (width != claim.width || height != claim.height) return "damaged JPX data";
    if (claim.components != 0 && components != claim.components)
        return "JPX data of " + std::to_string(components) + " components for a colour space of " +
               std::to_string(claim.components);
    reason = io::check_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), limits);
    if (!reason.empty()) return reason;
    // Beyond the tiles JPEG 2000 bounds nothing: a flat image of any size codes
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
