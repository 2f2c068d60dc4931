// A page's scanned image decoded for the engine: the stream's filters and
// codec undone, no further than the image's size can need, and the stored
// samples put in the page format the engine takes. Apart from open: it
// runs on several threads at once, with qpdf's part under the lock.
#include "pdf/pdf.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "imageio/formats.h"
#include "pdf/codecs.h"
#include "pdf/document_state.h"
#include "pdf/internal.h"
#include "untilt_page.h"

namespace untilt::pdf {

std::string new_raster(int64_t width, int64_t height, int components, int bits,
                       const io::read_limits& limits, raster& r) {
    if (width <= 0 || height <= 0)
        return "image of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels is empty";
    std::string reason =
        io::check_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), limits);
    if (!reason.empty()) return reason;
    r.width = static_cast<int32_t>(width);
    r.height = static_cast<int32_t>(height);
    r.components = components;
    r.bits = bits;
    try {
        r.data.assign(r.row_bytes() * static_cast<size_t>(height), 0);
    } catch (const std::bad_alloc&) {
        return "out of memory for an image of " + std::to_string(width) + " x " +
               std::to_string(height) + " pixels";
    }
    return {};
}

int page_format(int components, int depth, bool alpha) {
    if (depth == 16) {
        if (components == 1) return alpha ? UNTILT_PAGE_FMT_GRAY_ALPHA16 : UNTILT_PAGE_FMT_GRAY16;
        if (components == 3) return alpha ? UNTILT_PAGE_FMT_RGBA16 : UNTILT_PAGE_FMT_RGB16;
        return UNTILT_PAGE_FMT_CMYK16;
    }
    if (components == 1) return alpha ? UNTILT_PAGE_FMT_GRAY_ALPHA8 : FMT_GRAY8;
    if (components == 3) return alpha ? UNTILT_PAGE_FMT_RGBA8 : FMT_RGB24;
    return UNTILT_PAGE_FMT_CMYK8;
}

int page_depth(const image_model& m) { return m.bits == 16 && !m.colour.indexed ? 16 : 8; }

bool is_bilevel(const image_model& m, bool alpha) {
    return m.bits == 1 && !m.colour.indexed && m.colour.components == 1 && !alpha;
}

