/*
 * Turns a host name into socket addresses without letting a slow resolver hold the caller past its
 * bound. A numeric host is parsed on the calling thread; any other goes to a detached thread that
 * reports through a shared Lookup. Both paths copy the resolver's list into SocketAddress values,
 * which numeric_host can turn back into text.
 */
#include "embedded/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "rt/start_failure.hpp"

namespace tovik::embedded::detail {
namespace {

struct AddrinfoFree {
  void operator()(addrinfo* a) const noexcept { ::freeaddrinfo(a); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

std::vector<SocketAddress> addresses_of(const addrinfo* found) {
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An address longer than sockaddr_storage would overrun the copy below, so it is left out of
    // the result.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress one;
    std::memcpy(&one.address, a->ai_addr, a->ai_addrlen);
    one.length = a->ai_addrlen;
    out.push_back(one);
  }
  return out;
}

// One getaddrinfo call, shared by the thread that makes it and the one that waits for it: whichever
// lets go last frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;    // guarded by mu
  int rc = 0;           // guarded by mu
  AddrinfoPtr found;    // guarded by mu
};

}  // namespace

Result<std::vector<SocketAddress>> look_up_within(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type asked for, getaddrinfo does not repeat an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) == 0) {
    const AddrinfoPtr owned(numeric);
    return addresses_of(owned.get());
  }

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV;
  // The captures are copies, made after the flags change: the thread may outlive this call, so it
  // must not refer to its locals.
  rt::Started<std::thread> looking = rt::start_thread([lookup, host, service, hints] {
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const std::lock_guard lock(lookup->mu);
    lookup->found.reset(found);
    lookup->rc = rc;
    lookup->done = true;
    lookup->done_cv.notify_all();
  });
  if (!looking) return fail(Error::config("could not look up the address " + host + ": " + looking.error().message()));
  looking->detach();
  std::unique_lock lock(lookup->mu);
  // The predicate is tested before waiting too, so a lookup that has already finished is not
  // missed, and a spurious wake does not pass for an answer.
  if (!lookup->done_cv.wait_for(lock, bound, [&] { return lookup->done; })) {
    // The cast drops the fraction: a bound of 1500 ms is reported as 1 seconds.
    return fail(Error::config("the lookup of the address " + host + " did not end within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                              " seconds"));
  }
  if (lookup->rc != 0) {
    return fail(Error::config("could not look up the address " + host + ": " + ::gai_strerror(lookup->rc)));
  }
  return addresses_of(lookup->found.get());
}

std::string numeric_host(const SocketAddress& addr) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr.address), addr.length, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

}  // namespace tovik::embedded::detail
