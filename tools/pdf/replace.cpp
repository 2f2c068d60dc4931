// A straightened page stored in place of its scanned image: its samples
// put back in the stream's stored form (palette indices where every pixel
// has one), coded as CCITT G4, JPEG or Flate, and installed in the stream
// with the dictionary entries that describe them. Decoding's way back,
// apart from it: this is the part that writes into the image streams.
#include "pdf/pdf.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include "imageio/formats.h"
#include "pdf/codecs.h"
#include "pdf/document_state.h"

namespace untilt::pdf {

// Codes a page's straightened pixels and puts them into the PDF's own image streams.
// document::replace copies the models found at decode under the document's lock, then turns the
// pixels into a raster of palette indices or stored samples, and codes that raster as CCITT G4,
// JPEG or Flate with the lock released. It takes the lock again to install the image, and the soft
// mask if there is one, and to make the dictionary agree with the new data. The page must have
// been decoded before, since the models, inversions and JPEG coding come from there.
bool as_jpeg(const image_model& m) {
    return (m.last == codec::dct || m.last == codec::jpx) && !m.colour.indexed;
}

namespace {

// Writes sample i of a row, where i counts samples and not pixels. 16-bit values go high byte
// first, as PDF stores them; depths below 8 are packed from the top bit down. The value is not
// masked, so v must already fit in bits, or it spills into neighbouring samples.
void put_sample(uint8_t* row, int bits, size_t i, uint32_t v) {
    switch (bits) {
        case 8: row[i] = static_cast<uint8_t>(v); break;
        case 16:
            row[2 * i] = static_cast<uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(v);
            break;
        default: {
            // With bits = 2 and i = 5, bit is 10 and shift is 8 - 2 - 2 = 4, so the value lands in
            // bits 5 and 4 of byte 1. The old bits there are cleared first and the rest of the
            // byte is kept.
            const size_t bit = i * static_cast<size_t>(bits);
            const int shift = 8 - bits - static_cast<int>(bit % 8);
            row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~(((1u << bits) - 1) << shift)) |
                                                (v << shift));
        }
    }
}

// Here too i counts samples, so the caller multiplies by the channels. 16-bit page samples are in
// the machine's byte order, unlike the stored ones, and memcpy reads them without needing an
// aligned row.
uint32_t page_sample(const io::page& p, int32_t y, size_t i, int depth) {
    const uint8_t* row = p.pixels.data() + static_cast<size_t>(y) * p.stride;
    if (depth == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    return row[i];
}

// The page's channel `channel` of `channels` (or all colour channels) in
// the stored form of `m`: `components` samples a pixel at m.bits.
std::string stored_samples(const image_model& m, const std::vector<bool>& inverted,
                           const io::page& p, int first, int components, int channels, raster& r) {
    io::read_limits unlimited;
    // The page is already in memory at this size, so the pixel limit is lifted for its raster.
    unlimited.max_pixels = UINT64_MAX;
    std::string reason = new_raster(p.width, p.height, components, m.bits, unlimited, r);
    if (!reason.empty()) return reason;
    const size_t row_bytes = r.row_bytes();
    if (p.format == FMT_BILEVEL) {
        // Both sides hold 1-bit rows, so whole bytes are copied, XORed with 0xFF when the image is
        // stored inverted: 0xF0 becomes 0x0F. Padding bits at a row's end are flipped as well.
        const uint8_t flip = inverted[0] ? 0xFF : 0x00;
        for (int32_t y = 0; y < p.height; ++y) {
            const uint8_t* src = p.pixels.data() + static_cast<size_t>(y) * p.stride;
            uint8_t* dst = r.data.data() + static_cast<size_t>(y) * row_bytes;
            for (size_t i = 0; i < row_bytes; ++i) dst[i] = src[i] ^ flip;
        }
        return {};
    }
    // The depth read comes from the page's format, the depth written from m.bits; the two may
    // differ, as when 4-bit gray was widened to 8 bits.
    const int depth = io::format_sample_bytes(p.format) == 2 ? 16 : 8;
    const uint32_t top = depth == 16 ? 65535 : 255;
    const uint32_t stored_max = (1u << m.bits) - 1;
    for (int32_t y = 0; y < p.height; ++y) {
        uint8_t* dst = r.data.data() + static_cast<size_t>(y) * row_bytes;
        for (int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < components; ++c) {
                // For the alpha of an RGBA page, first is 3 and channels is 4, so pixel 2 reads
                // sample 2 * 4 + 3 = 11.
                uint32_t v =
                    rescale(page_sample(p, y, static_cast<size_t>(x) * channels + first + c, depth),
                            top, stored_max);
                // Inversion comes after rescaling, in the stored range: at 4 bits stored_max is
                // 15, and 3 is written as 12.
                if (inverted[static_cast<size_t>(c)]) v = stored_max - v;
                put_sample(dst, m.bits, static_cast<size_t>(x) * components + c, v);
            }
    }
    return {};
}

// An indexed image's pixels back to palette indices; false when one is
// not in the palette (a smooth turn's blend, a fill of another tone).
bool to_indices(const image_model& m, const io::page& p, raster& r) {
    // A colour is packed into a 32-bit key at 8 bits a component, so up to four components fit:
    // 0x12, 0x34, 0x56 gives 0x123456. Palette and pixels must be packed in the same order for the
    // lookup to match.
    const int n = m.colour.components;
    std::unordered_map<uint32_t, uint32_t> index;
    // Counting down lets a lower index overwrite a higher one: if entries 2 and 5 are the same
    // colour, 2 stays.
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
    // The step from pixel to pixel uses the page's channels, which can exceed n when there is an
    // alpha channel; the key leaves alpha out.
    const int channels = io::format_channels(p.format);
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* src = p.pixels.data() + static_cast<size_t>(y) * p.stride;
        uint8_t* dst = r.data.data() + static_cast<size_t>(y) * row_bytes;
        for (int32_t x = 0; x < p.width; ++x) {
            uint32_t key = 0;
            for (int c = 0; c < n; ++c)
                key = (key << 8) | src[static_cast<size_t>(x) * channels + c];
            auto it = index.find(key);
            // One pixel without an entry gives up the whole image, leaving r partly filled; the
            // caller then builds it anew from the base colours.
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
    // Lets install carry over the old parameters, which it reads from the model under the lock.
    bool same_parms = false;         // the stream's own /DecodeParms still hold
};


std::string code_raster(const image_model& m, const raster& r, const dct_coding* dct, int quality,
                        coded& out) {
    // Tested before JPEG, so a 1-bit, one-component raster becomes G4 whatever filter the image
    // had.
    if (r.bits == 1 && r.components == 1) {
        std::string reason = encode_g4(r, out.data);
        if (!reason.empty()) return reason;
        out.filter = QPDFObjectHandle::newName("/CCITTFaxDecode");
        // A negative /K marks Group 4 coding. /Columns has to be given, because a decoder
        // otherwise assumes 1728 pixels a row.
        out.parms =
            QPDFObjectHandle::newDictionary({{"/K", QPDFObjectHandle::newInteger(-1)},
                                             {"/Columns", QPDFObjectHandle::newInteger(r.width)},
                                             {"/Rows", QPDFObjectHandle::newInteger(r.height)}});
        return {};
    }
    if (as_jpeg(m) && r.bits == 8) {
        // A JPEG image repeats the coding noted at decode. JPX images and soft masks come without
        // one, and their component count picks the JPEG colours.
        dct_coding how;
        if (dct)
            how = *dct;
        else
            how = {0, 2, 2,
                   r.components == 1   ? 1
                   : r.components == 3 ? 3
                                       : 4,
                   false};  // JCS_GRAYSCALE, YCbCr, CMYK
        // The caller's quality wins, then the estimate from the original JPEG, then the default:
        // with no option set and an estimate of 82, q is 82.
        const int q = quality > 0       ? quality
                      : how.quality > 0 ? how.quality
                                        : io::DEFAULT_JPEG_QUALITY;
        std::string reason = encode_dct(r, how, q, out.data);
        if (!reason.empty()) return reason;
        out.filter = QPDFObjectHandle::newName("/DCTDecode");
        // /ColorTransform still says what the data is: it was coded in the same colours.
        out.parms = QPDFObjectHandle::newNull();
        // Parameters written for JPX data would not describe a JPEG, so only an image that was
        // JPEG before keeps its own.
        out.same_parms = m.last == codec::dct;
        return {};
    }
    // Indexed images end here even if they came from JPEG or JPX, since lossy coding would change
    // indices into unrelated colours.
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
    // qpdf keeps a share of this buffer, so the data outlives the coded struct it is copied from.
    auto buffer = std::make_shared<Buffer>(c.data.size());
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!c.data.empty()) std::memcpy(buffer->getBuffer(), c.data.data(), c.data.size());
    stream.replaceStreamData(buffer, c.filter, c.parms);
    stream.getDict().removeKey("/DL");  // the decoded length it had
}

}  // namespace

