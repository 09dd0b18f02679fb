// A fault-injection library for the tests, loaded into a program with LD_PRELOAD.
//
//   FAULT_MALLOC_SIZE=S    every malloc of exactly S bytes returns null with errno ENOMEM
//
// Every other malloc goes through to the C library.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {

// dlsym may itself allocate; those few early calls are served from a static arena.
namespace {
alignas(16) char arena[65536];
std::size_t arena_used = 0;
thread_local bool resolving = false;
}  // namespace

static void* from_arena(size_t size)
{
    std::size_t at = (arena_used + 15) & ~std::size_t{15};
    if (at + size > sizeof arena)
        return nullptr;
    arena_used = at + size;
    return arena + at;
}

void* malloc(size_t size)
{
    static void* (*real)(size_t) = nullptr;
    static long fail_size = -1;
    if (!real) {
        // Early calls, made while the next malloc is looked up or before a sanitizer's
        // runtime can answer the look-up, come from the arena.
        if (resolving)
            return from_arena(size);
        resolving = true;
        real = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_NEXT, "malloc"));
        resolving = false;
        if (!real)
            return from_arena(size);
        const char* value = std::getenv("FAULT_MALLOC_SIZE");
        fail_size = value && *value ? std::strtol(value, nullptr, 10) : -1;
    }
    if (fail_size >= 0 && size == static_cast<size_t>(fail_size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(size);
}

void free(void* p)
{
    static void (*real)(void*) = nullptr;
    if (p >= static_cast<void*>(arena) && p < static_cast<void*>(arena + sizeof arena))
        return;  // from the arena: never given back
    if (!real)
        real = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "free"));
    real(p);
}

}  // extern "C"
