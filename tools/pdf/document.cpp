// A PDF file through qpdf, opened: each page's content walked to find its
// scanned image, whose dictionary says how its samples are stored and
// whether it can be straightened. What comes after open (decoding,
// replacing, saving) is in files of its own, over the state kept here.
#include "pdf/pdf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <utility>

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "imageio/formats.h"
#include "pdf/codecs.h"
#include "pdf/document_state.h"
#include "pdf/internal.h"

namespace untilt::pdf {

// Line breaks and tabs become spaces one for one, and trailing spaces then go, so "a\nb\n" turns
// into "a b". Runs of blanks inside the text are kept.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The signature need not come first: it may start at any offset as long as it lies wholly within
// the first 1024 bytes, so 1019 is the last start tried. The test is i + 5 <= n rather than a
// subtraction, which would wrap around for inputs shorter than five bytes.
bool looks_like_pdf(const uint8_t* data, size_t size) {
    const size_t n = std::min<size_t>(size, 1024);
    for (size_t i = 0; i + 5 <= n; ++i)
        if (std::memcmp(data + i, "%PDF-", 5) == 0) return true;
    return false;
}

int int_of(QPDFObjectHandle dict, const char* key, int otherwise) {
    // Anything but a dictionary is read as holding null, which falls through both number checks to
    // `otherwise`.
    QPDFObjectHandle v = dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
    if (v.isInteger())
        return static_cast<int>(std::clamp<long long>(v.getIntValue(), INT32_MIN, INT32_MAX));
    if (v.isNumber()) {
        const double d = v.getNumericValue();
        // Converting a double that int cannot hold is undefined, so the range is checked before
        // the cast. The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        if (std::isfinite(d) && std::fabs(d) < 1e9) return static_cast<int>(d);
    }
    return otherwise;
}

bool bool_of(QPDFObjectHandle dict, const char* key, bool otherwise) {
    QPDFObjectHandle v = dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
    return v.isBool() ? v.getBoolValue() : otherwise;
}

namespace {

// qpdf gives names with their leading slash, which is cut here. An object that is not a name gives
// an empty string, which the callers report as "of unknown form".
std::string name_of(QPDFObjectHandle h) {
    std::string n = h.isName() ? h.getName() : std::string();
    return n.size() > 1 ? n.substr(1) : n;
}

// Fills `out` from a colour space given as a bare name or as an array led by its family name, and
// returns an empty string or the reason it is refused. `out` may be partly filled on failure.
// `allow_indexed` is false for a soft mask and for the base of an indexed space.
std::string parse_colour(QPDFObjectHandle cs, bool allow_indexed, colour_model& out) {
    std::string family = cs.isName() ? name_of(cs) : std::string();
    QPDFObjectHandle arg;
    if (cs.isArray() && cs.getArrayNItems() >= 1) {
        family = name_of(cs.getArrayItem(0));
        if (cs.getArrayNItems() >= 2) arg = cs.getArrayItem(1);
    }
    // Set before the family is checked, so that a page refused for its colour space can still show
    // which one it has.
    out.name = family;
    if (family == "DeviceGray" || family == "G" || family == "CalGray") {
        out.components = 1;
    } else if (family == "DeviceRGB" || family == "RGB" || family == "CalRGB") {
        out.components = 3;
    } else if (family == "DeviceCMYK" || family == "CMYK") {
        out.components = 4;
    } else if (family == "ICCBased") {
        if (!arg.isStream()) return "ICCBased colour space without a profile";
        // A missing /N reads as 0 and is refused by the check below. The profile is kept in `icc`
        // only once the count is known to be 1, 3 or 4.
        out.components = int_of(arg.getDict(), "/N", 0);
        if (out.components != 1 && out.components != 3 && out.components != 4)
            return "ICCBased colour space of " + std::to_string(out.components) + " components";
        out.icc = arg;
    } else if ((family == "Indexed" || family == "I") && allow_indexed &&
               cs.getArrayNItems() == 4) {
        colour_model base;
        // Indexed is not allowed for the base, so the recursion goes one level deep at most, even
        // where an array names itself as its own base.
        std::string reason = parse_colour(cs.getArrayItem(1), false, base);
        if (!reason.empty()) return "indexed colours over " + reason;
        // The base's component count and ICC profile carry over; only the name and the palette
        // fields then change. So `components` describes a palette entry, while stored_components()
        // gives 1 for the index itself.
        out = base;
        out.name = "Indexed";
        out.indexed = true;
        out.base = cs.getArrayItem(1);
        // The array item is wrapped in a dictionary so that int_of's handling of number types and
        // ranges applies to it too. A value that is not a number becomes -1, which the next check
        // refuses.
        out.hival = int_of(QPDFObjectHandle::newDictionary({{"/v", cs.getArrayItem(2)}}), "/v", -1);
        if (out.hival < 0 || out.hival > 255)
            return "indexed colour space with hival " + std::to_string(out.hival);
        QPDFObjectHandle lookup = cs.getArrayItem(3);
        // Bytes the palette needs: hival 15 over an RGB base gives 16 x 3 = 48. A palette stream
        // may decode to at most 4096 bytes more than this; the resize below cuts what a longer
        // string holds.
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

// `none` covers both general and unknown filters; parse_filters tells the two apart with
// is_general.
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

// Walks the filters in decoding order. For [/FlateDecode /DCTDecode], the first step sets `filter`
// to FlateDecode; the second overwrites it with DCTDecode, sets `last` to dct and `general_before`
// to true, and takes the second entry of /DecodeParms.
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
    // A /DecodeParms that is not an array belongs to the first filter. When it is absent, the list
    // holds a single null, and filters past the end of the list get null as well.
    if (p.isArray())
        parms = p.getArrayAsVector();
    else
        parms.push_back(p);
    for (size_t i = 0; i < filters.size(); ++i) {
        const std::string name = name_of(filters[i]);
        const codec c = codec_of(name);
        if (c != codec::none) {
            // An image codec yields samples rather than a byte stream for another filter, so it
            // may only end the chain.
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
    // `m` is expected freshly constructed: branches that do not parse a colour space rely on its
    // default of one component. Fields are set as they are read, so after a failure the caller can
    // still report what was found up to there.
    QPDFObjectHandle dict = image.getDict();
    m.width = int_of(dict, "/Width", 0);
    m.height = int_of(dict, "/Height", 0);
    if (m.width <= 0 || m.height <= 0)
        return "image of " + std::to_string(m.width) + " x " + std::to_string(m.height) + " pixels";
    // The filters come before the colours and bits, because a JPX image takes its depth and colour
    // space by other rules.
    std::string reason = parse_filters(dict, m);
    if (!reason.empty()) return reason;
    m.image_mask = !soft_mask && bool_of(dict, "/ImageMask", false);
    if (m.image_mask) {
        // A stencil mask has one bit per sample and no colour space, so neither /BitsPerComponent
        // nor /ColorSpace is looked at.
        m.bits = 1;
        m.colour.name = "ImageMask";
    } else if (m.last == codec::jpx) {
        m.bits = 8;
        QPDFObjectHandle cs = dict.getKey("/ColorSpace");
        // /ColorSpace is optional for JPX, whose own data can describe its colours. Without it
        // only the name is set, and the component count stays at its default until decoding.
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
    // These codecs fix the sample depth themselves: one bit for CCITT and JBIG2, eight for DCT. A
    // dictionary that says otherwise contradicts its data and is refused.
    if ((m.last == codec::ccitt || m.last == codec::jbig2) && m.bits != 1)
        return m.filter + " image of " + std::to_string(m.bits) + " bits";
    if (m.last == codec::dct && m.bits != 8)
        return "DCT image of " + std::to_string(m.bits) + " bits";

    // /Decode: only the inversions of the default.
    const int n = m.stored_components();
    // Starts with no component inverted, which is also the result when /Decode is absent or not an
    // array. A soft mask or gray image has one entry here, an RGB image three.
    m.inverted.assign(static_cast<size_t>(n), false);
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (decode.isArray() && m.last != codec::jpx) {
        if (decode.getArrayNItems() != 2 * n) return "image with a malformed /Decode";
        // An indexed image's default range ends at its highest index, not at 1: 4 bits give [0
        // 15], 8 bits [0 255]. Swapping the ends would reverse the indices rather than the
        // colours, so for indexed images only the default passes. For gray, [1 0] marks the
        // component inverted.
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

const char* written_as(const image_model& m) {
    // The stored component is what counts, so 1-bit indexed images and stencil masks come under
    // this as well as 1-bit gray. A 1-bit RGB image has three and goes on to as_jpeg.
    if (m.bits == 1 && m.stored_components() == 1) return "CCITT G4";
    return as_jpeg(m) ? "JPEG" : "Flate";
}

box media_box(QPDFPageObjectHelper& page) {
    QPDFObjectHandle mb = page.getMediaBox(false);
    // US Letter in points, used when the page has no usable media box.
    box b{0, 0, 612, 792};
    if (mb.isRectangle()) {
        const QPDFObjectHandle::Rectangle r = mb.getArrayAsRectangle();
        // A PDF rectangle may name any two opposite corners, so [612 792 0 0] is sorted into 0, 0,
        // 612, 792, as `box` requires.
        b = {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx),
             std::max(r.lly, r.ury)};
    }
    return b;
}

}  // namespace

namespace {

// How the unit square drawn through `m` shows an image's stored pixels, as
// EXIF numbers it, and the small turn it is drawn with on top (degrees, as
// the engine signs angles: clockwise as shown), which a page whose content
// was turned to straighten it has. Stored column u runs along (a, b), row
// v down the image runs along -(c, d) (the first row is drawn at the
// square's top), and the page's y runs up. A sheared matrix shows them as
// stored.
int32_t orientation_of(const matrix& m, double& turn_deg) {
    // Cleared first, so that each early return reports no turn.
    turn_deg = 0;
    const double along = std::hypot(m.a, m.b) * std::hypot(m.c, m.d);
    if (!(along > 0)) return 1;
    // The turn off the nearest quarter, taken off both axes.
    const double u = std::atan2(m.b, m.a) * 180 / 3.14159265358979323846;
    // The part of the angle beyond the nearest quarter, between -45 and 45 degrees: an axis at 91
    // degrees is a quarter turn plus 1. A drawing turned 2 degrees counter-clockwise gives 2 here
    // and -2 in `turn_deg`, since angles count clockwise there.
    const double off = u - 90 * std::round(u / 90);
    const double r = off * 3.14159265358979323846 / 180, cs = std::cos(r), sn = std::sin(r);
    const double a = m.a * cs + m.b * sn, b = -m.a * sn + m.b * cs;
    const double c = m.c * cs + m.d * sn, d = -m.c * sn + m.d * cs;
    // Scaled by the product of the two axis lengths, so the tolerance is the same whether the
    // image is drawn small or large.
    const double eps = 1e-4 * along;
    int32_t o = 1;
    if (std::fabs(b * c) <= eps && std::fabs(a * d) > eps) {
        // The first axis lies along x, so only mirroring is left to tell. An upright scan on
        // Letter has a = 612 and d = 792, giving 1; with d negative the first row is at the
        // bottom, giving 4.
        o = a > 0 ? (d > 0 ? 1 : 4) : (d > 0 ? 2 : 3);
    } else if (std::fabs(a * d) <= eps && std::fabs(b * c) > eps) {
        // The axes are swapped. With b < 0 and c > 0 the stored columns run down the page and the
        // rows run leftwards, so the first row is at the right edge: orientation 6.
        o = b < 0 ? (c < 0 ? 5 : 6) : (c > 0 ? 7 : 8);
    } else {
        return 1;
    }
    turn_deg = -off;
    return o;
}

}  // namespace

document::document() : s_(std::make_unique<state>()) {}
// Defined here, where document::state is complete, because the unique_ptr has to be able to delete
// it.
document::~document() = default;

// Returns the reason the page's image cannot be read, or an empty string. Something that only
// prevents writing the image back goes into e.replace_why instead, and the page stays readable.
// Throws what qpdf throws; open turns that into a reason for this page alone.
std::string document::state::classify(QPDFPageObjectHelper& page, page_entry& e) {
    const box media = media_box(page);
    // Written as a negated "greater than" so that an area that is not a number is refused too.
    if (!((media.x1 - media.x0) * (media.y1 - media.y0) > 0))
        return "the page's media box is empty";
    page_content content;
    walk_budget budget;
    // The floor of 1 MiB leaves room for ordinary content streams when the pixel limit is set very
    // low.
    budget.bytes = std::max<uint64_t>(limits.max_pixels, 1 << 20);
    budget.stop = stop;
    std::string reason = walk_page(qpdf, page, media, budget, content);
    if (!reason.empty()) return "cannot read the page's content: " + reason;
    if (content.covering.empty()) return "no image covers 90% of the page";
    const drawn_image& drawn = content.covering.front();
    // The image and what is known of it are recorded before the checks that may refuse the page,
    // so that a refused page can still be described, and open can still see that it shares its
    // image with another.
    e.image = drawn.image;
    QPDFObjectHandle dict = e.image.getDict();
    e.info.width = int_of(dict, "/Width", 0);
    e.info.height = int_of(dict, "/Height", 0);
    // The lengths of the drawn square's sides in points, along the stored columns and rows, so a
    // turned drawing measures the same as an upright one. 2550 pixels over 612 points give 2550 x
    // 72 / 612 = 300 dpi.
    const double drawn_w = std::hypot(drawn.ctm.a, drawn.ctm.b),
                 drawn_h = std::hypot(drawn.ctm.c, drawn.ctm.d);
    if (drawn_w > 0 && drawn_h > 0) {
        e.info.dpi_x = e.info.width * 72.0 / drawn_w;
        e.info.dpi_y = e.info.height * 72.0 / drawn_h;
    }
    e.info.orientation = orientation_of(drawn.ctm, e.info.drawn_turn_deg);
    reason = parse_image(e.image, false, e.model);
    // Copied before `reason` is looked at, to show as much of the image as parse_image got to.
    e.info.bits = e.model.bits;
    e.info.filter = e.model.filter;
    e.info.colour_space = e.model.colour.name;
    if (!reason.empty()) return reason;
    e.info.written_as = written_as(e.model);

    if (content.covering.size() > 1)
        return std::to_string(content.covering.size()) + " images cover the page";
    // The scan may still be measured, or written out as an image.
    if (content.text)
        e.replace_why =
            "text on the page (a text layer would no longer match the straightened image)";
    else if (content.painted_over)
        e.replace_why = "content drawn over the scanned image";

    QPDFObjectHandle smask = dict.getKey("/SMask");
    if (smask.isStream()) {
        e.soft_mask = smask;
        e.info.soft_mask = true;
        reason = parse_image(smask, true, e.mask_model);
        if (!reason.empty()) return "soft mask: " + reason;
        // Colour and alpha are taken sample for sample, with no scaling of one to the other, so
        // both must have the same size.
        if (e.mask_model.width != e.model.width || e.mask_model.height != e.model.height)
            return "soft mask of another size than its image";
        if (e.model.colour.components == 4) return "CMYK image with a soft mask";
    }
    if (dict.getKey("/Mask").isStream()) return "image with a mask image";
    // The last check's answer is the page's: an image beyond the read limits counts as unreadable,
    // not merely as one that cannot be replaced.
    return io::check_size(static_cast<uint64_t>(e.model.width),
                          static_cast<uint64_t>(e.model.height), limits);
}

std::string document::open(const uint8_t* data, size_t size, const io::read_limits& limits,
                           const std::atomic<int>* stop) {
    if (s_->opened) return "document already open";
    // Set before anything can fail, so a document whose open failed cannot be opened again either;
    // a new one is needed.
    s_->opened = true;
    s_->limits = limits;
    s_->stop = stop;
    state& s = *s_;
    try {
        // Keeps qpdf from printing its warnings. They gather inside it until drain moves them into
        // the document's own list.
        s.qpdf.setSuppressWarnings(true);
        s.qpdf.setAttemptRecovery(true);
        try {
            // qpdf reads from this buffer without copying it and fetches objects as they are
            // needed, so `data` must stay valid for as long as the document is in use.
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
        // Every object read now, so that what qpdf finds wrong in the file's
        // objects is said of the file, not of the page whose resources
        // (often shared by every page) happened to reach them first.
        s.qpdf.getAllObjects();
        s.drain(0);
        if (pages.empty()) return "PDF file without pages";
        std::map<QPDFObjGen, int> first_page;  // each covering image's first page
        // Sized once before the loop: entries are held by reference, and a later page may go back
        // to change an earlier one.
        s.pages.resize(pages.size());
        for (size_t k = 0; k < pages.size(); ++k) {
            page_entry& e = s.pages[k];
            e.info.page_number = static_cast<int>(k) + 1;
            e.page = pages[k].getObjectHandle();
            std::string why;
            try {
                // A failure in one page becomes that page's reason, and the loop goes on to the
                // next.
                why = s.classify(pages[k], e);
            } catch (const std::exception& ex) {
                why = one_line(std::string("cannot read the page: ") + ex.what());
            }
            // Checked before the page's result is used, since a walk cut short by the stop would
            // otherwise pass for a fault of the page.
            if (stop && stop->load() != 0) {
                s.pages.clear();
                return "stopped";
            }
            // A stream drawn on two pages cannot be replaced for one of them.
            if (e.image.isStream()) {
                auto [it, fresh] = first_page.emplace(e.image.getObjGen(), e.info.page_number);
                // The map keeps the first page only. If pages 1, 2 and 3 share an image, pages 2
                // and 3 both name page 1, while page 1 names page 2, where the sharing was first
                // noticed.
                if (!fresh) {
                    if (e.replace_why.empty())
                        e.replace_why =
                            "its image is drawn on page " + std::to_string(it->second) + " too";
                    page_entry& other = s.pages[static_cast<size_t>(it->second - 1)];
                    // The earlier page's verdict is already final, so it is revised here. If it
                    // was refused for another reason, that reason stays.
                    if (other.info.straightenable) {
                        other.info.straightenable = false;
                        other.replace_why = "its image is drawn on page " +
                                            std::to_string(e.info.page_number) + " too";
                        other.info.why_not = other.replace_why;
                    }
                }
            }
            // A page with `why` is neither readable nor straightenable; one with only
            // `replace_why`, such as text on the page, is readable but not straightenable. Where
            // both are set, `why` is the one reported.
            e.info.readable = why.empty();
            e.info.straightenable = why.empty() && e.replace_why.empty();
            e.info.why_not = why.empty() ? e.replace_why : why;
            s.drain(e.info.page_number);
        }
    } catch (const std::bad_alloc&) {
        s.pages.clear();
        return "out of memory reading the PDF file";
    } catch (const std::exception& e) {
        s.drain(0);
        // Drops the entries filled so far, so that a failed open leaves page_count() at 0.
        s.pages.clear();
        return one_line(std::string("cannot read PDF file: ") + e.what());
    }
    return {};
}

int document::page_count() const { return static_cast<int>(s_->pages.size()); }

const page_image_info& document::info(int index) const {
    // at() throws std::out_of_range for an index past the end, and for a negative one too, which
    // the cast makes huge.
    return s_->pages.at(static_cast<size_t>(index)).info;
}

std::string document::turn_upright(int index, int image_deg, int& turned) {
    turned = 0;
    if (index < 0 || index >= page_count()) return "no page " + std::to_string(index + 1);
    const page_entry& e = s_->pages[static_cast<size_t>(index)];
    try {
        // drain takes no lock itself, so this one must be held for it as well as for the qpdf
        // calls.
        std::lock_guard<std::mutex> hold(s_->lock);
        QPDFPageObjectHelper page(s_->qpdf.getAllPages().at(static_cast<size_t>(index)));
        QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
        const int shown = rotate.isInteger() ? static_cast<int>(rotate.getIntValue() % 360) : 0;
        // The turn the viewer sees is the image's own plus the page's /Rotate, brought into 0 to
        // 359 because % keeps the sign of a negative sum. An image at 90 on a page with /Rotate
        // 270 is already upright: `turned` is 0 and the page is left alone.
        turned = ((image_deg + shown) % 360 + 360) % 360;
        // The false makes this the new /Rotate rather than a turn added to the old one. Image at
        // 90 and /Rotate 90: `turned` is 180 and the new value is (90 - 180) mod 360 = 270, which
        // with the image's 90 makes a full turn.
        if (turned != 0) page.rotatePage(((shown - turned) % 360 + 360) % 360, false);
        s_->drain(e.info.page_number);
    } catch (const std::exception& ex) {
        return one_line(std::string("cannot turn the page: ") + ex.what());
    }
    return {};
}

// Hands the warnings over and empties the list, so each is given out once.
std::vector<std::string> document::take_warnings() {
    std::lock_guard<std::mutex> hold(s_->lock);
    std::vector<std::string> taken = std::move(s_->warnings);
    // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly.
    s_->warnings.clear();
    // One line for what qpdf says alike of many objects: the first as it
    // was, and how many more.
    static const std::regex where(R"(\(object [0-9]+ [0-9]+(, offset [0-9]+)?\))");
    std::vector<std::string> out;
    std::vector<size_t> more;
    std::map<std::string, size_t> seen;  // a warning without its object -> its line
    for (std::string& w : taken) {
        // The key is the warning with its object and offset blanked out; the value is the index
        // the line will have in `out` if it is new. The "page N: " prefix stays in the key, so the
        // same complaint on two pages keeps two lines.
        const auto [at, fresh] = seen.emplace(std::regex_replace(w, where, "(object)"), out.size());
        if (fresh) {
            out.push_back(std::move(w));
            more.push_back(0);
        } else {
            ++more[at->second];
        }
    }
    // `more` runs parallel to `out` and counts only the repeats: three alike warnings give one
    // line ending in "(and 2 more objects alike)".
    for (size_t k = 0; k < out.size(); ++k)
        if (more[k] > 0)
            out[k] += " (and " + std::to_string(more[k]) + " more object" +
                      (more[k] == 1 ? "" : "s") + " alike)";
    return out;
}

}  // namespace untilt::pdf
