// The test companion's own operator new: every C++ allocation of this module copy (its runtime's
// included) goes through it, and a thread can make its own fail, to show what a path does when memory
// cannot be had there. The version script keeps these local, so toviklib itself is never affected.
#include <cstdlib>
#include <new>

#include "failing_new.hpp"

namespace tovik::py::testing {
namespace {
thread_local bool t_failing = false;
}  // namespace

void fail_allocations_here(bool on) noexcept { t_failing = on; }

}  // namespace tovik::py::testing

namespace {
void* allocate(std::size_t size) noexcept {
  if (tovik::py::testing::t_failing) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
