#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace tovik::test {

// A FUSE file system that this process serves, mounted (through fusermount3) on an empty directory,
// holding nothing but its root directory. After hang() it leaves every request for a file's attributes
// unanswered, as an NFS or sshfs mount whose server went away does, so whoever asks for them waits, until
// answer_again(); a request it left stays unanswered. Its end aborts the connection, which fails every
// request still waiting (a process held in one goes on), and unmounts it.
class HangingMount {
 public:
  explicit HangingMount(std::filesystem::path dir);
  HangingMount(const HangingMount&) = delete;
  HangingMount& operator=(const HangingMount&) = delete;
  ~HangingMount() { end(); }

  // Why it could not be mounted here; std::nullopt once it is.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::filesystem::path& dir() const { return dir_; }
  void hang() { hung_ = true; }
  void answer_again() { hung_ = false; }
  // Aborts the connection and unmounts; once is enough.
  void end();

 private:
  void serve();
  void reply(std::uint64_t unique, int error, const void* body, std::size_t size) const;

  std::filesystem::path dir_;
  std::optional<std::string> unavailable_;
  int fuse_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to end serve()
  std::atomic<bool> hung_{false};
  std::thread thread_;
};

}  // namespace tovik::test
