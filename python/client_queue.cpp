// The job-queue methods. A delivery is settled by its Job record, which never reaches Python: the
// client keeps it in its ReceiptMap under the receipt it hands out, and ack, nack and heartbeat find it
// there. Every rule on names, sizes and leases is the provider's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "queue/provider.hpp"
#include "receipt_map.hpp"
#include "result_rows.hpp"
#include "util/seconds.hpp"
#include "values.hpp"

namespace tovik::py {

namespace {

using Receipts = std::shared_ptr<ReceiptMap>;
using Deliveries = std::shared_ptr<std::atomic<std::uint64_t>>;

// How long an unsettled lease's record is kept after its deadline.
constexpr auto kReceiptRetention = std::chrono::seconds(86'400);

// Nack and heartbeat fail with this when the map holds no record for the receipt; ack treats the
// same situation as success. One message covers a receipt never handed out, one already settled
// and one whose record was swept out by a later dequeue.
Error unknown_receipt() { return Error::precondition("unknown receipt: the lease was lost"); }

// Whether a failed settlement leaves the lease as it was, so the caller may present the receipt again:
// the provider was unreachable or refused an argument. A lost lease or a vanished job is final.
bool lease_untouched(const Error& e) {
  // Any kind not listed counts as final: the record stays out of the map, so a second ack of that
  // receipt succeeds without reaching the provider and a second nack reports an unknown receipt.
  return e.kind() == ErrorKind::Unavailable || e.kind() == ErrorKind::Backend || e.kind() == ErrorKind::Invalid;
}

// Takes the receipt's record out of the map, so that of overlapping settlements exactly one reaches the
// provider.
std::optional<records::Job> take(ReceiptMap& receipts, const std::string& receipt) {
  // The lock covers only the map operation and is released on return, so callers await the
  // provider without holding the mutex.
  std::lock_guard lock(receipts.mutex());
  // Finding and removing are one step under the lock. With separate steps, two settlements could
  // both see the record and both reach the provider.
  auto node = receipts.jobs().extract(receipt);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Puts a record back after a settlement that changed nothing, unless the receipt was stored again
// meanwhile.
void put_back(ReceiptMap& receipts, std::string receipt, records::Job job) {
  std::lock_guard lock(receipts.mutex());
  // try_emplace leaves an existing entry alone, where insert_or_assign would replace a newer
  // record with this older one.
  receipts.jobs().try_emplace(std::move(receipt), std::move(job));
}

// Parameters are taken by value because the coroutine runs on after the method that created it has
// returned; references to that method's arguments would dangle.
asio::awaitable<Result<std::string>> queue_enqueue_body(std::shared_ptr<Tovik> rt, std::string queue, std::string payload,
                                                        std::optional<std::uint32_t> max_attempts,
                                                        std::optional<std::string> dedup_id,
                                                        std::optional<double> delay_seconds) {
  EnqueueOptions options;
  // Only an absent value becomes 5; an explicit 0 is passed on for the provider to judge.
  options.max_attempts = max_attempts.value_or(5);
  options.dedup_id = std::move(dedup_id);
  if (delay_seconds) {
    // A delay that cannot be converted ends the coroutine here, before anything is enqueued.
    // Without a delay, options.delay keeps its default.
    TOVIK_CO_ASSIGN_OR_RETURN(options.delay, duration_from_secs(*delay_seconds, "delay_seconds"));
  }
  TOVIK_CO_ASSIGN_OR_RETURN(JobId id, co_await rt->queue()->enqueue(std::move(queue), Bytes(std::move(payload)),
                                                                     std::move(options)));
  co_return id.to_string();
}

asio::awaitable<Result<std::optional<JobRow>>> queue_dequeue_body(std::shared_ptr<Tovik> rt, Receipts receipts,
                                                                  Deliveries deliveries, std::string queue,
                                                                  double visibility_seconds, double wait_seconds) {
  // Both durations are converted before the provider is asked, so a bad wait_seconds cannot leave
  // a job leased with no receipt to settle it.
  TOVIK_CO_ASSIGN_OR_RETURN(Duration visibility, duration_from_secs(visibility_seconds, "visibility_seconds"));
  TOVIK_CO_ASSIGN_OR_RETURN(Duration wait, duration_from_secs(wait_seconds, "wait_seconds"));
  // The fields are positional and both values are Durations: wait comes first, the reverse of the
  // parameter order, and swapping them would still compile.
  const DequeueOptions options{wait, visibility};
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<Job> job, co_await rt->queue()->dequeue(std::move(queue), options));
  // An empty poll leaves here, before a delivery number is used or the map is swept.
  if (!job) co_return std::optional<JobRow>();
  // The number makes each delivery's receipt distinct, even for the same job. If the counter reads
  // 7, this delivery gets "<id>:7" and a redelivery might get "<id>:9", so the old receipt cannot
  // settle the new lease.
  const std::uint64_t n = deliveries->fetch_add(1, std::memory_order_seq_cst);
  std::string receipt = job->id.to_string() + ":" + std::to_string(n);
  // The row must be built before the job is moved into the map below.
  JobRow row = to_row(*job, receipt);
  {
    std::lock_guard lock(receipts->mutex());
    // Expired records are swept here, on a successful dequeue, rather than by a timer. At noon on
    // the 2nd the cutoff is noon on the 1st: a lease that ended at or before then is dropped,
    // while one that ended an hour ago stays, so its late ack still reaches the provider.
    const WallTime cutoff = std::chrono::system_clock::now() - kReceiptRetention;
    std::erase_if(receipts->jobs(), [cutoff](const auto& entry) { return entry.second.leased_until <= cutoff; });
    receipts->jobs().insert_or_assign(std::move(receipt), std::move(*job));
  }
  co_return std::optional<JobRow>(std::move(row));
}

asio::awaitable<Result<Unit>> queue_ack_body(std::shared_ptr<Tovik> rt, Receipts receipts, std::string receipt) {
  std::optional<records::Job> job = take(*receipts, receipt);
  // No record means nothing is left to settle, which makes a repeated ack succeed without a
  // provider call.
  if (!job) co_return Unit{};
  // While this is awaited the record lives only in this coroutine, so an overlapping nack or
  // heartbeat with the same receipt fails as unknown.
  auto acked = co_await rt->queue()->ack(*job);
  if (!acked) {
    // A failed ack settled nothing: keep the receipt usable, so that retrying it acknowledges the job
    // instead of answering () while the job is delivered again.
    if (lease_untouched(acked.error())) put_back(*receipts, std::move(receipt), std::move(*job));
    co_return fail(std::move(acked).error());
  }
  co_return Unit{};
}

asio::awaitable<Result<Unit>> queue_nack_body(std::shared_ptr<Tovik> rt, Receipts receipts, std::string receipt,
                                             std::optional<double> retry_seconds) {
  // A bad delay is refused before the map is touched, so it cannot cost the caller its lease.
  std::optional<Duration> retry_in;
  if (retry_seconds) {
    TOVIK_CO_ASSIGN_OR_RETURN(retry_in, duration_from_secs(*retry_seconds, "retry_seconds"));
  }
  std::optional<records::Job> job = take(*receipts, receipt);
  // Unlike ack, an absent record is an error here, since the caller asked for a redelivery that
  // this call cannot bring about.
  if (!job) co_return fail(unknown_receipt());
  // An absent retry_seconds reaches the provider as an empty optional, which stays distinct from
  // an explicit delay of 0.
  auto nacked = co_await rt->queue()->nack(*job, retry_in);
  if (!nacked) {
    // The error is inspected before the next statement moves it out, so this order matters.
    if (lease_untouched(nacked.error())) put_back(*receipts, std::move(receipt), std::move(*job));
    co_return fail(std::move(nacked).error());
  }
  co_return Unit{};
}

asio::awaitable<Result<Unit>> queue_heartbeat_body(std::shared_ptr<Tovik> rt, Receipts receipts, std::string receipt) {
  // Heartbeat works on a copy and leaves the record in the map. If it took the record as the
  // settlements do, an ack arriving during the await would find nothing and report success without
  // acknowledging the job.
  std::optional<records::Job> copy;
  {
    // The inner scope ends the lock before the await; a std::mutex held across a suspension could
    // stall every other user of the map.
    std::lock_guard lock(receipts->mutex());
    auto it = receipts->jobs().find(receipt);
    if (it != receipts->jobs().end()) copy = it->second;
  }
  if (!copy) co_return fail(unknown_receipt());
  auto beat = co_await rt->queue()->heartbeat(*copy);
  // A failed heartbeat leaves the stored record as it was, so the receipt can still be presented
  // to heartbeat, ack or nack.
  if (!beat) co_return fail(std::move(beat).error());
  {
    std::lock_guard lock(receipts->mutex());
    // The receipt is looked up afresh because the map may have changed during the await, which
    // leaves the earlier iterator unusable. Comparing id and lease token confirms that the entry
    // still describes the lease just extended.
    auto it = receipts->jobs().find(receipt);
    // A receipt settled meanwhile stays settled.
    if (it != receipts->jobs().end() && it->second.id == copy->id && it->second.lease_token == copy->lease_token) {
      it->second.leased_until = std::chrono::system_clock::now();
    }
  }
  co_return Unit{};
}

asio::awaitable<Result<QueueDepthRow>> queue_depth_body(std::shared_ptr<Tovik> rt, std::string queue) {
  TOVIK_CO_ASSIGN_OR_RETURN(QueueDepth depth, co_await rt->queue()->depth(std::move(queue)));
  co_return to_row(depth);
}

// A queue method's body, run on the client's queue context (see ReceiptMap::home).
template <class T>
PyObject* spawn_at_home(const ClientRecord& client, asio::awaitable<Result<T>> body) {
  // The body is lazy: calling the coroutine function only creates it, and none of its code runs
  // until it is spawned on this context.
  return spawn_outcome(detail::to_outcome(std::move(body)), &client.receipts->home());
}

constexpr Declaration queue_depth_decl{"queue_depth",
                                       {"queue"},
                                       "The approximate depth of a queue, as a `QueueDepth` (`visible`, `in_flight`,\n"
                                       "`delayed`). Pass a dead-letter queue's name (`\"<queue>.dlq\"`) to gauge its\n"
                                       "backlog without leasing its jobs. For a DLQ every job is `visible`, so\n"
                                       "`visible` is its size."};
PyObject* queue_depth_op(const ClientRecord& client, std::string queue) {
  return spawn_at_home(client, queue_depth_body(client.runtime, std::move(queue)));
}

// The three parameters that default to None arrive in the op as empty optionals; the fallback for
// max_attempts is applied in the body, not here.
constexpr Declaration queue_enqueue_decl{
    "queue_enqueue", {"queue", "payload", {"max_attempts", kNone}, {"dedup_id", kNone}, {"delay_seconds", kNone}}};
PyObject* queue_enqueue_op(const ClientRecord& client, std::string queue, std::string payload,
                           std::optional<std::uint32_t> max_attempts, std::optional<std::string> dedup_id,
                           std::optional<double> delay_seconds) {
  return spawn_at_home(client, queue_enqueue_body(client.runtime, std::move(queue), std::move(payload), max_attempts,
                                            std::move(dedup_id), delay_seconds));
}

constexpr Declaration queue_dequeue_decl{
    "queue_dequeue",
    {"queue", "visibility_seconds", "wait_seconds"},
    "Lease one job, long-polling up to `wait_seconds`. Returns a `Job` (settle it\n"
    "with `queue_ack`/`queue_nack`/`queue_heartbeat` by `job.receipt`) or `None`."};
PyObject* queue_dequeue_op(const ClientRecord& client, std::string queue, double visibility_seconds,
                           double wait_seconds) {
  // The map and the counter are passed as shared pointers, so the coroutine keeps both alive
  // however long the poll waits.
  return spawn_at_home(client, queue_dequeue_body(client.runtime, client.receipts, client.deliveries, std::move(queue),
                                            visibility_seconds, wait_seconds));
}

constexpr Declaration queue_ack_decl{"queue_ack",
                                     {"receipt"},
                                     "Ack a leased job by its `receipt` (idempotent: a no-op if already settled)."};
PyObject* queue_ack_op(const ClientRecord& client, std::string receipt) {
  return spawn_at_home(client, queue_ack_body(client.runtime, client.receipts, std::move(receipt)));
}

constexpr Declaration queue_nack_decl{"queue_nack",
                                      {"receipt", {"retry_seconds", kNone}},
                                      "Nack a leased job by its `receipt`. Raises `Precondition` if the receipt is\n"
                                      "unknown (the lease was lost; stop working on this job)."};
PyObject* queue_nack_op(const ClientRecord& client, std::string receipt, std::optional<double> retry_seconds) {
  return spawn_at_home(client, queue_nack_body(client.runtime, client.receipts, std::move(receipt), retry_seconds));
}

constexpr Declaration queue_heartbeat_decl{
    "queue_heartbeat",
    {"receipt"},
    "Extend the lease on a job leased by this client by one visibility timeout, so a\n"
    "handler that may outlive its visibility window is not redelivered mid-flight.\n"
    "Raises `Precondition` if the receipt is unknown (the lease was lost)."};
PyObject* queue_heartbeat_op(const ClientRecord& client, std::string receipt) {
  return spawn_at_home(client, queue_heartbeat_body(client.runtime, client.receipts, std::move(receipt)));
}

}  // namespace

namespace methods {
// The extern declarations in client_methods.hpp give these const objects external linkage, which
// the method table needs to refer to them. constinit rejects any initializer that would need to
// run at startup, so no other file can see them half-built.
constinit const ClientMethod queue_depth = client_method<queue_depth_decl, queue_depth_op>();
constinit const ClientMethod queue_enqueue = client_method<queue_enqueue_decl, queue_enqueue_op>();
constinit const ClientMethod queue_dequeue = client_method<queue_dequeue_decl, queue_dequeue_op>();
constinit const ClientMethod queue_ack = client_method<queue_ack_decl, queue_ack_op>();
constinit const ClientMethod queue_nack = client_method<queue_nack_decl, queue_nack_op>();
constinit const ClientMethod queue_heartbeat = client_method<queue_heartbeat_decl, queue_heartbeat_op>();
}  // namespace methods

}  // namespace tovik::py
