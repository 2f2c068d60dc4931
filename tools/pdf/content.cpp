// What a page's content draws: its operators followed through the
// graphics state's matrix, into form XObjects, read as they are decoded
// within a budget of work.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>

#include "pdf/internal.h"

namespace untilt::pdf {

// Points are row vectors, so m acts first and n second. With m a shift by 10 in x and n a scaling
// by 2, e becomes 10 * 2 = 20: the origin moves to 10 and is then scaled.
matrix multiply(const matrix& m, const matrix& n) {
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
            m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

// Share of the page box covered by the unit square, where PDF draws an image, once the matrix is
// applied. On a 600 x 800 page the matrix 600 0 0 400 0 0 covers 240000 of 480000, so 0.5.
double coverage(const matrix& ctm, const box& page) {
    struct point {
        double x, y;
    };
    std::vector<point> poly;
    // The corners are listed in order around the square, so that neighbours in the vector, with
    // the last joined to the first, are the sides.
    for (const point& u : {point{0, 0}, point{1, 0}, point{1, 1}, point{0, 1}})
        poly.push_back({ctm.a * u.x + ctm.c * u.y + ctm.e, ctm.b * u.x + ctm.d * u.y + ctm.f});
    // Clipped by each side of the box in turn (the polygon is convex).
    auto clip = [&](auto inside, auto cross) {
        std::vector<point> kept;
        for (size_t i = 0; i < poly.size(); ++i) {
            const point p = poly[i], q = poly[(i + 1) % poly.size()];
            const bool pin = inside(p), qin = inside(q);
            if (pin) kept.push_back(p);
            // The crossing is computed just when the two ends lie on different sides of the line,
            // so the divisor in at_x or at_y is not zero.
            if (pin != qin) kept.push_back(cross(p, q));
        }
        poly = std::move(kept);
    };
    // Gives a function for where an edge meets the vertical line at x. From (0, 0) to (10, 20)
    // with x = 5, y is 20 * 5 / 10 = 10.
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
    // Shoelace sum, twice the signed area. A mirroring matrix turns the corners the other way and
    // makes it negative, hence the fabs below. A polygon clipped to nothing leaves it at 0.
    for (size_t i = 0; i < poly.size(); ++i) {
        const point p = poly[i], q = poly[(i + 1) % poly.size()];
        area += p.x * q.y - q.x * p.y;
    }
    const double page_area = (page.x1 - page.x0) * (page.y1 - page.y0);
    // Written as a negation so that a NaN area is turned away along with zero and negative ones.
    if (!(page_area > 0)) return 0;
    const double share = std::fabs(area) / 2 / page_area;
    return std::isfinite(share) ? share : 0;
}

namespace {

// The operators the walk acts on.
enum class op_kind { other, save, restore, concat, text, paint, draw, image_data };

op_kind kind_of(const std::string& op) {
    if (op.size() == 1) {
        switch (op[0]) {
            case 'q': return op_kind::save;
            case 'Q': return op_kind::restore;
            case '\'':
            case '"': return op_kind::text;
            case 'S':
            case 's':
            case 'f':
            case 'F':
            case 'B':
            case 'b': return op_kind::paint;
            default: return op_kind::other;
        }
    }
    if (op.size() != 2) return op_kind::other;
    if (op == "cm") return op_kind::concat;
    if (op == "Tj" || op == "TJ") return op_kind::text;
    if (op == "f*" || op == "B*" || op == "b*" || op == "sh") return op_kind::paint;
    if (op == "Do") return op_kind::draw;
    if (op == "ID") return op_kind::image_data;
    return op_kind::other;
}

// Names, numbers and operators are short in every producer's content; a
// longer one is cut there and taken for none (it names no resource, runs
// no operator), so that no token grows with the stream.
constexpr size_t max_token = 4096;
// A stop asked for is seen at least this often while a long stream is read.
constexpr size_t stop_check_bytes = size_t{1} << 20;

bool is_space(unsigned char c) {
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}

bool is_delimiter(unsigned char c) {
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}':
        case '/':
        case '%': return true;
        default: return false;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number as content streams write one: a sign, digits and at most one
// point, with a digit somewhere.
bool parse_number(const std::string& t, double& value) {
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    double v = 0, scale = 1;
    bool digits = false, point = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
            if (point) {
                scale /= 10;
                v += (c - '0') * scale;
            } else {
                v = v * 10 + (c - '0');
            }
        } else {
            return false;
        }
    }
    if (!digits) return false;
    value = negative ? -v : v;
    return std::isfinite(value);
}

class walker;

// Between two filters of a content stream's chain, data is held whole: the
// filters but the last give compressed content, a fraction of its size.
constexpr size_t max_chain_data = size_t{64} << 20;

// A stream's data gathered in pieces and put together once: a large
// stream takes its size, without a growing buffer's spare room or a second
// copy.
class gathered : public Pipeline {
public:
    // With `counted`, the bytes are counted against its walk's budget.
    explicit gathered(walker* counted = nullptr)
        : Pipeline("gathered", nullptr), counted_(counted) {}
    void write(unsigned char const* data, size_t len) override;
    void finish() override {}
    size_t size() const { return size_; }
    std::shared_ptr<Buffer> take() {
        auto out = std::make_shared<Buffer>(size_);
        size_t at = 0;
        for (std::string& p : pieces_) {
            std::copy(p.begin(), p.end(), out->getBuffer() + at);
            at += p.size();
            std::string().swap(p);
        }
        pieces_.clear();
        return out;
    }

private:
    static constexpr size_t piece_size = size_t{1} << 20;
    walker* counted_;
    std::vector<std::string> pieces_;
    size_t size_ = 0;
};

// Thrown from inside qpdf's stream decoding to end the walk, whose reason
// is kept by the walker: qpdf catches it where the decoding started, and
// the walker throws it again until the page's walk is left.
struct walk_ended : std::runtime_error {
    walk_ended() : std::runtime_error("page walk ended") {}
};

class reader;

// A page's walk: what all its content streams and forms draw, and the
// work they have taken, against the budget.
class walker {
public:
    walker(QPDF& qpdf, const box& media, const walk_budget& budget, page_content& out)
        : qpdf_(qpdf), media_(media), budget_(budget), out_(out) {}
    ~walker() {
        // Unreachable from the file, they would not be written; nulled, their data goes too.
        for (auto& [og, c] : copies_)
            qpdf_.replaceObject(c.stream.getObjGen(), QPDFObjectHandle::newNull());
    }

