#pragma once

#include <sys/resource.h>

#include <vector>

namespace tovik::test {

// Takes every free descriptor of this process while in scope, as a service at its `ulimit -n` has
// none: the next socket(), eventfd() or epoll_create() fails with EMFILE. The soft limit is lowered to a
// little above the highest descriptor open now, so that few are needed to fill it; release() closes
// them and puts the limit back. Hold one only where nothing else of the test needs a new descriptor.
class TakenDescriptors {
 public:
  TakenDescriptors();
  ~TakenDescriptors() { release(); }
  TakenDescriptors(const TakenDescriptors&) = delete;
  TakenDescriptors& operator=(const TakenDescriptors&) = delete;

  // How many were free and are held now.
  std::size_t held() const noexcept { return held_.size(); }
  void release() noexcept;

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> held_;
};

}  // namespace tovik::test
