#include "embedded/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};

// copy_data's result for an entry that would pass the size budget; not one of libarchive's codes.
constexpr int kOverBudget = ARCHIVE_FATAL - 100;

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Copies one entry's data, taking at most `budget` bytes from its start (holes included, so a sparse
// entry counts at its full length); a truncated or corrupt stream shows up here as a read error.
// `reached` is how far into the entry the data went. A block that would pass the budget is not written.
int copy_data(struct archive* in, struct archive* out, std::uint64_t budget, std::uint64_t& reached,
              std::string& error) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return ARCHIVE_OK;
    if (r < ARCHIVE_WARN) {
      error = archive_text(in);
      return r;
    }
    if (offset < 0) {
      error = "a block at a negative offset";
      return ARCHIVE_FATAL;
    }
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (end > budget) return kOverBudget;
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
      error = archive_text(out);
      return ARCHIVE_FATAL;
    }
    if (end > reached) reached = end;
  }
}

// Directories that the archive only implies are made by libarchive with the umask's mode, and `dest` by
// the caller: every directory ends at most rwxr-xr-x and always its owner's to enter and fill, every
// file at most rwxr-xr-x, whatever the umask. Links are left alone (their mode means nothing).
Status limit_modes(const fs::path& dest) {
  auto limit = [](const fs::path& path) -> std::error_code {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
    mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      mode = (mode & 0755) | 0700;
    } else if (S_ISREG(st.st_mode)) {
      mode &= 0755;
    } else {
      return {};
    }
    if (mode == (st.st_mode & 07777)) return {};
    return ::chmod(path.c_str(), mode) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
  };
  std::error_code ec = limit(dest);
  if (ec) return fail(Error::config("could not limit the permissions of " + dest.string() + ": " + ec.message()));
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ec = limit(it->path());
    if (ec) return fail(Error::config("could not limit the permissions of " + it->path().string() + ": " + ec.message()));
  }
  if (ec) return fail(Error::config("could not limit the permissions in " + dest.string() + ": " + ec.message()));
  return {};
}

}  // namespace

bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return false;
  }
  int depth = 0;
  for (const auto& part : relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

Status unpack_archive(int fd, const std::string& label, const fs::path& dest, std::uint64_t max_bytes) {
  auto failure = [&label](const std::string& what) {
    return fail(Error::config("release archive " + label + " " + what));
  };
  auto too_big = [&failure, max_bytes] {
    return failure("unpacks to more than " + std::to_string(max_bytes) +
                   " bytes (the limit for a PostgreSQL release); refused");
  };
  std::uint64_t written = 0;
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return failure("could not be read: out of memory");
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return failure("could not be read: " + archive_text(in.get()));
  }
  std::size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failure("is corrupt or truncated: " + archive_text(in.get()));
    const fs::path name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (!stays_inside(name)) return failure("holds an unsafe path: " + name.string());
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      if (!stays_inside(hardlink)) return failure("holds an unsafe link: " + name.string());
      archive_entry_set_hardlink(entry, (dest / hardlink).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !stays_inside(name.parent_path() / target)) {
        return failure("holds an unsafe link: " + name.string());
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return failure("holds a special file: " + name.string());
    }
    const bool has_data = !hardlink && type == AE_IFREG;
    const la_int64_t size = has_data && archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const std::uint64_t declared = static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0));
    if (declared > max_bytes - written) return too_big();
    archive_entry_set_pathname(entry, (dest / name).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return failure("could not be unpacked at " + name.string() + ": " + archive_text(out.get()));
    }
    // The declared size is taken as a floor: the disk writer extends the file to it when the entry ends.
    std::uint64_t reached = declared;
    if (has_data && archive_entry_size(entry) > 0) {
      std::string error;
      const int copied = copy_data(in.get(), out.get(), max_bytes - written, reached, error);
      if (copied == kOverBudget) return too_big();
      if (copied != ARCHIVE_OK) return failure("is corrupt or truncated at " + name.string() + ": " + error);
    }
    written += reached;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return failure("could not be unpacked at " + name.string() + ": " + archive_text(out.get()));
    }
    ++entries;
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return failure("could not be unpacked: " + archive_text(out.get()));
  }
  if (entries == 0) return failure("is empty");
  return limit_modes(dest);
}

}  // namespace tovik::embedded::detail
