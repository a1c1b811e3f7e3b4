/*
 * Streams a URL through libcurl into a temporary file that has lost its name before the transfer
 * starts, so the open descriptor alone keeps it alive. libcurl passes each piece of the body to
 * write_to_fd, which finds the descriptor in a Sink and leaves the errno of a failed write there
 * for the error message.
 */
#include "embedded/archive_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

namespace tovik::embedded::detail {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

struct Sink {
  int fd;
  int write_errno = 0;
};

size_t write_to_fd(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t total = size * count;
  size_t done = 0;
  // A write may accept only part of the block, so the loop goes on from where it stopped.
  // Returning less than the full size would make curl abort.
  while (done < total) {
    const ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    done += static_cast<size_t>(n);
  }
  return total;
}

}  // namespace

Result<UniqueFd> download_https(const std::string& url, const std::string& ca_file,
                                const std::filesystem::path& scratch_dir) {
  auto failure = [&url](const std::string& reason) {
    return fail(Error::config("could not download " + url + ": " + reason));
  };
  static std::once_flag curl_init;
  // Global initialisation is done once per process, even when several threads download at the same
  // time.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // mkostemp replaces the X characters in place, so this must be a writable string; it then holds
  // the real name for unlink.
  std::string pattern = (scratch_dir / ".download-XXXXXX").string();
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) return failure("could not create a temporary file in " + scratch_dir.string() + ": " +
                            std::error_code(errno, std::generic_category()).message());
  ::unlink(pattern.c_str());

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure("could not initialise the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{file.get()};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Without this, the body of a 404 page would be saved and reported as a successful download.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer fails instead of hanging start-up forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  // Works with the limit above: under 1024 bytes per second for 60 seconds ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_to_fd);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Checked first because curl would report only a general write error, while the saved errno
    // names the cause, such as a full disk.
    if (sink.write_errno != 0) {
      return failure("could not write the download: " +
                     std::error_code(sink.write_errno, std::generic_category()).message());
    }
    return failure(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  // Writing left the offset at the end, where a reader would find nothing.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return failure(std::error_code(errno, std::generic_category()).message());
  }
  return file;
}

}  // namespace tovik::embedded::detail