namespace {

uint32_t get_sample(const uint8_t* row, int bits, size_t i) {
    switch (bits) {
        case 8: return row[i];
        case 16: return (uint32_t{row[2 * i]} << 8) | row[2 * i + 1];
        default: {
            const size_t bit = i * static_cast<size_t>(bits);
            return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        }
    }
}

void set_page_sample(io::page& p, int32_t y, size_t i, int depth, uint32_t v) {
    uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    if (depth == 16) {
        const auto s = static_cast<uint16_t>(v);
        std::memcpy(row + 2 * i, &s, 2);
    } else {
        row[i] = static_cast<uint8_t>(v);
    }
}

// Stored samples (with `inverted` components) to the page, whose format
// the caller chose; `alpha` (the soft mask's samples, or null) last.
void fill_page(const image_model& m, const std::vector<bool>& inverted, const raster& r,
               const image_model* mm, const raster* alpha, io::page& p) {
    const size_t row_bytes = r.row_bytes();
    if (is_bilevel(m, alpha != nullptr)) {
        const uint8_t flip = inverted[0] ? 0xFF : 0x00;
        for (int32_t y = 0; y < r.height; ++y) {
            const uint8_t* src = r.data.data() + static_cast<size_t>(y) * row_bytes;
            uint8_t* dst = p.pixels.data() + static_cast<size_t>(y) * p.stride;
            for (size_t i = 0; i < static_cast<size_t>(p.stride); ++i) dst[i] = src[i] ^ flip;
            io::clear_padding_bits(dst, p.width);
        }
        return;
    }
    const int depth = page_depth(m);
    const uint32_t top = depth == 16 ? 65535 : 255;
    const uint32_t stored_max = (1u << m.bits) - 1;
    const int n = m.colour.components;
    const int channels = n + (alpha ? 1 : 0);
    const size_t alpha_row = alpha ? alpha->row_bytes() : 0;
    for (int32_t y = 0; y < r.height; ++y) {
        const uint8_t* src = r.data.data() + static_cast<size_t>(y) * row_bytes;
        for (int32_t x = 0; x < r.width; ++x) {
            const size_t out = static_cast<size_t>(x) * channels;
            if (m.colour.indexed) {
                const uint32_t index =
                    std::min<uint32_t>(get_sample(src, m.bits, static_cast<size_t>(x)),
                                       static_cast<uint32_t>(m.colour.hival));
                for (int c = 0; c < n; ++c)
                    set_page_sample(p, y, out + c, depth, m.colour.palette[index * n + c]);
            } else {
                for (int c = 0; c < n; ++c) {
                    uint32_t v = get_sample(src, m.bits, static_cast<size_t>(x) * n + c);
                    if (inverted[static_cast<size_t>(c)]) v = stored_max - v;
                    set_page_sample(p, y, out + c, depth, rescale(v, stored_max, top));
                }
            }
            if (alpha) {
                const uint32_t mask_max = (1u << mm->bits) - 1;
                uint32_t v = get_sample(alpha->data.data() + static_cast<size_t>(y) * alpha_row,
                                        mm->bits, static_cast<size_t>(x));
                if (mm->inverted[0]) v = mask_max - v;
                set_page_sample(p, y, out + n, depth, rescale(v, mask_max, top));
            }
        }
    }
}

// What an image's streams can need, from its size and depth alone (the
// limits were checked on that size at open).
struct sample_bounds {
    uint64_t samples = 0;  // its samples as stored, all rows
    uint64_t row = 0;      // one row of them: the longest predictor row its filters need
    uint64_t limit = 0;    // the most its filters may give the codec, or the samples
};

// Coded data is held to a multiple of the samples it codes, generously:
// JPEG at quality 100 on noise stays under twice its samples, lossless
// JPEG 2000 about at them, and the worst fax and MMR codes (13 bits for a
// run of 2 pixels, an EOL a row) under 8 bits a pixel, 8 times the 1-bit
// samples. The slack covers headers and markers, an ICC profile or EXIF
// block in a small image's JPEG among them.
constexpr uint64_t coded_ratio = 8;
constexpr uint64_t coded_slack = 16 << 20;
// Samples followed by junk are read as far as the image goes, as readers
// do; data far beyond that is a bomb.
constexpr uint64_t trailing_slack = 1 << 20;

sample_bounds sample_budget(const image_model& m) {
    // JPX data may carry up to four components of 16 bits, whatever the
    // dictionary says.
    const bool jpx = m.last == codec::jpx;
    const uint64_t components =
        jpx && m.colour.name == "JPX" ? 4 : static_cast<uint64_t>(m.stored_components());
    const uint64_t bits = jpx ? 16 : static_cast<uint64_t>(m.bits);
    sample_bounds b;
    b.row = (static_cast<uint64_t>(m.width) * components * bits + 7) / 8;
    b.samples = b.row * static_cast<uint64_t>(m.height);
    b.limit = m.last == codec::none ? 2 * b.samples + trailing_slack
                                    : coded_ratio * b.samples + coded_slack;
    return b;
}

}  // namespace

