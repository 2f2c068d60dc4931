// JBIG2 image streams through jbig2dec, in its embedded form, with the
// stream's global segments fed to a context of their own first.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pdf/codecs.h"

// Last: the header defines `inline` away for old C compilers, and C++'s
// own headers must not see that.
#include <jbig2.h>
#undef inline

namespace untilt::pdf {

namespace {

// An allocator that counts: a stream's segments claim regions and symbol
// bitmaps by their headers, and those claims are held to what the page's
// size allows.
struct counting_allocator {
    Jbig2Allocator base;  // first, so jbig2dec's pointer is ours
    size_t used = 0;
    size_t limit = 0;
};

struct block_header {
    size_t size;
    size_t pad;  // keeps the block aligned as malloc's
};

void* count_alloc(Jbig2Allocator* a, size_t size) {
    auto* c = reinterpret_cast<counting_allocator*>(a);
    if (size > c->limit - c->used) return nullptr;
    auto* h = static_cast<block_header*>(std::malloc(sizeof(block_header) + size));
    if (!h) return nullptr;
    h->size = size;
    c->used += size;
    return h + 1;
}

void count_free(Jbig2Allocator* a, void* p) {
    if (!p) return;
    auto* c = reinterpret_cast<counting_allocator*>(a);
    block_header* h = static_cast<block_header*>(p) - 1;
    c->used -= h->size;
    std::free(h);
}

void* count_realloc(Jbig2Allocator* a, void* p, size_t size) {
    if (!p) return count_alloc(a, size);
    auto* c = reinterpret_cast<counting_allocator*>(a);
    block_header* h = static_cast<block_header*>(p) - 1;
    if (size > h->size && size - h->size > c->limit - c->used) return nullptr;
    auto* grown = static_cast<block_header*>(std::realloc(h, sizeof(block_header) + size));
    if (!grown) return nullptr;
    c->used = c->used - grown->size + size;
    grown->size = size;
    return grown + 1;
}

struct jbig2_messages {
    std::string fatal;
};

void on_message(void* data, const char* msg, Jbig2Severity severity, uint32_t) {
    auto* m = static_cast<jbig2_messages*>(data);
    if (severity == JBIG2_SEVERITY_FATAL && m->fatal.empty() && msg) m->fatal = msg;
}

struct contexts {
    Jbig2Ctx* globals_ctx = nullptr;
    Jbig2GlobalCtx* globals = nullptr;
    Jbig2Ctx* page_ctx = nullptr;
    Jbig2Image* image = nullptr;
    ~contexts() {
        if (image) jbig2_release_page(page_ctx, image);
        if (page_ctx) jbig2_ctx_free(page_ctx);
        if (globals)
            jbig2_global_ctx_free(globals);
        else if (globals_ctx)
            jbig2_ctx_free(globals_ctx);
    }
};

}  // namespace

std::string decode_jbig2(const uint8_t* data, size_t size, const std::vector<uint8_t>& globals,
                         const claimed_size& claim, const io::read_limits& limits, raster& out) {
    counting_allocator allocator;
    allocator.base = {count_alloc, count_free, count_realloc};
    // The page's bitmap, a region or two of its size and the symbols on
    // it: four times the claimed page, and room for a small page's
    // dictionaries.
    const uint64_t page_bytes = (static_cast<uint64_t>(std::max(claim.width, 0)) + 7) / 8 *
                                static_cast<uint64_t>(std::max(claim.height, 0));
    allocator.limit = std::max<uint64_t>(uint64_t{64} << 20, 4 * page_bytes);
    jbig2_messages messages;
    auto failure = [&](const char* what) {
        return one_line(messages.fatal.empty() ? std::string(what)
                                               : std::string(what) + ": " + messages.fatal);
    };

    contexts c;
    if (!globals.empty()) {
        c.globals_ctx =
            jbig2_ctx_new(&allocator.base, JBIG2_OPTIONS_EMBEDDED, nullptr, on_message, &messages);
        if (!c.globals_ctx) return failure("cannot decode JBIG2 data");
        if (jbig2_data_in(c.globals_ctx, globals.data(), globals.size()) < 0)
            return failure("damaged JBIG2 global segments");
        c.globals = jbig2_make_global_ctx(c.globals_ctx);
        if (!c.globals) return failure("damaged JBIG2 global segments");
    }
    c.page_ctx =
        jbig2_ctx_new(&allocator.base, JBIG2_OPTIONS_EMBEDDED, c.globals, on_message, &messages);
    if (!c.page_ctx) return failure("cannot decode JBIG2 data");
    if (jbig2_data_in(c.page_ctx, data, size) < 0) return failure("damaged JBIG2 data");
    // An embedded stream need not end its page.
    jbig2_complete_page(c.page_ctx);
    c.image = jbig2_page_out(c.page_ctx);
    if (!c.image) return failure("JBIG2 data without a page");

    if (c.image->width != static_cast<uint32_t>(claim.width) ||
        c.image->height != static_cast<uint32_t>(claim.height))
        return "JBIG2 data of " + std::to_string(c.image->width) + " x " +
               std::to_string(c.image->height) + " pixels for an image of " +
               std::to_string(claim.width) + " x " + std::to_string(claim.height);
    std::string reason = new_raster(c.image->width, c.image->height, 1, 1, limits, out);
    if (!reason.empty()) return reason;
    const size_t row = out.row_bytes();
    if (static_cast<size_t>(c.image->stride) < row) return "damaged JBIG2 data: rows too short";
    for (int32_t y = 0; y < out.height; ++y) {
        const uint8_t* src = c.image->data + static_cast<size_t>(y) * c.image->stride;
        uint8_t* dst = out.data.data() + static_cast<size_t>(y) * row;
        // jbig2dec sets black pixels; the filter gives black as 0.
        for (size_t i = 0; i < row; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
    }
    return {};
}

}  // namespace untilt::pdf
