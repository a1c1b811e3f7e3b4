#pragma once

namespace tovik::py::testing {

// While on, every C++ allocation of this module copy made on the calling thread fails (std::bad_alloc,
// or null from the nothrow forms). Other threads allocate as usual.
void fail_allocations_here(bool on) noexcept;

}  // namespace tovik::py::testing