std::string document::state::samples(QPDFObjectHandle stream, const image_model& m, raster& r,
                                     dct_coding& dct, std::vector<uint8_t>& jpx_icc) const {
    const int n = m.stored_components();
    const uint64_t expected =
        (static_cast<uint64_t>(m.width) * n * m.bits + 7) / 8 * static_cast<uint64_t>(m.height);
    const sample_bounds bounds = sample_budget(m);
    const uint64_t budget = bounds.limit;
    auto bounded = [&](std::string reason) {
        if (reason.rfind("stream data beyond", 0) == 0)
            reason += ", more than a " + std::to_string(m.width) + " x " +
                      std::to_string(m.height) + " image can need";
        return "image data: " + reason;
    };
    if (m.last == codec::none) {
        std::string reason = new_raster(m.width, m.height, n, m.bits, limits, r);
        if (!reason.empty()) return reason;
        std::vector<uint8_t> data;
        {
            std::lock_guard<std::mutex> hold(lock);
            reason = stream_data(stream, qpdf_dl_specialized, expected, budget, data, bounds.row);
        }
        if (!reason.empty()) return bounded(reason);
        if (data.size() < expected)
            return "image data ends after " + std::to_string(data.size() / r.row_bytes()) + " of " +
                   std::to_string(m.height) + " rows";
        std::memcpy(r.data.data(), data.data(), expected);
        return {};
    }

    // The codec's input: the raw (decrypted) data, through the general
    // filters before it if there are any. The raw data is the file's own;
    // ASCIIHex, the most a general filter shrinks data by, halves it
    // (with white space between, a little more).
    std::vector<uint8_t> input, globals;
    int colour_transform = -1;
    ccitt_parameters ccitt;
    {
        std::lock_guard<std::mutex> hold(lock);
        QPDFObjectHandle parms = m.parms;
        colour_transform = int_of(parms, "/ColorTransform", -1);
        ccitt.k = int_of(parms, "/K", 0);
        ccitt.columns = int_of(parms, "/Columns", 1728);
        ccitt.rows = int_of(parms, "/Rows", 0);
        ccitt.black_is_1 = bool_of(parms, "/BlackIs1", false);
        ccitt.byte_align = bool_of(parms, "/EncodedByteAlign", false);
        ccitt.end_of_line = bool_of(parms, "/EndOfLine", false);
        const uint64_t raw_limit = m.general_before ? 3 * budget : budget;
        std::string reason = stream_data(stream, qpdf_dl_none, raw_limit, raw_limit, input);
        if (reason.empty() && m.general_before) {
            QPDFObjectHandle dict = stream.getDict();
            QPDFObjectHandle f = dict.getKey("/Filter"), p = dict.getKey("/DecodeParms");
            std::vector<QPDFObjectHandle> fs = f.getArrayAsVector(), ps;
            fs.pop_back();
            if (p.isArray()) {
                ps = p.getArrayAsVector();
                ps.resize(fs.size(), QPDFObjectHandle::newNull());
            }
            QPDFObjectHandle general = QPDFObjectHandle::newDictionary(
                {{"/Filter", QPDFObjectHandle::newArray(fs)},
                 {"/DecodeParms",
                  p.isArray() ? QPDFObjectHandle::newArray(ps) : QPDFObjectHandle::newNull()}});
            std::vector<uint8_t> raw = std::move(input);
            reason = filtered_data(qpdf, raw, general, budget, budget, input, bounds.row);
        }
        if (reason.empty() && m.last == codec::jbig2 && parms.isDictionary()) {
            QPDFObjectHandle g = parms.getKey("/JBIG2Globals");
            if (g.isStream())
                reason = stream_data(g, qpdf_dl_specialized, budget, budget, globals, bounds.row);
            if (!reason.empty()) reason = "JBIG2 globals: " + reason;
        }
        if (!reason.empty()) return bounded(reason);
    }

    // The size and colours the codec's data must have, checked against its
    // header before anything is allocated for it.
    claimed_size claim{m.width, m.height, m.last == codec::jpx && m.colour.name == "JPX" ? 0 : n};
    std::string reason;
    switch (m.last) {
        case codec::dct:
            reason =
                decode_dct(input.data(), input.size(), colour_transform, claim, limits, r, dct);
            break;
        case codec::ccitt:
            reason = decode_ccitt(input.data(), input.size(), ccitt, claim, limits, r);
            break;
        case codec::jbig2:
            reason = decode_jbig2(input.data(), input.size(), globals, claim, limits, r);
            break;
        case codec::jpx:
            reason = decode_jpx(input.data(), input.size(), claim, limits, r, jpx_icc);
            break;
        case codec::none: break;
    }
    if (!reason.empty()) return reason;
    if (r.width != m.width || r.height != m.height)
        return m.filter + " data of " + std::to_string(r.width) + " x " + std::to_string(r.height) +
               " pixels for an image of " + std::to_string(m.width) + " x " +
               std::to_string(m.height);
    if (r.components != n && claim.components != 0)
        return m.filter + " data of " + std::to_string(r.components) +
               " components for a colour space of " + std::to_string(n);
    return {};
}

