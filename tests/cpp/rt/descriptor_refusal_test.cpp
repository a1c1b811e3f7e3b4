// A process at its open-files limit: a worker's event loop needs descriptors of its own (an epoll
// instance, the eventfd that wakes it, a timerfd). Building the runtime then must be refused, whole,
// and a runtime built before must never need one more for a timer or a socket, so that no handler or
// operation meets the refusal as an exception.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "rt/rt_test_util.hpp"
#include "rt/runtime.hpp"
#include "support/taken_descriptors.hpp"

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;

const std::string kRefusal =
    "could not start the runtime: Too many open files (the process or the machine may be at its limit of open "
    "files)";

int refused_build_checks() {
  RuntimeSettings settings;
  settings.worker_threads = 4;
  store_settings(settings);
  const std::size_t threads_before = test::threads_of_this_process();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string refusal;
    {
      test::TakenDescriptors taken;
      Started<Runtime*> built = start_runtime();
      if (built) return 10;
      refusal = built.error().message();
    }
    if (refusal != kRefusal) return 11;
    if (runtime_built()) return 12;
    if (test::threads_of_this_process() != threads_before) return 13;
  }
  return start_runtime() ? 0 : 14;
}

TEST(RuntimeWithoutDescriptors, IsRefusedWholeAndBuiltOnceDescriptorsCanBeHad) {
  test::expect_in_fresh_process(refused_build_checks);
}

int event_loop_checks() {
  RuntimeSettings settings;
  settings.worker_threads = 4;
  store_settings(settings);
  Started<Runtime*> built = start_runtime();
  if (!built) return 10;
  Runtime& rt = **built;
  std::vector<std::future<void>> fired;
  {
    test::TakenDescriptors taken;
    // Each worker in turn: a timer and a socket object made on its context by a handler, as the
    // library's operations make them.
    for (std::size_t i = 0; i < rt.worker_count(); ++i) {
      asio::io_context& io = rt.io();
      auto done = std::make_shared<std::promise<void>>();
      fired.push_back(done->get_future());
      asio::post(io, [&io, done] {
        const asio::posix::stream_descriptor socket(io);
        auto timer = std::make_shared<asio::steady_timer>(io, 1ms);
        timer->async_wait([timer, done](asio::error_code) { done->set_value(); });
      });
    }
    for (auto& f : fired) {
      if (f.wait_for(10s) != std::future_status::ready) return 11;
    }
  }
  return 0;
}

TEST(RuntimeWithoutDescriptors, AWorkersTimersAndSocketsNeedNoNewDescriptor) {
  test::expect_in_fresh_process(event_loop_checks);
}

}  // namespace
}  // namespace tovik::rt