// Compresses by pushing the bytes through a deflate pipeline into a memory buffer. finish must
// come before the buffer is fetched: it flushes the last compressed bytes and makes the buffer
// ready to be read.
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
            // Everything needed from the page is copied here, so the slow pixel work below runs
            // unlocked and other threads can decode or replace meanwhile.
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
        // The sample loops read through raw pointers with no checks of their own; size, format,
        // stride and buffer length are settled here for them.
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
            // These changes touch the local copy of the model. Clearing the flag leads into the
            // stored_samples branch below, and the inversions, which belonged to the single index
            // channel, are reset to one per base colour.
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
            // Alpha is the channel after the n colours, and it is written with the mask's own
            // depth and inversion.
            reason = stored_samples(mask_model, mask_model.inverted, straightened, n, 1, n + 1, a);
            if (reason.empty())
                reason = code_raster(mask_model, a, nullptr, options.jpeg_quality, mask);
            if (!reason.empty()) return "soft mask: " + reason;
        }

        // Image and mask are both coded by now, so a coding failure in either has returned with
        // the document's streams unchanged.
        std::lock_guard<std::mutex> hold(s.lock);
        install(e.image, m, image);
        QPDFObjectHandle dict = e.image.getDict();
        if (expanded) {
            // The stream now holds 8-bit base colours, so the palette colour space, the index
            // depth and a /Decode meant for indices all have to go.
            dict.replaceKey("/ColorSpace", m.colour.base);
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            dict.removeKey("/Decode");
            s.warnings.push_back(
                "page " + std::to_string(e.info.page_number) +
                ": indexed image stored in its base colours: the straightened pixels are not all "
                "in its palette");
        }
        // A JPX stream may leave depth and colour space to its codestream. The new coding has no
        // such source, so the dictionary must state them, and /SMaskInData has a meaning only for
        // JPX.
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
        // Caught ahead of std::exception, its base class, so that running out of memory gets its
        // own message.
        return "out of memory storing page " + std::to_string(e.info.page_number);
    } catch (const std::exception& ex) {
        return one_line(std::string("cannot store the page's image: ") + ex.what());
    }
    return {};
}

}  // namespace untilt::pdf