std::string document::decode(int index, io::page& out) const {
    if (index < 0 || index >= page_count()) return "no page " + std::to_string(index + 1);
    page_entry& e = s_->pages[static_cast<size_t>(index)];
    if (!e.info.readable) return e.info.why_not;
    const state& s = *s_;
    const int page_number = e.info.page_number;
    try {
        raster r, mask;
        dct_coding dct, unused;
        std::vector<uint8_t> jpx_icc, ignored;
        image_model m, mask_model;
        QPDFObjectHandle image, soft_mask;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            m = e.model;
            mask_model = e.mask_model;
            image = e.image;
            soft_mask = e.soft_mask;
        }
        std::string reason = s.samples(image, m, r, dct, jpx_icc);
        if (reason.empty() && soft_mask.isStream()) {
            reason = s.samples(soft_mask, mask_model, mask, unused, ignored);
            if (!reason.empty()) reason = "soft mask: " + reason;
        }
        std::vector<uint8_t> icc;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (reason.empty() && m.colour.icc.isStream())
                reason = stream_data(m.colour.icc, qpdf_dl_specialized, 64 << 20, 64 << 20, icc);
            s.drain(page_number);
        }
        if (!reason.empty()) return reason;
        if (m.last == codec::jpx && m.colour.name == "JPX") {
            m.colour.components = r.components;
            icc = jpx_icc;
        }
        // A JPEG's samples are taken as stored, Adobe's inverted CMYK
        // included: its files say so with an inverting /Decode, which
        // readers follow, not with the marker alone.
        std::vector<bool> inverted = m.inverted;
        inverted.resize(static_cast<size_t>(m.stored_components()), false);

        const bool alpha = soft_mask.isStream();
        const int format = is_bilevel(m, alpha)
                               ? FMT_BILEVEL
                               : page_format(m.colour.components, page_depth(m), alpha);
        io::page p;
        reason = io::new_page(static_cast<uint64_t>(m.width), static_cast<uint64_t>(m.height),
                              format, s.limits, p);
        if (!reason.empty()) return reason;
        fill_page(m, inverted, r, alpha ? &mask_model : nullptr, alpha ? &mask : nullptr, p);
        p.dpi_x = e.info.dpi_x;
        p.dpi_y = e.info.dpi_y;
        p.meta.icc = std::move(icc);
        if (m.last == codec::dct) {
            p.stored.jpeg_quality = dct.quality;
            p.stored.jpeg_h_sampling = dct.h_sampling;
            p.stored.jpeg_v_sampling = dct.v_sampling;
            p.stored.jpeg_adobe = dct.adobe;
        }
        out = std::move(p);
        std::lock_guard<std::mutex> hold(s.lock);
        e.decoded = true;
        e.dct = dct;
        e.inverted = inverted;
        e.model.colour.components = m.colour.components;
    } catch (const std::bad_alloc&) {
        return "out of memory decoding page " + std::to_string(page_number);
    } catch (const std::exception& ex) {
        return one_line(std::string("cannot decode the page's image: ") + ex.what());
    }
    return {};
}

}  // namespace untilt::pdf
