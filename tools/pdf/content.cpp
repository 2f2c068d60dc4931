// What a page's content draws: its operators followed through the
// graphics state's matrix, into form XObjects, with stream data held to a
// size.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>

#include "pdf/internal.h"

namespace untilt::pdf {

namespace {

// qpdf's filters write into a pipeline until the stream ends; throwing
// from the pipeline is the one way to stop them. The exception stays
// inside this layer: qpdf catches it, or stream_data does.
class bounded_sink : public Pipeline {
public:
    bounded_sink(std::vector<uint8_t>& out, uint64_t keep, uint64_t limit)
        : Pipeline("bounded", nullptr), out_(out), keep_(keep), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override {
        total_ += len;
        if (total_ > limit_) {
            exceeded_ = true;
            throw std::length_error("stream data beyond the limit");
        }
        if (out_.size() < keep_) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(len, keep_ - out_.size()));
            out_.insert(out_.end(), data, data + take);
        }
    }
    void finish() override {}
    bool exceeded() const { return exceeded_; }

private:
    std::vector<uint8_t>& out_;
    uint64_t keep_, limit_, total_ = 0;
    bool exceeded_ = false;
};

std::string limit_reason(uint64_t limit) {
    return "stream data beyond " + std::to_string(limit) + " bytes";
}

bool is_flate_or_lzw(const std::string& name) {
    return name == "/FlateDecode" || name == "/Fl" || name == "/LZWDecode" || name == "/LZW";
}

// An integer entry of `parms`, `otherwise` when absent; false when the
// entry is there but not an integer.
bool integer_entry(QPDFObjectHandle parms, const char* key, long long otherwise, long long& out) {
    QPDFObjectHandle v = parms.getKey(key);
    out = otherwise;
    if (v.isNull()) return true;
    if (!v.isInteger()) return false;
    out = v.getIntValue();
    return true;
}

// One Flate or LZW filter's /DecodeParms, held to the values PDF allows
// before qpdf sizes its predictor's row buffers from them.
std::string check_parms(const std::string& filter, QPDFObjectHandle parms, uint64_t max_row) {
    if (!parms.isDictionary()) return {};
    const std::string where = filter.substr(1) + " /DecodeParms: ";
    long long predictor, colors, bits, columns, early;
    if (!integer_entry(parms, "/Predictor", 1, predictor) ||
        !(predictor == 1 || predictor == 2 || (predictor >= 10 && predictor <= 15)))
        return where + "not a predictor PDF knows";
    const bool lzw = filter == "/LZWDecode" || filter == "/LZW";
    if (lzw && (!integer_entry(parms, "/EarlyChange", 1, early) || (early != 0 && early != 1)))
        return where + "/EarlyChange is neither 0 nor 1";
    if (predictor == 1) return {};
    if (!integer_entry(parms, "/Colors", 1, colors) || colors < 1)
        return where + "/Colors is not a count";
    if (!integer_entry(parms, "/BitsPerComponent", 8, bits) ||
        !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16))
        return where + "/BitsPerComponent is not 1, 2, 4, 8 or 16";
    if (!integer_entry(parms, "/Columns", 1, columns) || columns < 1)
        return where + "/Columns is not a count";
    // Either factor alone past the bound already puts the row past it;
    // below, the product fits.
    const uint64_t bound_bits = max_row * 8;
    const uint64_t row_bits = static_cast<uint64_t>(columns) * static_cast<uint64_t>(bits);
    if (static_cast<uint64_t>(columns) > bound_bits || static_cast<uint64_t>(colors) > bound_bits ||
        row_bits > bound_bits || static_cast<uint64_t>(colors) > bound_bits / row_bits)
        return where + "predictor rows of " + std::to_string(columns) + " x " +
               std::to_string(colors) + " samples, more than " + std::to_string(max_row) + " bytes";
    return {};
}

// The stream's filters, each Flate or LZW filter's parameters checked, in
// number and form as qpdf will build them into its pipeline.
std::string check_filters(QPDFObjectHandle dict, uint64_t max_row) {
    QPDFObjectHandle f = dict.getKey("/Filter"), p = dict.getKey("/DecodeParms");
    std::vector<QPDFObjectHandle> filters, parms;
    if (f.isName())
        filters.push_back(f);
    else if (f.isArray())
        filters = f.getArrayAsVector();
    if (filters.size() > max_filters)
        return std::to_string(filters.size()) + " filters on one stream (at most " +
               std::to_string(max_filters) + ")";
    if (p.isArray())
        parms = p.getArrayAsVector();
    else
        parms.push_back(p);
    for (size_t i = 0; i < filters.size() && i < parms.size(); ++i) {
        if (!filters[i].isName() || !is_flate_or_lzw(filters[i].getName())) continue;
        std::string reason = check_parms(filters[i].getName(), parms[i], max_row);
        if (!reason.empty()) return reason;
    }
    return {};
}

}  // namespace