    std::string walk(QPDFObjectHandle contents, QPDFObjectHandle resources);

    // The reader's share of the budget.
    void count_bytes(size_t n) {
        bytes_ += n;
        if (bytes_ > budget_.bytes)
            fail("more than " + std::to_string(budget_.bytes) +
                 " bytes of content (the --max-pixels budget)");
        check_stop();
    }
    void count_operator() {
        if (++operators_ > budget_.operators)
            fail("more than " + std::to_string(budget_.operators) + " operators");
    }
    void check_stop() {
        if (budget_.stop && budget_.stop->load(std::memory_order_relaxed) != 0) fail("stopped");
    }
    [[noreturn]] void fail(const std::string& reason) {
        if (reason_.empty()) reason_ = reason;
        throw walk_ended();
    }

    void note_paint() {
        if (!out_.covering.empty()) out_.painted_over = true;
    }
    void note_text() { out_.text = true; }
    void draw(const std::string& name, QPDFObjectHandle resources, const matrix& ctm, int depth);

private:
    struct copy {
        QPDFObjectHandle stream;
        size_t size = 0;  // its data's, as stored
    };

    // The streams' data through one reader, as one stream (streams split
    // between tokens only). With `keep` their copies stay for the rest of
    // the walk (a form's, drawn again and again); else a large one is
    // dropped once read (the page's own; a small one stays, as a page may
    // list one stream many times).
    void run(const std::vector<QPDFObjectHandle>& streams, reader& r, bool keep);
    static constexpr size_t keep_below = size_t{1} << 20;
    // A copy of the stream to decode from: qpdf reads a file's stream in
    // pieces from one shared position, so a form's stream cannot be read
    // from the file while its caller's is; a copy's data is its own.
    const copy& copy_of(QPDFObjectHandle stream);

    QPDF& qpdf_;
    box media_;
    walk_budget budget_;
    page_content& out_;
    uint64_t bytes_ = 0, operators_ = 0, forms_ = 0;
    std::map<QPDFObjGen, copy> copies_;  // each stream's, made once a walk while kept
    std::set<QPDFObjGen> open_forms_;
    std::string reason_;  // the first problem, which ends the walk
};

void gathered::write(unsigned char const* data, size_t len) {
    if (counted_) {
        counted_->count_bytes(len);
        if (size_ + len > max_chain_data)
            counted_->fail("content stream: more than " + std::to_string(max_chain_data) +
                           " bytes between its filters");
    }
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < len) {
        pieces_.emplace_back();
        pieces_.back().reserve(std::max(len, piece_size));
    }
    pieces_.back().append(reinterpret_cast<const char*>(data), len);
    size_ += len;
}

