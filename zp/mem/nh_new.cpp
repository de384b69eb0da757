// The program's global operator new and delete, and the allocator hooks of OpenSSL and libxml2:
// all of them allocate from the NH heap.
//
// The throwing forms of new follow C++: when memory runs out they call the new handler, if one
// is installed, and try again, else throw std::bad_alloc (a null from them would be undefined
// behaviour and would crash every standard container). Code that tests a new for null uses the
// std::nothrow forms, which return null. Every program that links the runtime pulls this
// object in through the linker option -u zp_nh_link_anchor (see zp/CMakeLists.txt); without it a
// static archive would leave the replacement behind whenever nothing else named this file.
#include "zp/zp_mem.h"

#include "mem/mem_internal.h"

#include <libxml/xmlmemory.h>
#include <openssl/crypto.h>

#include <cstring>
#include <new>

extern "C" {
// Referenced by the link option; its presence in a program proves the replacement is linked.
__attribute__((used, visibility("default"))) extern const int zp_nh_link_anchor = 1;
}

#if !ZR_SYSTEM_ALLOC

using zpmem::AllocSiteScope;

namespace {

// Distinct objects need distinct addresses: a request of 0 bytes takes one byte.
inline void* NewBlock(std::size_t n) { return ZPMalloc(n ? n : 1); }

void* NewAligned(std::size_t n, std::align_val_t al) {
    std::size_t align = std::size_t(al);
    if (align <= 16) return NewBlock(n);
    if (align & (align - 1)) return nullptr;
    // Room for the alignment and for the original block address just below the aligned one.
    if (n > SIZE_MAX - align - sizeof(void*)) return nullptr;
    char* raw = (char*)ZPMalloc(n + align + sizeof(void*));
    if (!raw) return nullptr;
    uintptr_t a = (uintptr_t(raw) + sizeof(void*) + align - 1) & ~uintptr_t(align - 1);
    ((void**)a)[-1] = raw;
    return (void*)a;
}

void DeleteAligned(void* p, std::align_val_t al) {
    if (!p) return;
    if (std::size_t(al) <= 16) {
        ZPFree(p);
        return;
    }
    ZPFree(((void**)p)[-1]);
}

// The throwing forms: the new handler gets its chances, then std::bad_alloc.
template <typename Alloc>
void* NewOrThrow(Alloc alloc) {
    for (;;) {
        if (void* p = alloc()) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t n) {
    AllocSiteScope site(__builtin_return_address(0));
    return NewOrThrow([n] { return NewBlock(n); });
}
void* operator new[](std::size_t n) {
    AllocSiteScope site(__builtin_return_address(0));
    return NewOrThrow([n] { return NewBlock(n); });
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    AllocSiteScope site(__builtin_return_address(0));
    return NewBlock(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    AllocSiteScope site(__builtin_return_address(0));
    return NewBlock(n);
}
void* operator new(std::size_t n, std::align_val_t al) {
    AllocSiteScope site(__builtin_return_address(0));
    return NewOrThrow([n, al] { return NewAligned(n, al); });
}
void* operator new[](std::size_t n, std::align_val_t al) {
    AllocSiteScope site(__builtin_return_address(0));
    return NewOrThrow([n, al] { return NewAligned(n, al); });
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    AllocSiteScope site(__builtin_return_address(0));
    return NewAligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    AllocSiteScope site(__builtin_return_address(0));
    return NewAligned(n, al);
}

void operator delete(void* p) noexcept { ZPFree(p); }
void operator delete[](void* p) noexcept { ZPFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ZPFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ZPFree(p); }
void operator delete(void* p, std::size_t) noexcept { ZPFree(p); }
void operator delete[](void* p, std::size_t) noexcept { ZPFree(p); }
void operator delete(void* p, std::align_val_t al) noexcept { DeleteAligned(p, al); }
void operator delete[](void* p, std::align_val_t al) noexcept { DeleteAligned(p, al); }
void operator delete(void* p, std::size_t, std::align_val_t al) noexcept { DeleteAligned(p, al); }
void operator delete[](void* p, std::size_t, std::align_val_t al) noexcept { DeleteAligned(p, al); }
void operator delete(void* p, std::align_val_t al, const std::nothrow_t&) noexcept { DeleteAligned(p, al); }
void operator delete[](void* p, std::align_val_t al, const std::nothrow_t&) noexcept { DeleteAligned(p, al); }

// ---------------------------------------------------------------------------------------------
// OpenSSL and libxml2.

namespace {

void* SslMalloc(size_t n, const char*, int) {
    AllocSiteScope site(__builtin_return_address(0));
    return ZPMalloc(n);
}
void* SslRealloc(void* p, size_t n, const char*, int) {
    AllocSiteScope site(__builtin_return_address(0));
    return ZPRealloc(p, n);
}
void SslFree(void* p, const char*, int) { ZPFree(p); }

void* XmlMalloc(size_t n) {
    AllocSiteScope site(__builtin_return_address(0));
    return ZPMalloc(n);
}
void* XmlRealloc(void* p, size_t n) {
    AllocSiteScope site(__builtin_return_address(0));
    // libxml2 treats a null result of a resize to 0 as failure: keep a block.
    return ZPRealloc(p, n ? n : 1);
}
void XmlFree(void* p) { ZPFree(p); }
char* XmlStrdup(const char* s) {
    AllocSiteScope site(__builtin_return_address(0));
    size_t n = strlen(s) + 1;
    char* d = (char*)ZPMalloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

bool g_sslInstalled = false;
bool g_xmlInstalled = false;

}  // namespace

bool ZPInstallLibraryAllocators() {
    // OpenSSL accepts its allocator only before its first allocation.
    if (!g_sslInstalled) g_sslInstalled = CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree) == 1;
    if (!g_xmlInstalled) g_xmlInstalled = xmlMemSetup(XmlFree, XmlMalloc, XmlRealloc, XmlStrdup) == 0;
    return g_sslInstalled && g_xmlInstalled;
}

// Before any static constructor of the program can reach either library.
__attribute__((constructor(101))) static void InstallLibraryAllocatorsEarly() { ZPInstallLibraryAllocators(); }

#endif  // !ZR_SYSTEM_ALLOC
