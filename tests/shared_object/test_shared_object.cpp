// The shared object as an application loads it: a fresh copy of the library
// starts from its load-time state and exports the six functions only.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "untilt.h"

namespace {

// Opens the built shared libraries at run time and checks them from outside: the symbols they
// define, the libraries the core depends on, and the values its functions return before an image
// is processed. Each test owns a loaded_library and asserts its handle before use. The symbol and
// dependency checks go from that handle through dlinfo to the link map and walk its dynamic
// entries up to DT_NULL, while the state check calls functions looked up by name.
struct loaded_library {
    void* handle;
    // RTLD_NOW resolves undefined symbols during the load, so an unresolved one gives a null
    // handle here instead of failing at a later call.
    explicit loaded_library(const char* path = UNTILT_SHARED_OBJECT)
        : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~loaded_library() {
        if (handle) dlclose(handle);
    }
    // F is a function type such as double() and must be spelled out by the caller. Nothing checks
    // it against the library, and the pointer is valid only while the library stays loaded.
    template <class F>
    F* get(const char* name) const {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
};

// Names of the defined symbols in the object's dynamic symbol table.
std::set<std::string> exported_symbols(void* handle) {
    link_map* map = nullptr;
    std::set<std::string> names;
    // An empty set on failure makes the callers' comparison fail, not pass.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return names;
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const ElfW(Word)* hash = nullptr;
    const ElfW(Word)* gnu_hash = nullptr;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(d->d_un.d_ptr);
        if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
        if (d->d_tag == DT_HASH) hash = reinterpret_cast<const ElfW(Word)*>(d->d_un.d_ptr);
        if (d->d_tag == DT_GNU_HASH) gnu_hash = reinterpret_cast<const ElfW(Word)*>(d->d_un.d_ptr);
    }
    if (!symbols || !strings) return names;
    // The dynamic section gives no symbol count, so it is derived from whichever hash table is
    // present.
    size_t count = 0;
    if (hash) {
        // The second word of a DT_HASH table is its chain count, which equals the number of
        // symbols.
        count = hash[1];
    } else if (gnu_hash) {
        // The GNU table has no count: walk the chains to the highest symbol.
        const uint32_t buckets = gnu_hash[0], offset = gnu_hash[1], bloom = gnu_hash[2];
        // Four 32-bit header words come first, then address-sized bloom words, buckets and chains,
        // so each start depends on the size of the part before.
        const ElfW(Addr)* bloom_words = reinterpret_cast<const ElfW(Addr)*>(gnu_hash + 4);
        const uint32_t* bucket = reinterpret_cast<const uint32_t*>(bloom_words + bloom);
        const uint32_t* chain = bucket + buckets;
        uint32_t last = 0;
        // A bucket holds the first symbol index of its chain, so the largest value starts the last
        // chain.
        for (uint32_t b = 0; b < buckets; ++b)
            if (bucket[b] > last) last = bucket[b];
        // Chains start at symbol `offset`, and a set low bit ends one. With offset 5 and last 9,
        // chain[4] is read first; if the end is at chain[5], last becomes 10 and count 11.
        if (last >= offset)
            while ((chain[last - offset] & 1) == 0) ++last;
        count = last + 1;
    }
    // Entry 0 is the reserved null symbol. Undefined entries are imports, and weak definitions
    // count as exports.
    for (size_t i = 1; i < count; ++i)
        if (symbols[i].st_shndx != SHN_UNDEF && ELF64_ST_BIND(symbols[i].st_info) != STB_LOCAL)
            names.insert(strings + symbols[i].st_name);
    return names;
}

TEST(SharedObject, ExportsExactlyTheSixFunctions) {
    loaded_library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const std::set<std::string> expected = {"un_tilt",       "get_slant",   "unt_getwidth",
                                            "unt_getheight", "unt_modeset", "unt_getinfo"};
    EXPECT_EQ(exported_symbols(lib.handle), expected);
}

#ifdef UNTILT_PAGE_SHARED_OBJECT
// The engine's object adds its own interface and hides the core inside it.
TEST(SharedObject, EngineExportsItsInterfaceOnly) {
    loaded_library lib(UNTILT_PAGE_SHARED_OBJECT);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const std::set<std::string> expected = {"untilt_page_new",
                                            "untilt_page_free",
                                            "untilt_page_set_option",
                                            "untilt_page_get_option",
                                            "untilt_page_measure",
                                            "untilt_page_output_size",
                                            "untilt_page_straighten",
                                            "untilt_page_straighten_alloc",
                                            "untilt_page_release",
                                            "untilt_page_strerror",
                                            "untilt_page_reason_text",
                                            "untilt_page_last_error",
                                            "untilt_page_auto_threshold",
                                            "untilt_page_turn",
                                            "untilt_page_convert",
                                            "untilt_page_upright_size",
                                            "untilt_page_upright",
                                            "untilt_page_orientation_text"};
    // rfind from position 0 can match only at the start, and case matters, so untilt_page_new
    // stays in.
    std::set<std::string> ours;
    // Symbols the version nodes themselves define (UNTILT_PAGE_1.0) are no functions.
    for (const std::string& name : exported_symbols(lib.handle))
        if (name.rfind("UNTILT_PAGE_", 0) != 0) ours.insert(name);
    EXPECT_EQ(ours, expected);
}
#endif

// The core needs the C library and its maths only: no C++ runtime, so it
// loads into programs in any language.
TEST(SharedObject, NeedsNoCxxRuntime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build links its own runtimes";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a sanitizer build links its own runtimes";
#endif
#endif
    loaded_library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(lib.handle, RTLD_DI_LINKMAP, &map), 0);
    const char* strings = nullptr;
    // DT_NEEDED values are offsets into the string table, so it is located in a pass of its own,
    // whatever the entry order.
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
    ASSERT_NE(strings, nullptr);
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag != DT_NEEDED) continue;
        const std::string needed = strings + d->d_un.d_val;
        // The prefix admits suffixes such as libc.so.6 but rejects libstdc++.so.6 and libc++.so.
        EXPECT_TRUE(needed.rfind("libc.so", 0) == 0 || needed.rfind("libm.so", 0) == 0) << needed;
    }
}

TEST(SharedObject, StartsFromLoadTimeState) {
    loaded_library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto slant = lib.get<double()>("get_slant");
    auto width = lib.get<int32_t()>("unt_getwidth");
    auto height = lib.get<int32_t()>("unt_getheight");
    auto modeset = lib.get<int32_t(int32_t)>("unt_modeset");
    auto getinfo = lib.get<int32_t(slant_info*)>("unt_getinfo");
    ASSERT_TRUE(slant && width && height && modeset && getinfo);

    EXPECT_EQ(slant(), SLANT_NONE);
    EXPECT_EQ(width(), 0);
    EXPECT_EQ(height(), 0);
    EXPECT_EQ(modeset(-1), 0);

    // The 0xAB fill exposes any byte getinfo leaves unwritten.
    unsigned char bytes[24];
    std::memset(bytes, 0xAB, sizeof bytes);
    EXPECT_EQ(getinfo(reinterpret_cast<slant_info*>(bytes)), 0);
    const double ten = 10.0;
    // Comparing with a literal 10.0 pins both the slant's value and its place in the first eight
    // bytes.
    EXPECT_EQ(std::memcmp(bytes, &ten, 8), 0);
    for (int i = 8; i < 24; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

}  // namespace
