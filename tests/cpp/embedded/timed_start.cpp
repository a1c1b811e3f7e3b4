#include "timed_start.hpp"

#include <future>

#include "support/test_support.hpp"

namespace tovik::test {

namespace {

// How long a test waits for a start before it ends what holds the start, so that it fails rather than hangs.
constexpr auto kPatience = std::chrono::seconds(30);

}  // namespace

TimedStart start_waiting_at_most(const std::filesystem::path& dir, const embedded::InstallerOptions& installer,
                                 const std::function<void()>& let_go) {
  const auto begun = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] {
    auto started = run(embedded::start_embedded(dir, installer));
    return TimedStart{std::move(started), std::chrono::steady_clock::now() - begun};
  });
  if (running.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the start had not ended after " << kPatience.count() << " seconds";
    let_go();
  }
  return running.get();
}

long long seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace tovik::test
