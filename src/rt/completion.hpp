#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace tovik::rt {

// How a completion reaches the waiting handler's executor. Either way the handler never runs inline
// in deliver(), so whoever delivers may hold a lock the handler's code also takes.
//   Defer: queued behind the current handler, preferably on the same thread (a hand-over between
//          coroutines of one runtime, where the deliverer is itself about to return).
//   Post:  queued as a fresh handler (the deliverer goes on with other work, such as reading the
//          next result from a connection, and the handler should not wait for it).
enum class Resume { Defer, Post };

// The type-erased end of an asynchronous wait: the handler asio gave an initiation, kept until the
// value of type T arrives from whichever thread produces it. deliver() is called at most once.
template <class T>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void deliver(T value) = 0;
  // Runs the handler before returning when the calling thread may run it now (a thread of its
  // executor, its strand idle or already entered), else queues it as deliver() does. Only for a
  // deliverer that holds no lock and whose own state is settled: the handler may call back into it.
  virtual void deliver_here(T value) = 0;
};

// The completion of one handler type, for an owner that keeps it in place rather than behind a pointer.
template <class T, Resume How, class Handler>
class CompletionFor final : public Completion<T> {
 public:
  CompletionFor(Handler handler, asio::any_io_executor fallback)
      : handler_(std::move(handler)), fallback_(std::move(fallback)) {}

  void deliver(T value) override {
    auto ex = asio::get_associated_executor(handler_, fallback_);
    auto run = [h = std::move(handler_), v = std::move(value)]() mutable { std::move(h)(std::move(v)); };
    if constexpr (How == Resume::Defer) {
      asio::defer(ex, std::move(run));
    } else {
      asio::post(ex, std::move(run));
    }
  }

  void deliver_here(T value) override {
    auto ex = asio::get_associated_executor(handler_, fallback_);
    if constexpr (std::is_same_v<decltype(ex), asio::any_io_executor>) {
      // What dispatch would do on a thread of a plain io_context, without wrapping the handler in a
      // type-erased function first.
      const auto* io = ex.template target<asio::io_context::executor_type>();
      if (io != nullptr && io->running_in_this_thread()) {
        std::move(handler_)(std::move(value));
        return;
      }
    }
    asio::dispatch(ex, [h = std::move(handler_), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  Handler handler_;
  // Where the handler resumes when it names no executor of its own: the waiter's.
  asio::any_io_executor fallback_;
};

template <class T, Resume How, class Handler>
std::unique_ptr<Completion<T>> make_completion(Handler handler, asio::any_io_executor fallback) {
  return std::make_unique<CompletionFor<T, How, Handler>>(std::move(handler), std::move(fallback));
}

}  // namespace tovik::rt
