// A page straightened by a transform instead of new pixels: its content
// wrapped in a rotation, so that the scan and what is drawn over it (an
// OCR text layer, annotations drawn into the content, vector marks) stay
// aligned. The image streams are left exactly as they were.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "pdf/codecs.h"
#include "pdf/document_state.h"
#include "pdf/pdf.h"

namespace untilt::pdf {

namespace {

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6f", v);
    return text;
}

}  // namespace

std::string document::turn_content(int index, double degrees) {
    if (index < 0 || static_cast<size_t>(index) >= s_->pages.size()) return "no such page";
    page_entry& e = s_->pages[static_cast<size_t>(index)];
    const std::lock_guard<std::mutex> hold(s_->lock);  // qpdf's objects are touched
    try {
        QPDFPageObjectHelper page(e.page);
        // The content as a form of its own, with the page's resources; the
        // page's /Rotate stays on the page.
        QPDFObjectHandle form = page.getFormXObjectForPage(false);
        // The form reads the page's content when written; taken now, since
        // the page's content is about to be the form's call, and stored
        // compressed, as the file is written with its streams as they are.
        const std::shared_ptr<Buffer> data = form.getStreamData(qpdf_dl_all);
        std::vector<uint8_t> plain(data->getBuffer(), data->getBuffer() + data->getSize()), packed;
        if (std::string e = flate(plain, packed); !e.empty()) return e;
        form.replaceStreamData(std::string(packed.begin(), packed.end()),
                               QPDFObjectHandle::newName("/FlateDecode"),
                               QPDFObjectHandle::newNull());
        const QPDFObjectHandle::Rectangle box = page.getCropBox().getArrayAsRectangle();
        const double x = box.llx, y = box.lly, w = box.urx - box.llx, h = box.ury - box.lly;
        const double cx = x + w / 2, cy = y + h / 2;
        // Lines that descend to the right as shown turn back with a
        // positive (counter-clockwise) rotation of the page's space.
        const double a = degrees * 3.14159265358979323846 / 180;
        const double c = std::cos(a), s = std::sin(a);
        const std::string rect = number(x) + " " + number(y) + " " + number(w) + " " + number(h);
        const std::string content = "q 1 g " + rect + " re f " + rect + " re W n " + number(c) +
                                    " " + number(s) + " " + number(-s) + " " + number(c) + " " +
                                    number(cx - c * cx + s * cy) + " " +
                                    number(cy - s * cx - c * cy) + " cm /UntiltTurned Do Q\n";
        QPDFObjectHandle stream = s_->qpdf.newStream(content);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject",
                             QPDFObjectHandle::newDictionary({{"/UntiltTurned", form}}));
        e.page.replaceKey("/Resources", resources);
        e.page.replaceKey("/Contents", stream);
        return "";
    } catch (const std::exception& ex) {
        return std::string("cannot turn the page's content: ") + ex.what();
    }
}

}  // namespace untilt::pdf
