// OpenSSL, PCRE2 and the C math library loaded on first use. Mapping and relocating a library
// is most of what a small program's start costs, and most programs never touch these, so the
// executable is not linked against them: it defines every function of theirs it calls
// (lazy_openssl.def, lazy_pcre2.def, lazy_libm.def) as an entry of its own that jumps through a
// slot. A slot starts at a resolver, which loads the function's library (once per process),
// finds the function and stores it in the slot, then goes on into it with the caller's
// registers and errno untouched; later calls jump straight through.
//
// The entries are hidden: nothing outside the executable binds to them, so libssl still reaches
// libcrypto directly.
//
// A library that cannot be loaded at its first use (the address space or memory is short, its
// file is damaged) must fail the call that needed it, not the process: the calls of the
// interpreter that use a library ask the platform's gate first (ov_platform_lazy_library_ready),
// which this file serves, and a failed load is tried again at the next call. A slot reached
// without the gate has no way to report a failure to its caller, and ends the process as the
// loader would have at start. The libraries are found in "lib" beside the executable first
// (runtime/platform/shipped_library.h). Other targets than x86-64 Linux keep linking the
// libraries at start-up (this file then defines nothing).
#if defined(__x86_64__) && defined(__linux__)

#include "runtime/platform/platform.h"
#include "runtime/platform/shipped_library.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdint>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

// The names of each library's functions; their slots follow one another in this order.
#define ZARNOVM_LAZY_OPENSSL(name) #name,
#define ZARNOVM_LAZY_PCRE2(name) #name,
#define ZARNOVM_LAZY_LIBM(name) #name,
const char *const kOpenSslNames[] = {
#include "cli/lazy_openssl.def"
};
const char *const kPcre2Names[] = {
#include "cli/lazy_pcre2.def"
};
const char *const kLibmNames[] = {
#include "cli/lazy_libm.def"
};
#undef ZARNOVM_LAZY_OPENSSL
#undef ZARNOVM_LAZY_PCRE2
#undef ZARNOVM_LAZY_LIBM

struct lazy_library {
    // The soname the executable would have been linked against. libssl (OpenSSL 3, which the
    // build requires) needs libcrypto and brings it along.
    const char *soname;
    const char *const *names;
    size_t count;
    ov_platform_lazy_library which;
    std::atomic<void *> handle;
};

lazy_library g_libraries[] = {
    {"libssl.so.3", kOpenSslNames, std::size(kOpenSslNames), OV_LAZY_OPENSSL, {}},
    {"libpcre2-8.so.0", kPcre2Names, std::size(kPcre2Names), OV_LAZY_PCRE2, {}},
    {"libm.so.6", kLibmNames, std::size(kLibmNames), OV_LAZY_LIBM, {}},
};

// Guards the loads: one thread loads a library while the others wait for it.
std::mutex g_load_mutex;

// Loads `library` unless it is loaded: its handle, or NULL with the loader's reason in
// message[capacity] (dlerror's text, which names the file).
void *load(lazy_library *library, char *message, size_t capacity) {
    void *handle = library->handle.load(std::memory_order_acquire);
    if (handle != nullptr) {
        return handle;
    }
    std::lock_guard<std::mutex> lock(g_load_mutex);
    handle = library->handle.load(std::memory_order_acquire);
    if (handle == nullptr) {
        handle = ov_platform_shipped_library_open(library->soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            if (message != nullptr && capacity > 0) {
                std::snprintf(message, capacity, "cannot load %s: %s", library->soname,
                              why != nullptr ? why : "the library could not be opened");
            }
            return nullptr;
        }
        library->handle.store(handle, std::memory_order_release);
    }
    return handle;
}

bool load_for_gate(ov_platform_lazy_library which, char *message, size_t capacity) {
    for (lazy_library &library : g_libraries) {
        if (library.which == which) {
            return load(&library, message, capacity) != nullptr;
        }
    }
    return true;
}

// The gate is served from the start: static initialisation of this executable runs before main.
[[maybe_unused]] const bool g_gate_installed = (ov_platform_set_lazy_loader(load_for_gate), true);

// A library that cannot be loaded ends the process as the loader would have ended it at start.
[[noreturn]] void fail_to_load(const char *what, const char *soname) {
    std::fprintf(stderr, "%s: error while loading shared libraries: %s\n",
                 program_invocation_short_name, what != nullptr ? what : soname);
    std::fflush(stderr);
    std::_Exit(127);
}

}  // namespace