// One content stream (or a page's streams together) or one form's: its
// tokens read as they are decoded, into its own operands and graphics
// state, as a form starts with none of its caller's.
class reader : public Pipeline {
public:
    reader(walker& w, QPDFObjectHandle resources, const matrix& ctm, int depth)
        : Pipeline("content", nullptr), w_(w), resources_(resources), ctm_{ctm}, depth_(depth) {}

    void write(unsigned char const* data, size_t len) override {
        for (size_t done = 0; done < len;) {
            const size_t n = std::min(len - done, stop_check_bytes);
            w_.count_bytes(n);
            for (size_t i = done; i < done + n;)
                if (step(data[i])) ++i;
            done += n;
        }
    }
    void finish() override {}
    // Between two streams, and after the last: a token ends there.
    void end_of_stream() {
        while (!step('\n')) {
        }
    }

private:
    struct operand {
        enum class kind_t { number, name, other } kind = kind_t::other;
        double value = 0;
        std::string name;  // "/Im0", #xx codes undone
    };
    enum class state {
        top,
        word,
        name,
        name_hex1,
        name_hex2,
        string,
        string_escape,
        hex_string,
        comment,
        less,
        greater,
        inline_data,
    };

    // Takes `c`, or leaves it to be taken again (false) where it ends a
    // token.
    bool step(unsigned char c) {
        switch (state_) {
            case state::top:
                if (is_space(c)) return true;
                switch (c) {
                    case '%': state_ = state::comment; return true;
                    case '/':
                        token_ = "/";
                        cut_ = false;
                        state_ = state::name;
                        return true;
                    case '(':
                        parens_ = 1;
                        state_ = state::string;
                        return true;
                    case '<': state_ = state::less; return true;
                    case '>': state_ = state::greater; return true;
                    case '[': ++nesting_; return true;
                    case ']': close(); return true;
                    case '{':
                    case '}':
                    case ')': return true;  // none belongs in content
                    default:
                        token_.assign(1, static_cast<char>(c));
                        cut_ = false;
                        state_ = state::word;
                        return true;
                }
            case state::word:
                if (is_space(c) || is_delimiter(c)) {
                    state_ = state::top;
                    word();
                    // The one white-space character after ID belongs to it.
                    return state_ == state::inline_data && is_space(c);
                }
                add(static_cast<char>(c));
                return true;
            case state::name:
                if (is_space(c) || is_delimiter(c)) {
                    state_ = state::top;
                    push(cut_ ? operand{} : operand{operand::kind_t::name, 0, token_});
                    return false;
                }
                if (c == '#') {
                    state_ = state::name_hex1;
                } else {
                    add(static_cast<char>(c));
                }
                return true;
            case state::name_hex1:
            case state::name_hex2: {
                // "#xx" is the byte xx; a '#' without two hex digits stays as written.
                const bool first = state_ == state::name_hex1;
                if (hex_value(static_cast<char>(c)) < 0) {
                    add('#');
                    if (!first) add(hex_);
                    state_ = state::name;
                    return false;
                }
                if (first) {
                    hex_ = static_cast<char>(c);
                    state_ = state::name_hex2;
                } else {
                    add(static_cast<char>(hex_value(hex_) * 16 + hex_value(static_cast<char>(c))));
                    state_ = state::name;
                }
                return true;
            }
            case state::string:
                if (c == '\\') {
                    state_ = state::string_escape;
                } else if (c == '(') {
                    ++parens_;
                } else if (c == ')' && --parens_ == 0) {
                    state_ = state::top;
                    push({});
                }
                return true;
            case state::string_escape: state_ = state::string; return true;
            case state::hex_string:
                if (c == '>') {
                    state_ = state::top;
                    push({});
                }
                return true;
            case state::comment:
                if (c == '\r' || c == '\n') state_ = state::top;
                return true;
            case state::less:
                if (c == '<') {
                    ++nesting_;
                    state_ = state::top;
                    return true;
                }
                state_ = state::hex_string;
                return false;
            case state::greater:
                state_ = state::top;
                if (c == '>') {
                    close();
                    return true;
                }
                return false;
            case state::inline_data: return image_data(c);
        }
        return true;
    }

    // An inline image's data ends at the first EI between white space
    // (or a delimiter, after it).
    bool image_data(unsigned char c) {
        switch (ei_) {
            case 0: break;
            case 1:
                if (c == 'E') {
                    ei_ = 2;
                    return true;
                }
                break;
            case 2:
                if (c == 'I') {
                    ei_ = 3;
                    return true;
                }
                break;
            case 3:
                if (is_space(c) || is_delimiter(c)) {
                    state_ = state::top;
                    operands_.clear();
                    w_.count_operator();
                    return false;
                }
                break;
        }
        ei_ = is_space(c) ? 1 : 0;
        return true;
    }

