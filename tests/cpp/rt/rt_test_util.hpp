#pragma once

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace tovik::test {

// Long enough never to fire in a passing run, short enough that a hang fails the test instead of the
// whole suite.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Waits for a future without hanging the suite; a timeout is a test failure.
template <class T>
T wait_for(std::future<T>& f) {
  if (f.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "timed out waiting for an operation";
    std::abort();
  }
  return f.get();
}

}  // namespace tovik::test
