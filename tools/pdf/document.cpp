// A PDF file through qpdf: each page's scanned image found at open, its
// stream decoded to a page for the engine, and the straightened page coded
// back into the same stream. qpdf keeps everything else as it was.
#include "pdf/pdf.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "imageio/formats.h"
#include "pdf/codecs.h"
#include "pdf/internal.h"
#include "untilt_page.h"

namespace untilt::pdf {

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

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

bool looks_like_pdf(const uint8_t* data, size_t size) {
    const size_t n = std::min<size_t>(size, 1024);
    for (size_t i = 0; i + 5 <= n; ++i)
        if (std::memcmp(data + i, "%PDF-", 5) == 0) return true;
    return false;
}

namespace {

// ---- what an image stream holds ----

enum class codec { none, dct, ccitt, jbig2, jpx };

struct colour_model {
    int components = 1;  // of the device space the samples (or palette entries) are in
    bool indexed = false;
    int hival = 0;
    std::vector<uint8_t> palette;  // (hival + 1) x components bytes
    QPDFObjectHandle base;         // an indexed image's base space, to store it expanded
    QPDFObjectHandle icc;          // an ICCBased space's profile stream
    std::string name;
};

struct image_model {
    int32_t width = 0, height = 0;
    int bits = 8;
    bool image_mask = false;
    colour_model colour;
    std::vector<bool> inverted;   // by /Decode, per stored component
    codec last = codec::none;     // the image codec, always the last filter
    std::string filter;           // its name, or the last general filter's
    QPDFObjectHandle parms;       // the image codec's /DecodeParms
    bool general_before = false;  // general filters before the image codec
    int stored_components() const { return colour.indexed ? 1 : colour.components; }
};

std::string name_of(QPDFObjectHandle h) {
    std::string n = h.isName() ? h.getName() : std::string();
    return n.size() > 1 ? n.substr(1) : n;
}

int int_of(QPDFObjectHandle dict, const char* key, int otherwise) {
    QPDFObjectHandle v = dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
    if (v.isInteger())
        return static_cast<int>(std::clamp<long long>(v.getIntValue(), INT32_MIN, INT32_MAX));
    if (v.isNumber()) {
        const double d = v.getNumericValue();
        if (std::isfinite(d) && std::fabs(d) < 1e9) return static_cast<int>(d);
    }
    return otherwise;
}

bool bool_of(QPDFObjectHandle dict, const char* key, bool otherwise) {
    QPDFObjectHandle v = dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
    return v.isBool() ? v.getBoolValue() : otherwise;
}

std::string parse_colour(QPDFObjectHandle cs, bool allow_indexed, colour_model& out) {
    std::string family = cs.isName() ? name_of(cs) : std::string();
    QPDFObjectHandle arg;
    if (cs.isArray() && cs.getArrayNItems() >= 1) {
        family = name_of(cs.getArrayItem(0));
        if (cs.getArrayNItems() >= 2) arg = cs.getArrayItem(1);
    }
    out.name = family;
    if (family == "DeviceGray" || family == "G" || family == "CalGray") {
        out.components = 1;
    } else if (family == "DeviceRGB" || family == "RGB" || family == "CalRGB") {
        out.components = 3;
    } else if (family == "DeviceCMYK" || family == "CMYK") {
        out.components = 4;
    } else if (family == "ICCBased") {
        if (!arg.isStream()) return "ICCBased colour space without a profile";
        out.components = int_of(arg.getDict(), "/N", 0);
        if (out.components != 1 && out.components != 3 && out.components != 4)
            return "ICCBased colour space of " + std::to_string(out.components) + " components";
        out.icc = arg;
    } else if ((family == "Indexed" || family == "I") && allow_indexed &&
               cs.getArrayNItems() == 4) {
        colour_model base;
        std::string reason = parse_colour(cs.getArrayItem(1), false, base);
        if (!reason.empty()) return "indexed colours over " + reason;
        out = base;
        out.name = "Indexed";
        out.indexed = true;
        out.base = cs.getArrayItem(1);
        out.hival = int_of(QPDFObjectHandle::newDictionary({{"/v", cs.getArrayItem(2)}}), "/v", -1);
        if (out.hival < 0 || out.hival > 255)
            return "indexed colour space with hival " + std::to_string(out.hival);
        QPDFObjectHandle lookup = cs.getArrayItem(3);
        const size_t want = static_cast<size_t>(out.hival + 1) * out.components;
        if (lookup.isString()) {
            const std::string s = lookup.getStringValue();
            out.palette.assign(s.begin(), s.end());
        } else if (lookup.isStream()) {
            std::string reason =
                stream_data(lookup, qpdf_dl_specialized, want, want + 4096, out.palette);
            if (!reason.empty()) return "indexed colour space: " + reason;
        } else {
            return "indexed colour space without a palette";
        }
        // A short palette reads as black beyond its end, as readers show it.
        out.palette.resize(want, 0);
    } else {
        return "colour space " + (family.empty() ? std::string("of unknown form") : family) +
               " is not supported";
    }
    return {};
}

codec codec_of(const std::string& filter) {
    if (filter == "DCTDecode" || filter == "DCT") return codec::dct;
    if (filter == "CCITTFaxDecode" || filter == "CCF") return codec::ccitt;
    if (filter == "JBIG2Decode") return codec::jbig2;
    if (filter == "JPXDecode") return codec::jpx;
    return codec::none;
}

bool is_general(const std::string& filter) {
    static const char* const names[] = {"FlateDecode",     "Fl", "LZWDecode",      "LZW",
                                        "RunLengthDecode", "RL", "ASCIIHexDecode", "AHx",
                                        "ASCII85Decode",   "A85"};
    return std::find(std::begin(names), std::end(names), filter) != std::end(names);
}

std::string parse_filters(QPDFObjectHandle dict, image_model& m) {
    std::vector<QPDFObjectHandle> filters, parms;
    QPDFObjectHandle f = dict.getKey("/Filter"), p = dict.getKey("/DecodeParms");
    if (f.isName())
        filters.push_back(f);
    else if (f.isArray())
        filters = f.getArrayAsVector();
    else if (!f.isNull())
        return "image stream with a malformed /Filter";
    if (filters.size() > max_filters)
        return "image stream with " + std::to_string(filters.size()) + " filters (at most " +
               std::to_string(max_filters) + ")";
    if (p.isArray())
        parms = p.getArrayAsVector();
    else
        parms.push_back(p);
    for (size_t i = 0; i < filters.size(); ++i) {
        const std::string name = name_of(filters[i]);
        const codec c = codec_of(name);
        if (c != codec::none) {
            if (i + 1 != filters.size()) return "image filter " + name + " is not the last";
            m.last = c;
            m.filter = name;
            m.parms = i < parms.size() ? parms[i] : QPDFObjectHandle::newNull();
            m.general_before = i > 0;
        } else if (is_general(name)) {
            m.filter = name;
        } else {
            return "filter " + (name.empty() ? std::string("of unknown form") : name) +
                   " is not supported";
        }
    }
    return {};
}

// The image stream `image` (or a soft mask, whose colours are gray) as
// far as it matters for decoding and coding it again.
std::string parse_image(QPDFObjectHandle image, bool soft_mask, image_model& m) {
    QPDFObjectHandle dict = image.getDict();
    m.width = int_of(dict, "/Width", 0);
    m.height = int_of(dict, "/Height", 0);
    if (m.width <= 0 || m.height <= 0)
        return "image of " + std::to_string(m.width) + " x " + std::to_string(m.height) + " pixels";
    std::string reason = parse_filters(dict, m);
    if (!reason.empty()) return reason;
    m.image_mask = !soft_mask && bool_of(dict, "/ImageMask", false);
    if (m.image_mask) {
        m.bits = 1;
        m.colour.name = "ImageMask";
    } else if (m.last == codec::jpx) {
        m.bits = 8;
        QPDFObjectHandle cs = dict.getKey("/ColorSpace");
        if (!cs.isNull() && !soft_mask)
            reason = parse_colour(cs, true, m.colour);
        else
            m.colour.name = "JPX";
        if (!reason.empty()) return reason;
        if (int_of(dict, "/SMaskInData", 0) != 0)
            return "JPX image with its soft mask inside is not supported";
    } else {
        m.bits = int_of(dict, "/BitsPerComponent", 0);
        if (m.bits != 1 && m.bits != 2 && m.bits != 4 && m.bits != 8 && m.bits != 16)
            return "image of " + std::to_string(m.bits) + " bits per component";
        QPDFObjectHandle cs = dict.getKey("/ColorSpace");
        if (soft_mask && cs.isNull())
            m.colour.name = "DeviceGray";
        else
            reason = parse_colour(cs, !soft_mask, m.colour);
        if (!reason.empty()) return reason;
        if (soft_mask && m.colour.components != 1) return "soft mask in colour";
    }
    if ((m.last == codec::ccitt || m.last == codec::jbig2) && m.bits != 1)
        return m.filter + " image of " + std::to_string(m.bits) + " bits";
    if (m.last == codec::dct && m.bits != 8)
        return "DCT image of " + std::to_string(m.bits) + " bits";

    // /Decode: only the inversions of the default.
    const int n = m.stored_components();
    m.inverted.assign(static_cast<size_t>(n), false);
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (decode.isArray() && m.last != codec::jpx) {
        if (decode.getArrayNItems() != 2 * n) return "image with a malformed /Decode";
        const double top = m.colour.indexed ? (1 << m.bits) - 1 : 1;
        for (int c = 0; c < n; ++c) {
            QPDFObjectHandle lo = decode.getArrayItem(2 * c), hi = decode.getArrayItem(2 * c + 1);
            if (!lo.isNumber() || !hi.isNumber()) return "image with a malformed /Decode";
            const double a = lo.getNumericValue(), b = hi.getNumericValue();
            if (a == 0 && b == top) continue;
            if (a == top && b == 0 && !m.colour.indexed) {
                m.inverted[static_cast<size_t>(c)] = true;
                continue;
            }
            return "image with an unusual /Decode";
        }
    }
    return {};
}

// Palette indices are never coded lossily: a JPEG's error would pick
// other colours.
bool as_jpeg(const image_model& m) {
    return (m.last == codec::dct || m.last == codec::jpx) && !m.colour.indexed;
}

const char* written_as(const image_model& m) {
    if (m.bits == 1 && m.stored_components() == 1) return "CCITT G4";
    return as_jpeg(m) ? "JPEG" : "Flate";
}

// ---- samples between the stream's form and the engine's ----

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

void put_sample(uint8_t* row, int bits, size_t i, uint32_t v) {
    switch (bits) {
        case 8: row[i] = static_cast<uint8_t>(v); break;
        case 16:
            row[2 * i] = static_cast<uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(v);
            break;
        default: {
            const size_t bit = i * static_cast<size_t>(bits);
            const int shift = 8 - bits - static_cast<int>(bit % 8);
            row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~(((1u << bits) - 1) << shift)) |
                                                (v << shift));
        }
    }
}