std::string stream_data(QPDFObjectHandle stream, qpdf_stream_decode_level_e level, uint64_t keep,
                        uint64_t limit, std::vector<uint8_t>& out, uint64_t max_row) {
    out.clear();
    if (level != qpdf_dl_none) {
        if (max_row == 0) max_row = std::min<uint64_t>(limit, max_predictor_row);
        std::string reason = check_filters(stream.getDict(), max_row);
        if (!reason.empty()) return reason;
    }
    bounded_sink sink(out, keep, limit);
    bool filtered = false;
    bool ok = false;
    try {
        ok = stream.pipeStreamData(&sink, &filtered, 0, level, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (sink.exceeded()) return limit_reason(limit);
    if (!ok) return "stream data qpdf cannot decode";
    if (level != qpdf_dl_none && !filtered) {
        // Filters qpdf does not know at this level: the data came raw.
        QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
        if (!filter.isNull() && !(filter.isArray() && filter.getArrayNItems() == 0))
            return "stream filters qpdf cannot decode";
    }
    return {};
}

std::string filtered_data(QPDF& qpdf, const std::vector<uint8_t>& raw, QPDFObjectHandle dict,
                          uint64_t keep, uint64_t limit, std::vector<uint8_t>& out,
                          uint64_t max_row) {
    QPDFObjectHandle scratch =
        QPDFObjectHandle::newStream(&qpdf, std::string(raw.begin(), raw.end()));
    scratch.getDict().replaceKey("/Filter", dict.getKey("/Filter"));
    scratch.getDict().replaceKey("/DecodeParms", dict.getKey("/DecodeParms"));
    std::string reason = stream_data(scratch, qpdf_dl_specialized, keep, limit, out, max_row);
    // Unreachable from the file, it would not be written; nulled, its data goes too.
    qpdf.replaceObject(scratch.getObjGen(), QPDFObjectHandle::newNull());
    return reason;
}

matrix multiply(const matrix& m, const matrix& n) {
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
            m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

double coverage(const matrix& ctm, const box& page) {
    struct point {
        double x, y;
    };
    std::vector<point> poly;
    for (const point& u : {point{0, 0}, point{1, 0}, point{1, 1}, point{0, 1}})
        poly.push_back({ctm.a * u.x + ctm.c * u.y + ctm.e, ctm.b * u.x + ctm.d * u.y + ctm.f});
    // Clipped by each side of the box in turn (the polygon is convex).
    auto clip = [&](auto inside, auto cross) {
        std::vector<point> kept;
        for (size_t i = 0; i < poly.size(); ++i) {
            const point p = poly[i], q = poly[(i + 1) % poly.size()];
            const bool pin = inside(p), qin = inside(q);
            if (pin) kept.push_back(p);
            if (pin != qin) kept.push_back(cross(p, q));
        }
        poly = std::move(kept);
    };
    auto at_x = [](double x) {
        return [x](point p, point q) {
            return point{x, p.y + (q.y - p.y) * (x - p.x) / (q.x - p.x)};
        };
    };
    auto at_y = [](double y) {
        return [y](point p, point q) {
            return point{p.x + (q.x - p.x) * (y - p.y) / (q.y - p.y), y};
        };
    };
    clip([&](point p) { return p.x >= page.x0; }, at_x(page.x0));
    clip([&](point p) { return p.x <= page.x1; }, at_x(page.x1));
    clip([&](point p) { return p.y >= page.y0; }, at_y(page.y0));
    clip([&](point p) { return p.y <= page.y1; }, at_y(page.y1));
    double area = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const point p = poly[i], q = poly[(i + 1) % poly.size()];
        area += p.x * q.y - q.x * p.y;
    }
    const double page_area = (page.x1 - page.x0) * (page.y1 - page.y0);
    if (!(page_area > 0)) return 0;
    const double share = std::fabs(area) / 2 / page_area;
    return std::isfinite(share) ? share : 0;
}

namespace {

// Form XObjects inside form XObjects: deeper than any producer goes, and
// a bound on a hostile file's recursion.
constexpr int max_form_depth = 12;

bool is_one_of(const std::string& op, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (op == n) return true;
    return false;
}

class walker : public QPDFObjectHandle::ParserCallbacks {
public:
    walker(QPDF& qpdf, const box& media, uint64_t limit, page_content& out)
        : qpdf_(qpdf), media_(media), limit_(limit), out_(out) {}

    std::string run(QPDFObjectHandle contents, QPDFObjectHandle resources, const matrix& ctm,
                    int depth) {
        std::vector<uint8_t> data;
        std::vector<QPDFObjectHandle> streams;
        if (contents.isStream()) streams.push_back(contents);
        if (contents.isArray())
            for (QPDFObjectHandle s : contents.getArrayAsVector())
                if (s.isStream()) streams.push_back(s);
        for (QPDFObjectHandle& s : streams) {
            std::vector<uint8_t> part;
            std::string reason = stream_data(s, qpdf_dl_specialized, limit_, limit_, part);
            if (!reason.empty()) return "content stream: " + reason;
            if (data.size() + part.size() > limit_)
                return "content stream: " + std::to_string(limit_) + " bytes passed";
            data.insert(data.end(), part.begin(), part.end());
            data.push_back('\n');  // streams split between tokens only
        }
        frame saved = frame_;
        frame_ = {resources, {ctm}, depth};
        QPDFObjectHandle scratch =
            QPDFObjectHandle::newStream(&qpdf_, std::string(data.begin(), data.end()));
        std::string reason;
        try {
            QPDFObjectHandle::parseContentStream(scratch, this);
        } catch (const std::exception& e) {
            reason = std::string("content stream: ") + e.what();
        }
        qpdf_.replaceObject(scratch.getObjGen(), QPDFObjectHandle::newNull());
        frame_ = saved;
        if (reason.empty()) reason = pending_;
        return reason;
    }

    void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
        if (obj.isInlineImage()) {
            note_paint();
            return;
        }
        if (!obj.isOperator()) {
            operands_.push_back(obj);
            return;
        }
        const std::string op = obj.getOperatorValue();
        operator_(op);
        operands_.clear();
    }

    void handleEOF() override {}

private:
    struct frame {
        QPDFObjectHandle resources;
        std::vector<matrix> ctm;  // the graphics state stack's matrices, current last
        int depth = 0;
    };

    void note_paint() {
        if (!out_.covering.empty()) out_.painted_over = true;
    }

    void operator_(const std::string& op) {
        if (op == "q") {
            frame_.ctm.push_back(frame_.ctm.back());
        } else if (op == "Q") {
            if (frame_.ctm.size() > 1) frame_.ctm.pop_back();
        } else if (op == "cm") {
            if (operands_.size() != 6) return;
            double v[6];
            for (int i = 0; i < 6; ++i) {
                if (!operands_[i].isNumber()) return;
                v[i] = operands_[i].getNumericValue();
            }
            frame_.ctm.back() = multiply({v[0], v[1], v[2], v[3], v[4], v[5]}, frame_.ctm.back());
        } else if (is_one_of(op, {"Tj", "TJ", "'", "\""})) {
            out_.text = true;
        } else if (is_one_of(op, {"S", "s", "f", "F", "f*", "B", "B*", "b", "b*", "sh"})) {
            note_paint();
        } else if (op == "Do") {
            if (operands_.size() == 1 && operands_[0].isName()) draw(operands_[0].getName());
        }
    }

    void draw(const std::string& name) {
        QPDFObjectHandle xobjects = frame_.resources.isDictionary()
                                        ? frame_.resources.getKey("/XObject")
                                        : QPDFObjectHandle::newNull();
        if (!xobjects.isDictionary()) return;
        QPDFObjectHandle x = xobjects.getKey(name);
        if (!x.isStream()) return;
        QPDFObjectHandle dict = x.getDict();
        QPDFObjectHandle subtype = dict.getKey("/Subtype");
        if (subtype.isNameAndEquals("/Image")) {
            const matrix& ctm = frame_.ctm.back();
            if (coverage(ctm, media_) >= covering_share) {
                out_.covering.push_back({x, ctm});
            } else {
                note_paint();
            }
        } else if (subtype.isNameAndEquals("/Form")) {
            const QPDFObjGen og = x.getObjGen();
            if (frame_.depth >= max_form_depth || open_forms_.count(og)) {
                pending_ = "form XObjects nested too deep";
                return;
            }
            matrix m;
            QPDFObjectHandle mat = dict.getKey("/Matrix");
            if (mat.isArray() && mat.getArrayNItems() == 6) {
                double v[6];
                for (int i = 0; i < 6; ++i) {
                    QPDFObjectHandle item = mat.getArrayItem(i);
                    v[i] = item.isNumber() ? item.getNumericValue() : (i == 0 || i == 3 ? 1 : 0);
                }
                m = {v[0], v[1], v[2], v[3], v[4], v[5]};
            }
            QPDFObjectHandle resources = dict.getKey("/Resources");
            if (!resources.isDictionary()) resources = frame_.resources;
            const std::vector<QPDFObjectHandle> operands = operands_;
            open_forms_.insert(og);
            std::string reason =
                run(x, resources, multiply(m, frame_.ctm.back()), frame_.depth + 1);
            open_forms_.erase(og);
            operands_ = operands;
            if (!reason.empty() && pending_.empty()) pending_ = reason;
        }
    }

    QPDF& qpdf_;
    box media_;
    uint64_t limit_;
    page_content& out_;
    frame frame_;
    std::vector<QPDFObjectHandle> operands_;
    std::set<QPDFObjGen> open_forms_;
    std::string pending_;  // the first problem inside a form
};

}  // namespace

std::string walk_page(QPDF& qpdf, QPDFPageObjectHelper& page, const box& media, uint64_t limit,
                      page_content& out) {
    walker w(qpdf, media, limit, out);
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    return w.run(contents, page.getAttribute("/Resources", false), matrix{}, 0);
}

}  // namespace untilt::pdf
