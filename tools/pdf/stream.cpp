// Stream data held to a size: qpdf's decoding stopped where it passes the
// limit, and the filters and their parameters checked before qpdf builds
// its pipeline from them. Apart from the page walk: images, palettes and
// profiles take their data through here, content streams the checks.
#include <algorithm>
#include <stdexcept>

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

}  // namespace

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

}  // namespace untilt::pdf
