#pragma once
// Where the JSON reader's containers come from: their shared_ptr headers cut from slabs.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qkjsonread {

// The headers of the containers one parse makes (each a shared_ptr's control block with
// its QKArray or QKDict, some fifty bytes) are cut from larger slabs instead of being
// allocated one by one: a document of many small arrays spent half its time in malloc and
// free. Every header keeps its own reference count, so a container is destroyed, its
// elements freed, as soon as its last holder lets go; only the slab's memory waits until
// the last header cut from it is gone. Headers may be released on any thread.
class HeaderSlab {
public:
    static constexpr size_t size = 8192;

    // A new slab, held by the reader that cuts from it until it calls retire().
    static HeaderSlab *create()
    {
        void *memory = std::malloc(size);
        if (!memory)
            throw std::bad_alloc();
        return new (memory) HeaderSlab;
    }

    // Room for n bytes (a multiple of 8), or null when the slab is full.
    void *cut(size_t n)
    {
        const size_t need = sizeof(HeaderSlab *) + n;
        if (used + need > size)
            return nullptr;
        char *at = reinterpret_cast<char *>(this) + used;
        used += need;
        ++count;
        *reinterpret_cast<HeaderSlab **>(at) = this;
        return at + sizeof(HeaderSlab *);
    }

    // The reader is done cutting: from now on the last release frees the slab.
    void retire()
    {
        if (live.fetch_add(count - readerHold, std::memory_order_acq_rel) == readerHold - count)
            destroy();
    }

    static void release(void *header)
    {
        HeaderSlab *slab = *(reinterpret_cast<HeaderSlab **>(header) - 1);
        if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1)
            slab->destroy();
    }

private:
    // While the reader cuts, live counts down from this by the headers already released.
    static constexpr long readerHold = long(1) << 40;
    std::atomic<long> live{readerHold};
    long count = 0;                             // headers cut; touched by the reader only
    size_t used = (sizeof(std::atomic<long>) + 2 * sizeof(long) + 15) & ~size_t(15); // past this header

    void destroy()
    {
        this->~HeaderSlab();
        std::free(this);
    }
};

// The reader's slabs: the one being cut from, replaced when full.
class HeaderArena {
public:
    ~HeaderArena()
    {
        if (slab)
            slab->retire();
    }
    void *cut(size_t n)
    {
        n = (n + 7) & ~size_t(7);
        if (slab) {
            if (void *at = slab->cut(n))
                return at;
            slab->retire();
        }
        slab = HeaderSlab::create();
        return slab->cut(n);
    }

private:
    HeaderSlab *slab = nullptr;
};

// For std::allocate_shared: takes the control block from the reader's arena. Release needs
// no arena, so the copy kept in the control block may outlive the reader.
template <class T>
struct HeaderAllocator {
    using value_type = T;
    HeaderArena *arena;
    explicit HeaderAllocator(HeaderArena *a) : arena(a) {}
    template <class U>
    HeaderAllocator(const HeaderAllocator<U> &o) : arena(o.arena)
    {
    }
    T *allocate(size_t n) { return static_cast<T *>(arena->cut(n * sizeof(T))); }
    void deallocate(T *p, size_t) { HeaderSlab::release(p); }
    template <class U>
    bool operator==(const HeaderAllocator<U> &) const
    {
        return true;
    }
};

} // namespace qkjsonread
