// The C interface out of memory. This binary replaces the global operator
// new so that a test can make any one allocation fail; with each of a
// call's allocations failing in turn, the call returns its out-of-memory
// code instead of letting the exception out, frees what it took (the
// sanitizer build checks for leaks), and leaves its context fit for the
// next call. Apart from the others, since the replacement is the whole
// program's.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "page_fixtures.h"
#include "untilt_page.h"

namespace {

// Allocations that succeed before one fails; negative: none fails.
std::atomic<long> allocations_left{-1};

void* allocate(std::size_t bytes) noexcept {
    if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) == 0) return nullptr;
    return std::malloc(bytes ? bytes : 1);
}

}  // namespace

// Every form but the over-aligned ones (which nothing here asks for), over
// malloc and free alike, so that the sanitizers see allocations and
// releases that pair.
void* operator new(std::size_t bytes) {
    if (void* p = allocate(bytes)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using untilt::fixtures::image;
using namespace untilt::page_fixtures;

enum class call { measure, straighten, straighten_alloc, auto_threshold };

// What a call gave: its code, result record and output bytes.
struct outcome {
    int code = UNTILT_PAGE_OK;
    untilt_page_result result = new_result();
    std::vector<uint8_t> out;
};

// The call, with the allocation `fail_at` of those it makes failing (none
// when negative): only the engine's own allocations are counted.
outcome run(call c, untilt_page_ctx* ctx, const untilt_page_image& in, long fail_at = -1) {
    outcome o;
    size_t bytes = 0;
    if (c == call::straighten) {
        untilt_page_output_size(&in, &bytes);
        o.out.assign(bytes, 0);
    }
    uint8_t* allocated = nullptr;
    int32_t threshold = -1;
    allocations_left = fail_at;
    switch (c) {
        case call::measure: o.code = untilt_page_measure(ctx, &in, &o.result); break;
        case call::straighten:
            o.code = untilt_page_straighten(ctx, &in, o.out.data(), bytes, &o.result);
            break;
        case call::straighten_alloc:
            o.code = untilt_page_straighten_alloc(ctx, &in, &allocated, &bytes, &o.result);
            break;
        case call::auto_threshold: o.code = untilt_page_auto_threshold(&in, 0, &threshold); break;
    }
    allocations_left = -1;
    if (allocated) o.out.assign(allocated, allocated + bytes);
    untilt_page_release(allocated);
    if (c == call::auto_threshold) o.result.threshold = threshold;
    return o;
}

void expect_same(const outcome& got, const outcome& want, const std::string& what) {
    EXPECT_EQ(got.code, UNTILT_PAGE_OK) << what;
    EXPECT_EQ(std::memcmp(&got.result, &want.result, sizeof got.result), 0) << what;
    EXPECT_TRUE(got.out == want.out) << what << ": the output differs";
}

// A gray page with an opaque alpha channel beside each sample.
std::vector<uint8_t> with_alpha(const image& gray) {
    std::vector<uint8_t> out(gray.pixels.size() * 2, 255);
    for (size_t k = 0; k < gray.pixels.size(); ++k) out[2 * k] = gray.pixels[k];
    return out;
}

// The context set to `method` and, given `warm`, made to measure it, so
// that it holds the text measurement's buffers for a page of its size.
void prepare(const engine& e, int method, const untilt_page_image* warm) {
    untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_METHOD, method);
    untilt_page_result r = new_result();
    if (warm) untilt_page_measure(e.ctx, warm, &r);
}

// Made to fail, the text measurement alone goes on without memory: it gives
// up on the text (text_found 0) and the call decides without it. Any other
// allocation's failure the call reports. A context that has measured the
// page once holds most of the text measurement's buffers: the engine's own
// allocations are then most of what is left to fail, and quickly reached.
TEST(PageMemory, EachAllocationFailingIsReportedAndRecoveredFrom) {
    const image small = bordered(FMT_GRAY8, 2, 200, 270), page = bordered(FMT_GRAY8, 2, 400, 530);
    const std::vector<uint8_t> alpha = with_alpha(page);
    const untilt_page_image cold = view_of(small), gray = view_of(page);
    const untilt_page_image gray_alpha = {
        alpha.data(), UNTILT_PAGE_FMT_GRAY_ALPHA8, page.width, page.height, page.stride * 2, 0};
    struct row {
        const char* name;
        call c;
        untilt_page_image in;
        int method;
        const untilt_page_image* warm;  // none: a fresh context
        // Some allocation fails the call, not only the text measurement's.
        bool reports;
    };
    const row rows[] = {
        {"measure, a fresh context", call::measure, cold, UNTILT_PAGE_METHOD_AUTO, nullptr, false},
        {"measure, samples", call::measure, gray_alpha, UNTILT_PAGE_METHOD_AUTO, &gray, true},
        // Turned and cut in the caller's buffer: nothing of its own to allocate.
        {"straighten by the text", call::straighten, gray, UNTILT_PAGE_METHOD_TEXT, &gray, false},
        {"straighten_alloc by the border, samples", call::straighten_alloc, gray_alpha,
         UNTILT_PAGE_METHOD_BORDER, nullptr, true},
        {"straighten_alloc by the text, samples", call::straighten_alloc, gray_alpha,
         UNTILT_PAGE_METHOD_TEXT, &gray, true},
        {"auto threshold, samples", call::auto_threshold, gray_alpha, UNTILT_PAGE_METHOD_AUTO,
         nullptr, true},
    };
    for (const row& r : rows) {
        outcome want;
        {
            const engine e;
            prepare(e, r.method, r.warm);
            want = run(r.c, e.ctx, r.in);
            ASSERT_EQ(want.code, UNTILT_PAGE_OK) << r.name;
        }
        int reported = 0;
        for (long failing = 0;; ++failing) {
            ASSERT_LT(failing, 10000) << r.name << ": more allocations than a call makes";
            const engine e;
            prepare(e, r.method, r.warm);
            const outcome got = run(r.c, e.ctx, r.in, failing);
            const std::string what =
                std::string(r.name) + ", allocation " + std::to_string(failing);
            if (got.code == UNTILT_PAGE_OK &&
                std::memcmp(&got.result, &want.result, sizeof got.result) == 0) {
                EXPECT_TRUE(got.out == want.out) << what << ": the output differs";
                break;
            }
            if (got.code == UNTILT_PAGE_OK) {
                EXPECT_TRUE(want.result.text_found && !got.result.text_found)
                    << what << ": a different result";
            } else {
                ASSERT_EQ(got.code, UNTILT_PAGE_ERR_MEMORY) << what;
                ++reported;
                if (r.c != call::auto_threshold) {
                    EXPECT_STREQ(untilt_page_last_error(e.ctx), "out of memory") << what;
                }
                EXPECT_TRUE(got.out.empty() || r.c == call::straighten)
                    << what << ": an output besides the error";
            }
            expect_same(run(r.c, e.ctx, r.in), want, what + ", then again");
        }
        if (r.reports) {
            EXPECT_GT(reported, 0) << r.name << ": no failure was the call's";
        }
    }
}

TEST(PageMemory, NoContextIsMadeWithoutMemory) {
    allocations_left = 0;
    untilt_page_ctx* ctx = untilt_page_new();
    allocations_left = -1;
    EXPECT_EQ(ctx, nullptr);
    untilt_page_free(ctx);
}

}  // namespace
