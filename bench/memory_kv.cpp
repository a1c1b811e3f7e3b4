// MemoryKv get and set through the awaitable interface on the shared runtime: operations per second
// with 1 and with 8 concurrent callers, as coroutines spawned on the runtime and as OS threads that
// wait for each operation with block_on (one spawn and one cross-thread hand-off per operation, the
// shape of a call arriving from outside the runtime).
//
//   bench_memory_kv [seconds per figure, default 1.0]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kv/memory.hpp"
#include "rt/block_on.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "figures.hpp"

namespace {

using tovik::Bytes;
using tovik::KvProvider;
using tovik::SetOptions;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeys = 1024;  // a power of two: the index is masked
constexpr int kBatch = 256;          // operations between two looks at the stop flag

enum class Op { Get, Set };

struct Fixture {
  // Members are initialised in declaration order before the constructor body runs, so the store
  // and the value are ready when the loop below fills the keys. Afterwards keys and value are only
  // read, which lets all callers share one Fixture without a lock.
  std::shared_ptr<KvProvider> kv = std::make_shared<tovik::MemoryKv>("bench");
  std::vector<std::string> keys;
  Bytes value = Bytes(std::string(64, 'v'));

  Fixture() {
    for (std::size_t i = 0; i < kKeys; ++i) {
      keys.push_back("user:" + std::to_string(i));
      // Every key must be stored, because one_op counts a get that finds nothing as a failure.
      if (!tovik::rt::block_on(kv->set(keys.back(), value, SetOptions{}))) std::abort();
    }
  }
};

// One awaited operation; false when the store refused it (which would void the figure).
asio::awaitable<bool> one_op(Fixture& f, Op op, std::size_t i) {
  // The mask equals i % kKeys because kKeys is a power of two, so a caller's index may grow
  // without bound: 1030 & 1023 is 6, which picks "user:6".
  const std::string& key = f.keys[i & (kKeys - 1)];
  if (op == Op::Get) {
    auto r = co_await f.kv->get(key);
    // The outer has_value says that the call did not fail, the inner one that the key was found.
    // Dereferencing r is valid only after the first test.
    co_return r.has_value() && r->has_value();
  }
  auto r = co_await f.kv->set(key, f.value, SetOptions{});
  co_return r.has_value() && *r;
}

// The coroutine keeps references to the fixture and the stop flag across its suspensions, so both
// must outlive it. coroutine_callers ensures this by waiting for every result before it returns.
asio::awaitable<std::uint64_t> caller_loop(Fixture& f, Op op, std::size_t seed, const std::atomic<bool>& stop) {
  std::uint64_t done = 0;
  // The prime step spreads the callers over the keys, so they do not walk the same ones in
  // lockstep: caller 0 starts at key 0, caller 1 at 7919 & 1023 = 751, caller 2 at 15838 & 1023 =
  // 478.
  std::size_t i = seed * 7919;
  // Relaxed order is enough, since the flag publishes no other data; the count travels through the
  // promise.
  while (!stop.load(std::memory_order_relaxed)) {
    for (int n = 0; n < kBatch; ++n) {
      if (!co_await one_op(f, op, i++)) std::abort();
    }
    done += kBatch;
  }
  co_return done;
}

double coroutine_callers(Fixture& f, Op op, int callers, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::future<std::uint64_t>> results;
  const auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    // The completion handler holds a copy of the shared pointer, which keeps the promise alive
    // until the coroutine ends, after this loop iteration is over.
    auto promise = std::make_shared<std::promise<std::uint64_t>>();
    results.push_back(promise->get_future());
    tovik::rt::spawn(caller_loop(f, op, static_cast<std::size_t>(c), stop),
                     [promise](std::exception_ptr, std::uint64_t n) { promise->set_value(n); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  std::uint64_t total = 0;
  for (auto& r : results) total += r.get();
  // The clock is read after the last caller has finished. A batch of up to 256 operations that was
  // under way when stop was set therefore adds to both the total and the time.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / elapsed;
}

double block_on_threads(Fixture& f, Op op, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // The index is captured by value because the loop changes it while threads start. The other
    // captures refer to this frame and stay valid until the joins below.
    pool.emplace_back([&, t] {
      std::uint64_t done = 0;
      std::size_t i = static_cast<std::size_t>(t) * 7919;
      while (!stop.load(std::memory_order_relaxed)) {
        // The flag is looked at every 256 / 16 = 16 operations, since each one here costs a full
        // block_on and a long batch would stretch the run past the requested time.
        for (int n = 0; n < kBatch / 16; ++n) {
          if (!tovik::rt::block_on(one_op(f, op, i++))) std::abort();
        }
        done += kBatch / 16;
      }
      // Each thread adds its own count once, at its end, so the shared atomic causes no contention
      // inside the measured loop. The joins guarantee that all additions are in before total is
      // read.
      total += done;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  auto& rt = tovik::rt::runtime();
  std::printf("cores: %u (hardware threads), runtime workers: %zu, %.1f s per figure\n",
              std::thread::hardware_concurrency(), rt.worker_count(), seconds);
  // One fixture serves all eight figures. A set writes the same value under an existing key, so
  // the contents stay alike from one figure to the next.
  Fixture f;
  std::printf("%-4s %-30s %14s\n", "op", "callers", "ops/s");
  for (Op op : {Op::Get, Op::Set}) {
    const char* name = op == Op::Get ? "get" : "set";
    for (int callers : {1, 8}) {
      const double rate = coroutine_callers(f, op, callers, seconds);
      std::printf("%-4s %d %-28s %14.0f\n", name, callers, callers == 1 ? "coroutine" : "coroutines", rate);
      tovik::bench::Figure("memory_kv",
                           std::string(name) + ", " + std::to_string(callers) +
                               (callers == 1 ? " coroutine" : " coroutines"),
                           rate, "ops/s")
          .emit();
    }
    for (int threads : {1, 8}) {
      const double rate = block_on_threads(f, op, threads, seconds);
      std::printf("%-4s %d %-28s %14.0f\n", name, threads,
                  threads == 1 ? "OS thread, block_on per op" : "OS threads, block_on per op", rate);
      tovik::bench::Figure("memory_kv",
                           std::string(name) + ", " + std::to_string(threads) +
                               (threads == 1 ? " OS thread" : " OS threads") + ", block_on per op",
                           rate, "ops/s")
          .emit();
    }
  }
  return 0;
}
