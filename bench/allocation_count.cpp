// The replaced global operator new counts; kept in its own file so that no caller inlines
// the pairing of new with free.
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace {
std::uint64_t allocations = 0;  // the measuring tool has one thread
}

std::uint64_t kelvane::bench::allocationCount()
{
    return allocations;
}

void* operator new(std::size_t size)
{
    ++allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}