extern "C" {

// The slots, one per entry in the order of the name arrays (defined in the assembly below, in a
// section of their own so that nothing else lies between them).
[[gnu::visibility("hidden")]] extern void *zarnovm_lazy_slots[];

// Called by the shared resolver entry with the slot of the function called; returns the
// function, stored in its slot.
[[gnu::visibility("hidden"), gnu::used]] void *zarnovm_lazy_resolve(void **slot) {
    // The search for a library sets errno on the way; a caller that cleared it to learn what
    // the function itself reports must find it as it left it.
    const int saved_errno = errno;
    size_t index = static_cast<size_t>(slot - zarnovm_lazy_slots);
    lazy_library *library = g_libraries;
    while (index >= library->count) {
        index -= library->count;
        ++library;
    }
    char why[512];
    void *handle = load(library, why, sizeof why);
    if (handle == nullptr) {
        fail_to_load(why, library->soname);
    }
    void *function = dlsym(handle, library->names[index]);
    if (function == nullptr) {
        fail_to_load(dlerror(), library->soname);
    }
    // Two threads may resolve one slot at once: both store the same address.
    __atomic_store_n(slot, function, __ATOMIC_RELEASE);
    errno = saved_errno;
    return function;
}
}

// Per function: its entry (an indirect jump through its slot) and a stub that hands the slot
// to the resolver in r11, which no call passes arguments in. The resolver entry keeps every
// register a call may pass arguments in (rax carries the vector-register count of a variadic
// call) across the resolver, then jumps to the function as if it had been called directly.
#define ZARNOVM_LAZY_ENTRY(name)                             \
    "    .globl " #name "\n"                                 \
    "    .hidden " #name "\n"                                \
    "    .type " #name ", @function\n" #name ":\n"          \
    "    jmp *.Lzarnovm_slot_" #name "(%rip)\n"              \
    ".Lzarnovm_stub_" #name ":\n"                            \
    "    leaq .Lzarnovm_slot_" #name "(%rip), %r11\n"        \
    "    jmp .Lzarnovm_lazy_enter\n"                         \
    "    .size " #name ", . - " #name "\n"                   \
    "    .pushsection .data.zarnovm_lazy, \"aw\", @progbits\n" \
    ".Lzarnovm_slot_" #name ":\n"                            \
    "    .quad .Lzarnovm_stub_" #name "\n"                   \
    "    .popsection\n"

#define ZARNOVM_LAZY_OPENSSL(name) ZARNOVM_LAZY_ENTRY(name)
#define ZARNOVM_LAZY_PCRE2(name) ZARNOVM_LAZY_ENTRY(name)
#define ZARNOVM_LAZY_LIBM(name) ZARNOVM_LAZY_ENTRY(name)

asm("    .pushsection .data.zarnovm_lazy, \"aw\", @progbits\n"
    "    .balign 8\n"
    "    .globl zarnovm_lazy_slots\n"
    "    .hidden zarnovm_lazy_slots\n"
    "zarnovm_lazy_slots:\n"
    "    .popsection\n"
    "    .pushsection .text, \"ax\", @progbits\n"
#include "cli/lazy_openssl.def"
#include "cli/lazy_pcre2.def"
#include "cli/lazy_libm.def"
    ".Lzarnovm_lazy_enter:\n"
    // Entered by a jump from a stub, itself entered by the caller's call: rsp is 8 past a
    // 16-byte boundary; after rbp, seven registers and 136 bytes it is on one for the call.
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    pushq %rdi\n"
    "    pushq %rsi\n"
    "    pushq %rdx\n"
    "    pushq %rcx\n"
    "    pushq %r8\n"
    "    pushq %r9\n"
    "    pushq %rax\n"
    "    subq $136, %rsp\n"
    "    movdqu %xmm0, 0(%rsp)\n"
    "    movdqu %xmm1, 16(%rsp)\n"
    "    movdqu %xmm2, 32(%rsp)\n"
    "    movdqu %xmm3, 48(%rsp)\n"
    "    movdqu %xmm4, 64(%rsp)\n"
    "    movdqu %xmm5, 80(%rsp)\n"
    "    movdqu %xmm6, 96(%rsp)\n"
    "    movdqu %xmm7, 112(%rsp)\n"
    "    movq %r11, %rdi\n"
    "    call zarnovm_lazy_resolve\n"
    "    movq %rax, %r11\n"
    "    movdqu 0(%rsp), %xmm0\n"
    "    movdqu 16(%rsp), %xmm1\n"
    "    movdqu 32(%rsp), %xmm2\n"
    "    movdqu 48(%rsp), %xmm3\n"
    "    movdqu 64(%rsp), %xmm4\n"
    "    movdqu 80(%rsp), %xmm5\n"
    "    movdqu 96(%rsp), %xmm6\n"
    "    movdqu 112(%rsp), %xmm7\n"
    "    addq $136, %rsp\n"
    "    popq %rax\n"
    "    popq %r9\n"
    "    popq %r8\n"
    "    popq %rcx\n"
    "    popq %rdx\n"
    "    popq %rsi\n"
    "    popq %rdi\n"
    "    popq %rbp\n"
    "    jmp *%r11\n"
    "    .popsection\n");
#undef ZARNOVM_LAZY_OPENSSL
#undef ZARNOVM_LAZY_PCRE2
#undef ZARNOVM_LAZY_LIBM
#undef ZARNOVM_LAZY_ENTRY

#endif