    void add(char c) {
        if (token_.size() < max_token)
            token_.push_back(c);
        else
            cut_ = true;
    }

    void close() {
        if (nesting_ == 0) return;  // nothing open: a stray delimiter
        if (--nesting_ == 0) push({});
    }

    void push(operand o) {
        if (nesting_ > 0) return;  // inside an array or dictionary: one operand when it closes
        if (operands_.size() >= max_operands)
            w_.fail("more than " + std::to_string(max_operands) + " operands before an operator");
        operands_.push_back(std::move(o));
    }

    void word() {
        double v;
        if (!cut_ && parse_number(token_, v)) return push({operand::kind_t::number, v, {}});
        if (!cut_ && (token_ == "true" || token_ == "false" || token_ == "null")) return push({});
        if (nesting_ > 0) return;  // an operator inside an array is not run
        w_.count_operator();
        if (!cut_) operator_(token_);
        operands_.clear();
    }

    void operator_(const std::string& op) {
        switch (kind_of(op)) {
            case op_kind::save:
                if (ctm_.size() > max_saved_states)
                    w_.fail("graphics states saved more than " + std::to_string(max_saved_states) +
                            " deep");
                ctm_.push_back(ctm_.back());
                return;
            case op_kind::restore:
                if (ctm_.size() > 1) ctm_.pop_back();
                return;
            case op_kind::concat: {
                if (operands_.size() != 6) return;
                double v[6];
                for (int i = 0; i < 6; ++i) {
                    if (operands_[i].kind != operand::kind_t::number) return;
                    v[i] = operands_[i].value;
                }
                ctm_.back() = multiply({v[0], v[1], v[2], v[3], v[4], v[5]}, ctm_.back());
                return;
            }
            case op_kind::text: w_.note_text(); return;
            case op_kind::paint: w_.note_paint(); return;
            case op_kind::draw:
                if (operands_.size() == 1 && operands_[0].kind == operand::kind_t::name)
                    w_.draw(operands_[0].name, resources_, ctm_.back(), depth_);
                return;
            case op_kind::image_data:
                // Painted once its data starts: were its EI missed, the
                // rest of the stream is skipped as its data, and the page
                // is still not taken for one with nothing drawn over.
                w_.note_paint();
                state_ = state::inline_data;
                ei_ = 1;  // the data may be empty: EI straight after
                return;
            case op_kind::other: return;
        }
    }

    walker& w_;
    QPDFObjectHandle resources_;
    std::vector<matrix> ctm_;  // the graphics state stack's matrices, current last
    int depth_;
    std::vector<operand> operands_;
    state state_ = state::top;
    std::string token_;
    bool cut_ = false;  // the token passed max_token
    char hex_ = 0;
    size_t parens_ = 0;   // in a string
    size_t nesting_ = 0;  // arrays and dictionaries open
    int ei_ = 0;          // in an inline image's data: how much of " EI" was seen
};