uint32_t rescale(uint32_t v, uint32_t from_max, uint32_t to_max) {
    if (from_max == to_max) return v;
    return static_cast<uint32_t>((uint64_t{v} * to_max + from_max / 2) / from_max);
}

uint32_t page_sample(const io::page& p, int32_t y, size_t i, int depth) {
    const uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    if (depth == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    return row[i];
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

// The depth a stored image gets on the page: 16 stays 16, the rest 8
// (1-bit gray without alpha is FMT_BILEVEL, handled apart).
int page_depth(const image_model& m) { return m.bits == 16 && !m.colour.indexed ? 16 : 8; }

bool is_bilevel(const image_model& m, bool alpha) {
    return m.bits == 1 && !m.colour.indexed && m.colour.components == 1 && !alpha;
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

// The page's channel `channel` of `channels` (or all colour channels) in
// the stored form of `m`: `components` samples a pixel at m.bits.
std::string stored_samples(const image_model& m, const std::vector<bool>& inverted,
                           const io::page& p, int first, int components, int channels, raster& r) {
    io::read_limits unlimited;
    unlimited.max_pixels = UINT64_MAX;
    std::string reason = new_raster(p.width, p.height, components, m.bits, unlimited, r);
    if (!reason.empty()) return reason;
    const size_t row_bytes = r.row_bytes();
    if (p.format == FMT_BILEVEL) {
        const uint8_t flip = inverted[0] ? 0xFF : 0x00;
        for (int32_t y = 0; y < p.height; ++y) {
            const uint8_t* src = p.pixels.data() + static_cast<size_t>(y) * p.stride;
            uint8_t* dst = r.data.data() + static_cast<size_t>(y) * row_bytes;
            for (size_t i = 0; i < row_bytes; ++i) dst[i] = src[i] ^ flip;
        }
        return {};
    }
    const int depth = io::format_sample_bytes(p.format) == 2 ? 16 : 8;
    const uint32_t top = depth == 16 ? 65535 : 255;
    const uint32_t stored_max = (1u << m.bits) - 1;
    for (int32_t y = 0; y < p.height; ++y) {
        uint8_t* dst = r.data.data() + static_cast<size_t>(y) * row_bytes;
        for (int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < components; ++c) {
                uint32_t v =
                    rescale(page_sample(p, y, static_cast<size_t>(x) * channels + first + c, depth),
                            top, stored_max);
                if (inverted[static_cast<size_t>(c)]) v = stored_max - v;
                put_sample(dst, m.bits, static_cast<size_t>(x) * components + c, v);
            }
    }
    return {};
}

// An indexed image's pixels back to palette indices; false when one is
// not in the palette (a smooth turn's blend, a fill of another tone).
bool to_indices(const image_model& m, const io::page& p, raster& r) {
    const int n = m.colour.components;
    std::unordered_map<uint32_t, uint32_t> index;
    for (int i = m.colour.hival; i >= 0; --i) {
        uint32_t key = 0;
        for (int c = 0; c < n; ++c)
            key = (key << 8) | m.colour.palette[static_cast<size_t>(i) * n + c];
        index[key] = static_cast<uint32_t>(i);  // the lowest index of a repeated entry
    }
    io::read_limits unlimited;
    unlimited.max_pixels = UINT64_MAX;
    if (!new_raster(p.width, p.height, 1, m.bits, unlimited, r).empty()) return false;
    const size_t row_bytes = r.row_bytes();
    const int channels = io::format_channels(p.format);
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* src = p.pixels.data() + static_cast<size_t>(y) * p.stride;
        uint8_t* dst = r.data.data() + static_cast<size_t>(y) * row_bytes;
        for (int32_t x = 0; x < p.width; ++x) {
            uint32_t key = 0;
            for (int c = 0; c < n; ++c)
                key = (key << 8) | src[static_cast<size_t>(x) * channels + c];
            auto it = index.find(key);
            if (it == index.end()) return false;
            put_sample(dst, m.bits, static_cast<size_t>(x), it->second);
        }
    }
    return true;
}

// ---- coding ----

struct coded {
    std::vector<uint8_t> data;
    QPDFObjectHandle filter, parms;  // null: none
    bool same_parms = false;         // the stream's own /DecodeParms still hold
};

std::string flate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    try {
        Pl_Buffer buffer("flate output");
        Pl_Flate deflate("flate", &buffer, Pl_Flate::a_deflate);
        deflate.write(in.data(), in.size());
        deflate.finish();
        std::shared_ptr<Buffer> b = buffer.getBufferSharedPointer();
        out.assign(b->getBuffer(), b->getBuffer() + b->getSize());
    } catch (const std::exception& e) {
        return one_line(std::string("cannot compress: ") + e.what());
    }
    return {};
}

std::string code_raster(const image_model& m, const raster& r, const dct_coding* dct, int quality,
                        coded& out) {
    if (r.bits == 1 && r.components == 1) {
        std::string reason = encode_g4(r, out.data);
        if (!reason.empty()) return reason;
        out.filter = QPDFObjectHandle::newName("/CCITTFaxDecode");
        out.parms =
            QPDFObjectHandle::newDictionary({{"/K", QPDFObjectHandle::newInteger(-1)},
                                             {"/Columns", QPDFObjectHandle::newInteger(r.width)},
                                             {"/Rows", QPDFObjectHandle::newInteger(r.height)}});
        return {};
    }
    if (as_jpeg(m) && r.bits == 8) {
        dct_coding how;
        if (dct)
            how = *dct;
        else
            how = {0, 2, 2,
                   r.components == 1   ? 1
                   : r.components == 3 ? 3
                                       : 4,
                   false};  // JCS_GRAYSCALE, YCbCr, CMYK
        const int q = quality > 0       ? quality
                      : how.quality > 0 ? how.quality
                                        : io::DEFAULT_JPEG_QUALITY;
        std::string reason = encode_dct(r, how, q, out.data);
        if (!reason.empty()) return reason;
        out.filter = QPDFObjectHandle::newName("/DCTDecode");
        // /ColorTransform still says what the data is: it was coded in the same colours.
        out.parms = QPDFObjectHandle::newNull();
        out.same_parms = m.last == codec::dct;
        return {};
    }
    std::string reason = flate(r.data, out.data);
    if (!reason.empty()) return reason;
    out.filter = QPDFObjectHandle::newName("/FlateDecode");
    out.parms = QPDFObjectHandle::newNull();
    return {};
}

// Under the document's lock: qpdf's objects are touched.
void install(QPDFObjectHandle stream, const image_model& m, coded& c) {
    QPDFObjectHandle parms = m.parms;
    if (c.same_parms && parms.isDictionary()) c.parms = parms;
    auto buffer = std::make_shared<Buffer>(c.data.size());
    if (!c.data.empty()) std::memcpy(buffer->getBuffer(), c.data.data(), c.data.size());
    stream.replaceStreamData(buffer, c.filter, c.parms);
    stream.getDict().removeKey("/DL");  // the decoded length it had
}

// ---- pages ----

struct page_entry {
    page_image_info info;
    QPDFObjectHandle image, soft_mask;
    image_model model, mask_model;
    // Set by decode, for replace: how the JPEG was coded, and which stored
    // components read inverted (by /Decode, for as many as JPX brought).
    bool decoded = false;
    dct_coding dct;
    std::vector<bool> inverted;
};

box media_box(QPDFPageObjectHelper& page) {
    QPDFObjectHandle mb = page.getMediaBox(false);
    box b{0, 0, 612, 792};
    if (mb.isRectangle()) {
        const QPDFObjectHandle::Rectangle r = mb.getArrayAsRectangle();
        b = {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx),
             std::max(r.lly, r.ury)};
    }
    return b;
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

struct document::state {
    mutable QPDF qpdf;  // const readers still take its warnings
    io::read_limits limits;
    const std::atomic<int>* stop = nullptr;  // open's, for the pages' walks
    std::vector<page_entry> pages;
    mutable std::mutex lock;  // qpdf's objects and the warnings
    mutable std::vector<std::string> warnings;
    bool opened = false;

    // qpdf's own warnings, one line each, with the page they came up on.
    void drain(int page_number) const {
        for (const QPDFExc& e : qpdf.getWarnings()) {
            if (warnings.size() > max_warnings) continue;
            if (warnings.size() == max_warnings) {
                warnings.push_back("more of qpdf's warnings left out");
                continue;
            }
            std::string w = one_line(e.what());
            if (page_number > 0) w = "page " + std::to_string(page_number) + ": " + w;
            warnings.push_back(w);
        }
    }
    static constexpr size_t max_warnings = 1000;

    std::string classify(QPDFPageObjectHelper& page, page_entry& e);
    // The stream's samples in its stored form: filters undone, image codec included.
    std::string samples(QPDFObjectHandle stream, const image_model& m, raster& r, dct_coding& dct,
                        std::vector<uint8_t>& jpx_icc) const;
};

document::document() : s_(std::make_unique<state>()) {}
document::~document() = default;

std::string document::state::classify(QPDFPageObjectHelper& page, page_entry& e) {
    const box media = media_box(page);
    if (!((media.x1 - media.x0) * (media.y1 - media.y0) > 0))
        return "the page's media box is empty";
    page_content content;
    walk_budget budget;
    budget.bytes = std::max<uint64_t>(limits.max_pixels, 1 << 20);
    budget.stop = stop;
    std::string reason = walk_page(qpdf, page, media, budget, content);
    if (!reason.empty()) return "cannot read the page's content: " + reason;
    if (content.covering.empty()) return "no image covers 90% of the page";
    const drawn_image& drawn = content.covering.front();
    e.image = drawn.image;
    QPDFObjectHandle dict = e.image.getDict();
    e.info.width = int_of(dict, "/Width", 0);
    e.info.height = int_of(dict, "/Height", 0);
    const double drawn_w = std::hypot(drawn.ctm.a, drawn.ctm.b),
                 drawn_h = std::hypot(drawn.ctm.c, drawn.ctm.d);
    if (drawn_w > 0 && drawn_h > 0) {
        e.info.dpi_x = e.info.width * 72.0 / drawn_w;
        e.info.dpi_y = e.info.height * 72.0 / drawn_h;
    }
    reason = parse_image(e.image, false, e.model);
    e.info.bits = e.model.bits;
    e.info.filter = e.model.filter;
    e.info.colour_space = e.model.colour.name;
    if (!reason.empty()) return reason;
    e.info.written_as = written_as(e.model);

    if (content.covering.size() > 1)
        return std::to_string(content.covering.size()) + " images cover the page";
    if (content.text)
        return "text on the page (a text layer would no longer match the straightened image)";
    if (content.painted_over) return "content drawn over the scanned image";

    QPDFObjectHandle smask = dict.getKey("/SMask");
    if (smask.isStream()) {
        e.soft_mask = smask;
        e.info.soft_mask = true;
        reason = parse_image(smask, true, e.mask_model);
        if (!reason.empty()) return "soft mask: " + reason;
        if (e.mask_model.width != e.model.width || e.mask_model.height != e.model.height)
            return "soft mask of another size than its image";
        if (e.model.colour.components == 4) return "CMYK image with a soft mask";
    }
    if (dict.getKey("/Mask").isStream()) return "image with a mask image";
    return io::check_size(static_cast<uint64_t>(e.model.width),
                          static_cast<uint64_t>(e.model.height), limits);
}

std::string document::open(const uint8_t* data, size_t size, const io::read_limits& limits,
                           const std::atomic<int>* stop) {
    if (s_->opened) return "document already open";
    s_->opened = true;
    s_->limits = limits;
    s_->stop = stop;
    state& s = *s_;
    try {
        s.qpdf.setSuppressWarnings(true);
        s.qpdf.setAttemptRecovery(true);
        try {
            s.qpdf.processMemoryFile("PDF file", reinterpret_cast<const char*>(data), size,
                                     nullptr);
        } catch (const QPDFExc& e) {
            s.drain(0);
            if (e.getErrorCode() == qpdf_e_password)
                return "encrypted PDF file: it needs a password";
            return one_line(std::string("cannot read PDF file: ") + e.getMessageDetail());
        }
        s.drain(0);
        if (s.qpdf.isEncrypted())
            s.warnings.push_back(
                "encrypted PDF file that opens without a password: the output keeps its "
                "encryption");

        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(s.qpdf).getAllPages();
        s.drain(0);
        if (pages.empty()) return "PDF file without pages";
        std::map<QPDFObjGen, int> first_page;  // each covering image's first page
        s.pages.resize(pages.size());
        for (size_t k = 0; k < pages.size(); ++k) {
            page_entry& e = s.pages[k];
            e.info.page_number = static_cast<int>(k) + 1;
            std::string why;
            try {
                why = s.classify(pages[k], e);
            } catch (const std::exception& ex) {
                why = one_line(std::string("cannot read the page: ") + ex.what());
            }
            if (stop && stop->load() != 0) {
                s.pages.clear();
                return "stopped";
            }
            // A stream drawn on two pages cannot be straightened for one of them.
            if (e.image.isStream()) {
                auto [it, fresh] = first_page.emplace(e.image.getObjGen(), e.info.page_number);
                if (!fresh) {
                    if (why.empty())
                        why = "its image is drawn on page " + std::to_string(it->second) + " too";
                    page_entry& other = s.pages[static_cast<size_t>(it->second - 1)];
                    if (other.info.straightenable) {
                        other.info.straightenable = false;
                        other.info.why_not = "its image is drawn on page " +
                                             std::to_string(e.info.page_number) + " too";
                    }
                }
            }
            e.info.straightenable = why.empty();
            e.info.why_not = why;
            s.drain(e.info.page_number);
        }
    } catch (const std::bad_alloc&) {
        s.pages.clear();
        return "out of memory reading the PDF file";
    } catch (const std::exception& e) {
        s.drain(0);
        s.pages.clear();
        return one_line(std::string("cannot read PDF file: ") + e.what());
    }
    return {};
}

int document::page_count() const { return static_cast<int>(s_->pages.size()); }

const page_image_info& document::info(int index) const {
    return s_->pages.at(static_cast<size_t>(index)).info;
}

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
    if (!e.info.straightenable) return e.info.why_not;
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

std::string document::replace(int index, const io::page& straightened,
                              const io::write_options& options) {
    if (index < 0 || index >= page_count()) return "no page " + std::to_string(index + 1);
    page_entry& e = s_->pages[static_cast<size_t>(index)];
    if (!e.info.straightenable) return e.info.why_not;
    state& s = *s_;
    try {
        bool decoded, alpha;
        image_model m, mask_model;
        dct_coding dct;
        std::vector<bool> inverted;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            decoded = e.decoded;
            m = e.model;
            mask_model = e.mask_model;
            dct = e.dct;
            inverted = e.inverted;
            alpha = e.soft_mask.isStream();
        }
        if (!decoded) return "the page's image was not decoded";
        const int format = is_bilevel(m, alpha)
                               ? FMT_BILEVEL
                               : page_format(m.colour.components, page_depth(m), alpha);
        if (straightened.width != m.width || straightened.height != m.height ||
            straightened.format != format || straightened.stride < io::row_bytes(format, m.width) ||
            straightened.pixels.size() <
                static_cast<size_t>(straightened.stride) * static_cast<size_t>(m.height))
            return "the straightened image is not of the decoded image's size and format";

        // The colours in their stored form: palette indices where every
        // pixel has one, else the base colours at 8 bits.
        raster r;
        bool expanded = false;
        const int n = m.colour.components;
        if (m.colour.indexed && !to_indices(m, straightened, r)) {
            expanded = true;
            m.colour.indexed = false;
            m.bits = 8;
            inverted.assign(static_cast<size_t>(n), false);
        }
        if (!m.colour.indexed) {
            std::string reason =
                stored_samples(m, inverted, straightened, 0, n, n + (alpha ? 1 : 0), r);
            if (!reason.empty()) return reason;
        }
        coded image;
        std::string reason =
            code_raster(m, r, m.last == codec::dct ? &dct : nullptr, options.jpeg_quality, image);
        if (!reason.empty()) return reason;
        coded mask;
        if (alpha) {
            raster a;
            reason = stored_samples(mask_model, mask_model.inverted, straightened, n, 1, n + 1, a);
            if (reason.empty())
                reason = code_raster(mask_model, a, nullptr, options.jpeg_quality, mask);
            if (!reason.empty()) return "soft mask: " + reason;
        }

        std::lock_guard<std::mutex> hold(s.lock);
        install(e.image, m, image);
        QPDFObjectHandle dict = e.image.getDict();
        if (expanded) {
            dict.replaceKey("/ColorSpace", m.colour.base);
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            dict.removeKey("/Decode");
            s.warnings.push_back(
                "page " + std::to_string(e.info.page_number) +
                ": indexed image stored in its base colours: the straightened pixels are not all "
                "in its palette");
        }
        if (m.last == codec::jpx) {
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            dict.removeKey("/Decode");
            dict.removeKey("/SMaskInData");
            if (m.colour.name == "JPX")
                dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(n == 1   ? "/DeviceGray"
                                                                         : n == 3 ? "/DeviceRGB"
                                                                                  : "/DeviceCMYK"));
        }
        if (alpha) install(e.soft_mask, mask_model, mask);
        s.drain(e.info.page_number);
    } catch (const std::bad_alloc&) {
        return "out of memory storing page " + std::to_string(e.info.page_number);
    } catch (const std::exception& ex) {
        return one_line(std::string("cannot store the page's image: ") + ex.what());
    }
    return {};
}

