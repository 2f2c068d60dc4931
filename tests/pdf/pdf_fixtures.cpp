// PDF files from the drawn sheets, built with qpdf. Group 4 and JPEG data
// come from the PDF layer's own coders (other programs' files come from
// img2pdf in the tests); JPX from OpenJPEG; JBIG2 is written here, a page
// information segment and one MMR-coded generic region.
#include "pdf/pdf_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openjpeg.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "fixtures/fixtures.h"
#include "pdf/codecs.h"
#include "untilt_page.h"

namespace untilt::pdf_fixtures {

namespace {

// The page's samples as an image stream holds them (the library's and
// CMYK8 rows are already in that form).
pdf::raster raster_of(const io::page& p) {
    pdf::raster r;
    r.width = p.width;
    r.height = p.height;
    r.components = p.format == FMT_RGB24 ? 3 : p.format == UNTILT_PAGE_FMT_CMYK8 ? 4 : 1;
    r.bits = p.format == FMT_BILEVEL ? 1 : 8;
    // row_bytes() takes no arguments, so width, components and bits have to be set before this
    // call. A 640-pixel row is 80 bytes as bilevel and 1920 as RGB.
    const size_t row = r.row_bytes();
    for (int32_t y = 0; y < p.height; ++y) {
        // Rows are found by the page's stride but copied at their packed length, so padding at a
        // row's end is dropped. PDF image data has its rows back to back, and one padding byte
        // would shift the rows after it.
        const uint8_t* src = p.pixels.data() + static_cast<size_t>(y) * p.stride;
        r.data.insert(r.data.end(), src, src + row);
    }
    return r;
}

// The default branch stands for CMYK8. A further page format needs its own case here and in
// raster_of, whose fallback is one component of 8 bits; the two have to agree, or the dictionary
// describes other samples than the data holds.
std::string colour_entries(const io::page& p) {
    switch (p.format) {
        case FMT_BILEVEL: return "/ColorSpace /DeviceGray /BitsPerComponent 1";
        case FMT_GRAY8: return "/ColorSpace /DeviceGray /BitsPerComponent 8";
        case FMT_RGB24: return "/ColorSpace /DeviceRGB /BitsPerComponent 8";
        default: return "/ColorSpace /DeviceCMYK /BitsPerComponent 8";
    }
}

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A coder that fails on a drawn sheet leaves no file to test with.
void check(const std::string& reason) {
    // The coders report success as an empty string and failure as the reason. Aborting, rather
    // than failing a gtest assertion, lets the fixtures be used by programs that run no tests.
    if (reason.empty()) return;
    std::fprintf(stderr, "PDF fixture: %s\n", reason.c_str());
    std::abort();
}

std::string flate(const std::vector<uint8_t>& in) {
    return coded_with("/FlateDecode", std::string(in.begin(), in.end()));
}

// ---- JBIG2 segments ----

void put32(std::string& s, uint32_t v) {
    // Highest byte first, the order JBIG2 uses for its numbers: 0x20000000 goes out as 20 00 00
    // 00. The cast keeps the low eight bits of each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}

// The header comes to 11 bytes: number 4, type 1, referred-to count 1, page 1, data length 4. The
// page fits one byte as long as bit 6 of the type byte is clear, which holds for types below 64,
// as those used here are. Empty data gives a bare header with length 0, which is what the
// end-of-page segment needs.
std::string segment(uint32_t number, uint8_t type, uint8_t page, const std::string& data) {
    std::string s;
    put32(s, number);
    s.push_back(static_cast<char>(type));  // page association in one byte
    s.push_back(0);                        // no referred-to segments
    s.push_back(static_cast<char>(page));
    put32(s, static_cast<uint32_t>(data.size()));
    return s + data;
}

// ---- OpenJPEG into memory ----

struct jpx_sink {
    std::string bytes;
    // The write position is kept apart from bytes.size() because a seek can move it back into data
    // already written, which the next write then overwrites instead of appending.
    size_t pos = 0;
};

// The string grows only when the write passes its end: with 100 bytes held and the position at 10,
// writing 4 bytes replaces bytes 10 to 13 and the size stays 100. The count returned is what
// OpenJPEG takes as written, so it must be n.
OPJ_SIZE_T sink_write(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<jpx_sink*>(user);
    if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
    std::memcpy(s->bytes.data() + s->pos, buffer, n);
    s->pos += n;
    return n;
}

// Skipping past the end fills the gap with zero bytes at once, so the skipped range is part of the
// result even if nothing is written after it.
OPJ_OFF_T sink_skip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<jpx_sink*>(user);
    s->pos += static_cast<size_t>(n);
    if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
    return n;
}

// Moves the position without resizing. If it lands past the end, the next sink_write grows the
// string to reach it.
OPJ_BOOL sink_seek(OPJ_OFF_T n, void* user) {
    static_cast<jpx_sink*>(user)->pos = static_cast<size_t>(n);
    return OPJ_TRUE;
}

}  // namespace

// Both coders are built on the same buffer, but data goes through one of them. A filter name other
// than "/FlateDecode" selects run length coding, so a misspelt name gives run length data and no
// error.
std::string coded_with(const std::string& filter, const std::string& data) {
    Pl_Buffer buffer("fixture");
    Pl_Flate deflate("fixture flate", &buffer, Pl_Flate::a_deflate);
    Pl_RunLength run_length("fixture run length", &buffer, Pl_RunLength::a_encode);
    Pipeline& coder = filter == "/FlateDecode" ? static_cast<Pipeline&>(deflate) : run_length;
    coder.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // finish() flushes what the coder still holds and passes the end on to the buffer. Pl_Buffer
    // hands out its contents only after that, so this must come before the next line.
    coder.finish();
    std::shared_ptr<Buffer> b = buffer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

io::page sheet_page(int32_t format, double angle, int32_t width, int32_t height, double dpi) {
    fixtures::sheet s;
    s.width = width;
    s.height = height;
    // The drawing step gets RGB for a CMYK page; the conversion at the end of this function makes
    // the four channels from it.
    s.format = format == UNTILT_PAGE_FMT_CMYK8 ? FMT_RGB24 : format;
    s.angle_deg = angle;
    // The sheet is smaller than the image, so background shows on each side: 640 x 800 holds a
    // sheet of 512 x 656 about its centre. The engine needs that border to see the sheet's edges.
    s.sheet_width = width * 0.8;
    s.sheet_height = height * 0.82;
    s.centre_x = width / 2.0;
    s.centre_y = height / 2.0;
    s.text_marks = true;
    const fixtures::image img = fixtures::draw(s);
    io::page p;
    p.width = img.width;
    p.height = img.height;
    p.format = img.format;
    p.stride = img.stride;
    p.pixels = img.pixels;
    p.dpi_x = p.dpi_y = dpi;
    if (format == UNTILT_PAGE_FMT_CMYK8) {
        // Ink where the RGB copy is dark: cyan, magenta and yellow under
        // each channel, no black.
        io::page c = p;
        // c began as a copy of p, so it keeps the size and resolution; format, stride and pixels
        // are what must change together. The assign sets the fourth byte of each pixel to 0, and
        // the loop leaves it so.
        c.format = format;
        c.stride = 4 * p.width;
        c.pixels.assign(static_cast<size_t>(c.stride) * p.height, 0);
        // The index 3 * i runs straight through the RGB samples, which requires rows without
        // padding. A paper pixel of 225, 225, 225 becomes 30, 30, 30, 0.
        for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height; ++i)
            for (int k = 0; k < 3; ++k)
                c.pixels[4 * i + k] = static_cast<uint8_t>(255 - p.pixels[3 * i + k]);
        return c;
    }
    return p;
}

image flate_image(const io::page& p) {
    const pdf::raster r = raster_of(p);
    // The initialiser is positional and follows the order of image's fields: size, data, entries,
    // ICC profile and its component count, globals, soft mask. A field added in the middle of the
    // struct has to be added here and in the other functions that return an image this way.
    return {p.width, p.height, flate(r.data), colour_entries(p) + " /Filter /FlateDecode", {}, 0,
            {},      {}};
}

image jpeg_image(const io::page& p, int quality, int h, int v) {
    pdf::raster r = raster_of(p);
    std::string entries = colour_entries(p) + " /Filter /DCTDecode";
    pdf::dct_coding how;
    how.h_sampling = h;
    how.v_sampling = v;
    how.colour = r.components == 1   ? 1
                 : r.components == 3 ? 3
                                     : 4;  // JCS_GRAYSCALE, JCS_YCbCr, JCS_CMYK
    // The samples are stored inverted and /Decode turns them back: an ink value of 30 is stored as
    // 225, and [1 0] reads it as 1 - 225/255, which is 30/255 again. Doing one without the other
    // would give a negative page.
    if (r.components == 4) {
        for (uint8_t& b : r.data) b = static_cast<uint8_t>(255 - b);
        entries += " /Decode [1 0 1 0 1 0 1 0]";
    }
    std::vector<uint8_t> data;
    check(pdf::encode_dct(r, how, quality, data));
    return {p.width, p.height, text_of(data), entries, {}, 0, {}, {}};
}

image g4_image(const io::page& p) {
    std::vector<uint8_t> data;
    check(pdf::encode_g4(raster_of(p), data));
    // /K -1 selects Group 4. /Columns has to be given because a reader otherwise assumes 1728.
    // /BlackIs1 is left out, so a 0 bit is black, as in the page's own samples.
    const std::string parms = "/DecodeParms << /K -1 /Columns " + std::to_string(p.width) +
                              " /Rows " + std::to_string(p.height) + " >>";
    return {p.width,
            p.height,
            text_of(data),
            colour_entries(p) + " /Filter /CCITTFaxDecode " + parms,
            {},
            0,
            {},
            {}};
}

// The Group 4 coder's output serves as the MMR data of the region. The result is an embedded
// stream: segments one after another, without the file header a separate JBIG2 file starts with.
image jbig2_image(const io::page& p, bool with_globals) {
    std::vector<uint8_t> mmr;
    check(pdf::encode_g4(raster_of(p), mmr));
    std::string info;  // page information: size, resolution, flags, striping
    put32(info, static_cast<uint32_t>(p.width));
    put32(info, static_cast<uint32_t>(p.height));
    put32(info, 0);
    put32(info, 0);
    info.push_back(0);
    // The length is given because a string made from the literal alone would stop at its first
    // zero byte and come out empty, leaving the segment two bytes short of its 19.
    info += std::string("\0\0", 2);
    std::string region;  // region information, then the generic region's flags: MMR
    put32(region, static_cast<uint32_t>(p.width));
    put32(region, static_cast<uint32_t>(p.height));
    put32(region, 0);
    put32(region, 0);
    region.push_back(0);
    // Bit 0 of the generic region's flags says the data is MMR coded. With it set no adaptive
    // template bytes follow, so the coded rows start right after this byte.
    region.push_back(1);
    region += text_of(mmr);
    image img{p.width,
              p.height,
              segment(1, 48, 1, info) + segment(2, 39, 1, region) + segment(3, 49, 1, ""),
              "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
              {},
              0,
              {},
              {}};
    if (with_globals) {
        std::string extension;  // a comment extension the decoder need not know
        put32(extension, 0x20000000);
        // Number 0 does not clash with the segments 1 to 3 of the image's own stream, and page 0
        // marks the segment as belonging to no single page, as globals must be.
        img.globals = segment(0, 62, 0, extension);
    }
    return img;
}

image jpx_image(const io::page& p) {
    const pdf::raster r = raster_of(p);
    const int n = r.components;
    // Room for three components, so the page has to be gray or RGB; a CMYK page would run past
    // this array.
    opj_image_cmptparm_t parms[3];
    std::memset(parms, 0, sizeof parms);
    for (int c = 0; c < n; ++c) {
        parms[c].dx = parms[c].dy = 1;
        parms[c].w = static_cast<OPJ_UINT32>(p.width);
        parms[c].h = static_cast<OPJ_UINT32>(p.height);
        parms[c].prec = 8;
    }
    opj_image_t* img = opj_image_create(static_cast<OPJ_UINT32>(n), parms,
                                        n == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    // opj_image_create does not set the image's far corner from the component sizes. Left at zero,
    // the image would have no area to code.
    img->x1 = static_cast<OPJ_UINT32>(p.width);
    img->y1 = static_cast<OPJ_UINT32>(p.height);
    // OpenJPEG keeps each component in an array of its own, while the raster interleaves them: for
    // RGB, pixel 2's green comes from r.data[7].
    for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height; ++i)
        for (int c = 0; c < n; ++c) img->comps[c].data[i] = r.data[i * n + c];
    opj_cparameters_t settings;
    opj_set_default_encoder_parameters(&settings);
    settings.tcp_numlayers = 1;
    settings.tcp_rates[0] = 0;  // lossless
    settings.cp_disto_alloc = 1;
    // A bare codestream, without the boxes of a JP2 file. The tests that rewrite the size in it
    // count on the SIZ marker following SOC at the very start.
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    jpx_sink sink;
    opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
    // No free function is given: the sink lives on this function's stack and OpenJPEG must not
    // release it. It has to outlast the stream, which is destroyed below.
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, sink_write);
    opj_stream_set_skip_function(stream, sink_skip);
    opj_stream_set_seek_function(stream, sink_seek);
    // The steps depend on one another and the chain stops at the first that fails. The three
    // objects are released whichever way it ends, before a failure is reported.
    const bool ok = opj_setup_encoder(codec, &settings, img) &&
                    opj_start_compress(codec, img, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(img);
    if (!ok) check("OpenJPEG could not code the page");
    // The entries give no colour space or bit depth, because a JPX image may leave both to the
    // codestream.
    return {p.width, p.height, sink.bytes, "/Filter /JPXDecode", {}, 0, {}, {}};
}

image with_soft_mask(image img, const io::page& mask) {
    // image_stream reads the front of this vector, so a second mask added to the same image would
    // be ignored.
    img.soft_mask.push_back(flate_image(mask));
    return img;
}

namespace {

// Builds the dictionary first and attaches it last. The optional parts go in by replaceKey, so
// each overrides a key of the same name in img.entries. A soft mask is an image too and goes
// through this same function.
QPDFObjectHandle image_stream(QPDF& q, const image& img) {
    QPDFObjectHandle dict = QPDFObjectHandle::parse(
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(img.width) + " /Height " +
        std::to_string(img.height) + " " + img.entries + " >>");
    if (!img.icc.empty()) {
        QPDFObjectHandle profile = q.newStream(img.icc);
        // The profile's bytes are not looked at, so /N is the one place that gives the component
        // count. It has to match the samples in img.data.
        profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(img.icc_components));
        dict.replaceKey("/ColorSpace", QPDFObjectHandle::newArray(
                                           {QPDFObjectHandle::newName("/ICCBased"), profile}));
    }
    if (!img.globals.empty()) {
        QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
        parms.replaceKey("/JBIG2Globals", q.newStream(img.globals));
        // This replaces the whole /DecodeParms dictionary, so entries with parameters of their own
        // cannot be combined with globals.
        dict.replaceKey("/DecodeParms", parms);
    }
    if (!img.soft_mask.empty()) dict.replaceKey("/SMask", image_stream(q, img.soft_mask.front()));
    QPDFObjectHandle stream = q.newStream(img.data);
    // The data is already coded. Its filters are named in this dictionary, so without this step a
    // reader would take the coded bytes for plain samples.
    stream.replaceDict(dict);
    return stream;
}

// Fixed notation, because PDF numbers have no exponent form: 460.8 becomes "460.8000".
std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

}  // namespace