const walker::copy& walker::copy_of(QPDFObjectHandle stream) {
    const QPDFObjGen og = stream.getObjGen();
    if (auto it = copies_.find(og); it != copies_.end()) return it->second;
    gathered raw;
    bool ok = false;
    try {
        ok = stream.pipeStreamData(&raw, nullptr, 0, qpdf_dl_none, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) fail("content stream: stream data qpdf cannot read");
    QPDFObjectHandle dict = stream.getDict();
    if (std::string reason = check_filters(dict, max_predictor_row); !reason.empty())
        fail("content stream: " + reason);
    QPDFObjectHandle filter = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
    std::shared_ptr<Buffer> data = raw.take();
    if (filter.isArray() && filter.getArrayNItems() > 1) {
        // A chain's filters but the last are undone here, one at a time,
        // their output counted: a chain can unpack far more than it gives
        // (white space into ASCIIHexDecode), which the reader never sees.
        const int n = filter.getArrayNItems();
        for (int k = 0; k + 1 < n; ++k) {
            QPDFObjectHandle stage = QPDFObjectHandle::newStream(&qpdf_, data);
            stage.getDict().replaceKey("/Filter", filter.getArrayItem(k));
            stage.getDict().replaceKey("/DecodeParms", parms.isArray()
                                                           ? parms.getArrayItem(k)
                                                           : QPDFObjectHandle::newNull());
            gathered out(this);
            bool filtered = false;
            ok = false;
            try {
                ok = stage.pipeStreamData(&out, &filtered, 0, qpdf_dl_specialized, true);
            } catch (const std::exception&) {
                ok = false;
            }
            qpdf_.replaceObject(stage.getObjGen(), QPDFObjectHandle::newNull());
            if (!reason_.empty()) throw walk_ended();
            if (!filtered) fail("content stream: stream filters qpdf cannot decode");
            if (!ok) fail("content stream: stream data qpdf cannot decode");
            data = out.take();
        }
        filter = filter.getArrayItem(n - 1);
        parms = parms.isArray() ? parms.getArrayItem(n - 1) : QPDFObjectHandle::newNull();
    }
    const size_t size = data->getSize();
    QPDFObjectHandle c = QPDFObjectHandle::newStream(&qpdf_, data);
    c.getDict().replaceKey("/Filter", filter);
    c.getDict().replaceKey("/DecodeParms", parms);
    return copies_[og] = {c, size};
}

void walker::run(const std::vector<QPDFObjectHandle>& streams, reader& r, bool keep) {
    for (const QPDFObjectHandle& s : streams) {
        check_stop();
        const copy& made = copy_of(s);
        QPDFObjectHandle copy = made.stream;
        const size_t size = made.size;
        bool filtered = false;
        copy.pipeStreamData(nullptr, &filtered, 0, qpdf_dl_specialized, true);
        QPDFObjectHandle filter = copy.getDict().getKey("/Filter");
        if (!filtered && !filter.isNull() && !(filter.isArray() && filter.getArrayNItems() == 0))
            fail("content stream: stream filters qpdf cannot decode");
        bool ok = false;
        try {
            ok = copy.pipeStreamData(&r, nullptr, 0, qpdf_dl_specialized, true);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!reason_.empty()) throw walk_ended();
        if (!ok) fail("content stream: stream data qpdf cannot decode");
        r.end_of_stream();
        if (!keep && size >= keep_below) {
            qpdf_.replaceObject(copy.getObjGen(), QPDFObjectHandle::newNull());
            copies_.erase(s.getObjGen());
        }
    }
}

std::string walker::walk(QPDFObjectHandle contents, QPDFObjectHandle resources) {
    std::vector<QPDFObjectHandle> streams;
    if (contents.isStream()) streams.push_back(contents);
    if (contents.isArray())
        for (QPDFObjectHandle s : contents.getArrayAsVector())
            if (s.isStream()) streams.push_back(s);
    reader r(*this, resources, matrix{}, 0);
    try {
        if (streams.size() > max_content_streams)
            fail("more than " + std::to_string(max_content_streams) + " content streams");
        run(streams, r, false);
    } catch (const walk_ended&) {
    }
    return reason_;
}

void walker::draw(const std::string& name, QPDFObjectHandle resources, const matrix& ctm,
                  int depth) {
    QPDFObjectHandle xobjects =
        resources.isDictionary() ? resources.getKey("/XObject") : QPDFObjectHandle::newNull();
    if (!xobjects.isDictionary()) return;
    QPDFObjectHandle x = xobjects.getKey(name);
    if (!x.isStream()) return;
    QPDFObjectHandle dict = x.getDict();
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    if (subtype.isNameAndEquals("/Image")) {
        if (coverage(ctm, media_) >= covering_share) {
            out_.covering.push_back({x, ctm});
        } else {
            note_paint();
        }
        return;
    }
    if (!subtype.isNameAndEquals("/Form")) return;
    const QPDFObjGen og = x.getObjGen();
    if (depth >= max_form_depth)
        fail("form XObjects nested more than " + std::to_string(max_form_depth) + " deep");
    if (open_forms_.count(og)) fail("a form XObject drawn inside itself");
    if (++forms_ > budget_.forms)
        fail("more than " + std::to_string(budget_.forms) + " form XObjects drawn");
    check_stop();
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
    QPDFObjectHandle own = dict.getKey("/Resources");
    reader inner(*this, own.isDictionary() ? own : resources, multiply(m, ctm), depth + 1);
    open_forms_.insert(og);
    run({x}, inner, true);
    open_forms_.erase(og);
}

}  // namespace

std::string walk_page(QPDF& qpdf, QPDFPageObjectHelper& page, const box& media,
                      const walk_budget& budget, page_content& out) {
    walker w(qpdf, media, budget, out);
    return w.walk(page.getObjectHandle().getKey("/Contents"),
                  page.getAttribute("/Resources", false));
}

}  // namespace untilt::pdf