namespace {

// The end of qpdf's output pipeline: buffered writes to a file descriptor,
// each one checked; qpdf's own stdio pipeline leaves a full disk unnoticed.
// It never throws: qpdf finishes its pipelines in destructors, where an
// exception ends the process. The first failure is kept for save to report,
// and what comes after it is dropped.
class fd_pipeline : public Pipeline {
public:
    explicit fd_pipeline(int fd) : Pipeline("PDF output", nullptr), fd_(fd) {}

    void write(unsigned char const* data, size_t len) override {
        if (error_ != 0) return;
        if (len >= sizeof buffer_) {
            flush();
            put(data, len);
            return;
        }
        if (len > sizeof buffer_ - used_) flush();
        std::memcpy(buffer_ + used_, data, len);
        used_ += len;
    }

    void finish() override { flush(); }

    // The first failed write's errno; 0 when every byte was written.
    int error() const { return error_; }

private:
    void flush() { put(buffer_, std::exchange(used_, 0)); }

    void put(unsigned char const* data, size_t len) {
        while (len > 0 && error_ == 0) {
            const ssize_t n = ::write(fd_, data, len);
            if (n < 0 && errno == EINTR) continue;
            // A write that takes nothing would only be tried again forever.
            if (n <= 0) {
                error_ = n < 0 ? errno : ENOSPC;
                return;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
    }

    int fd_;
    int error_ = 0;
    size_t used_ = 0;
    unsigned char buffer_[1 << 16];
};

}  // namespace

std::string document::save(int fd) {
    state& s = *s_;
    try {
        std::lock_guard<std::mutex> hold(s.lock);
        // Outlives the writer, whose destructor may still finish it.
        const auto out = std::make_unique<fd_pipeline>(fd);
        {
            QPDFWriter w(s.qpdf);
            w.setOutputPipeline(out.get());
            // Every stream as it came: qpdf neither decodes nor compresses.
            w.setDecodeLevel(qpdf_dl_none);
            w.setCompressStreams(false);
            w.setPreserveEncryption(true);
            // The same file straightened twice, or with another -j, gives the
            // same bytes. An encrypted file keeps its own ID: its key hangs on it.
            if (!s.qpdf.isEncrypted()) w.setDeterministicID(true);
            w.write();
        }
        s.drain(0);
        if (out->error() != 0)
            return std::string("cannot write file: ") + std::strerror(out->error());
    } catch (const std::bad_alloc&) {
        return "out of memory writing the PDF file";
    } catch (const std::exception& e) {
        return one_line(std::string("cannot write PDF file: ") + e.what());
    }
    return {};
}

std::vector<std::string> document::take_warnings() {
    std::lock_guard<std::mutex> hold(s_->lock);
    std::vector<std::string> out = std::move(s_->warnings);
    s_->warnings.clear();
    return out;
}

}  // namespace untilt::pdf