// Builds the pages first, then the document-level extras that refer to the first page, then writes
// to memory. The damage, if asked for, is done to the finished bytes, since qpdf itself would
// write a correct table.
bytes make_pdf(const std::vector<page>& pages, const file_options& options) {
    QPDF q;
    q.emptyPDF();
    QPDFPageDocumentHelper helper(q);
    QPDFObjectHandle first_page;
    for (const page& pg : pages) {
        // Points are pixels * 72 / dpi: the default sheet of 640 x 800 at 100 dpi gives a page of
        // 460.8 x 576. A page without images must set both sizes, because front() needs an image.
        const double w = pg.width_pt > 0 ? pg.width_pt : pg.images.front().width * 72.0 / pg.dpi;
        const double h = pg.height_pt > 0 ? pg.height_pt : pg.images.front().height * 72.0 / pg.dpi;
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        std::string draws;
        for (size_t i = 0; i < pg.images.size(); ++i) {
            const std::string name = "/Im" + std::to_string(i);
            xobjects.replaceKey(name, image_stream(q, pg.images[i]));
            // An image fills the unit square, so the matrix scales that to the page: "460.8000 0 0
            // 576.0000 0 0" for the default sheet, and a first number of 230.4000 when drawn_width
            // is 0.5.
            const std::string m = pg.image_matrix.empty()
                                      ? number(w * pg.drawn_width) + " 0 0 " + number(h) + " 0 0"
                                      : pg.image_matrix;
            // q and Q keep each image's matrix to itself; without them the second image would be
            // scaled by both.
            draws += "q " + m + " cm " + name + " Do Q\n";
        }
        QPDFObjectHandle font =
            QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", QPDFObjectHandle::newDictionary({{"/F1", font}}));
        if (pg.in_form) {
            std::string content = pg.form_before.empty() ? draws : pg.form_before + "\n" + draws;
            // Works from the inside out. The first pass wraps the images; each later pass wraps
            // the form made before it, drawn fan_out times. Depth 2 with a fan-out of 10 is drawn
            // as 11 forms, yet the file holds two form streams. form_depth must be at least 1,
            // since the page draws /Fm0 below.
            for (int level = 0; level < pg.form_depth; ++level) {
                QPDFObjectHandle form = q.newStream(content);
                form.replaceDict(
                    QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [0 0 " +
                                            number(w) + " " + number(h) + "] >>"));
                form.getDict().replaceKey(
                    "/Resources", QPDFObjectHandle::newDictionary({{"/XObject", xobjects}}));
                // Each level has its own resources with a single /Fm0, so the same name means a
                // different form at each depth.
                xobjects = QPDFObjectHandle::newDictionary({{"/Fm0", form}});
                content.clear();
                for (int k = 0; k < pg.fan_out; ++k) content += "/Fm0 Do\n";
            }
            resources.replaceKey("/XObject", xobjects);
            draws = "/Fm0 Do\n";
        } else {
            resources.replaceKey("/XObject", xobjects);
        }
        // Line breaks separate the parts, so the last token of one cannot run into the first of
        // the next.
        QPDFObjectHandle contents = q.newStream(pg.before + "\n" + draws + pg.after + "\n");
        QPDFObjectHandle dict = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " +
                                                        number(w) + " " + number(h) + "] >>");
        dict.replaceKey("/Contents", contents);
        dict.replaceKey("/Resources", resources);
        if (pg.rotate) dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(pg.rotate));
        QPDFObjectHandle page_object = q.makeIndirectObject(dict);
        helper.addPage(QPDFPageObjectHelper(page_object), false);
        // Compared by address, so that it is true once, for the first element. The outline's
        // destination and the link below need this page object.
        if (&pg == &pages.front()) first_page = page_object;
    }
    if (options.with_outline) {
        QPDFObjectHandle info =
            q.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Scanned letters) >>"));
        q.getTrailer().replaceKey("/Info", info);
        QPDFObjectHandle outlines =
            q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines /Count 1 >>"));
        // Item and outline refer to each other through /Parent and /First. Both are indirect
        // objects, so the cycle is written as references.
        QPDFObjectHandle item =
            q.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (First letter) >>"));
        item.replaceKey("/Parent", outlines);
        item.replaceKey(
            "/Dest", QPDFObjectHandle::newArray({first_page, QPDFObjectHandle::newName("/Fit")}));
        outlines.replaceKey("/First", item);
        outlines.replaceKey("/Last", item);
        q.getRoot().replaceKey("/Outlines", outlines);
        q.getRoot().replaceKey("/PageLabels",
                               QPDFObjectHandle::parse("<< /Nums [0 << /S /r >>] >>"));
        QPDFObjectHandle xmp = q.newStream("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
        xmp.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        xmp.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        q.getRoot().replaceKey("/Metadata", xmp);
        first_page.replaceKey(
            "/Annots", QPDFObjectHandle::parse(
                           "[<< /Type /Annot /Subtype /Link /Rect [10 10 60 30] /Border [0 0 0] "
                           "/A << /S /URI /URI (https://example.org/letters) >> >>]"));
    }
    QPDFWriter writer(q);
    writer.setOutputMemory();
    writer.setStaticID(true);  // the same bytes every time: seeds stay put
    if (options.encrypt) {
        writer.setStaticAesIV(true);
        writer.setR6EncryptionParameters(options.user_password.c_str(), "owner secret", true, true,
                                         true, true, true, false, qpdf_r3p_full, true);
    }
    writer.write();
    std::shared_ptr<Buffer> b = writer.getBufferSharedPointer();
    bytes out(b->getBuffer(), b->getBuffer() + b->getSize());
    if (options.damage_xref) {
        // The last offset points nowhere: readers must rebuild the table.
        const std::string text(out.begin(), out.end());
        // The search runs backwards because readers start from the last startxref in a file.
        const size_t at = text.rfind("startxref");
        if (at != std::string::npos) {
            size_t digit = text.find_first_of("0123456789", at);
            // Changes the first digit to a different one in either case and keeps the length: 1234
            // becomes 2234, and 987 becomes 187.
            out[digit] = out[digit] == '1' ? '2' : '1';
        }
    }
    return out;
}

}  // namespace untilt::pdf_fixtures
