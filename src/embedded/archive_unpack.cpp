#include "embedded/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Copies one entry's data; a truncated or corrupt stream shows up here as a read error.
int copy_data(struct archive* in, struct archive* out, std::string& error) {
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
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
      error = archive_text(out);
      return ARCHIVE_FATAL;
    }
  }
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

Status unpack_archive(int fd, const std::string& label, const fs::path& dest) {
  auto failure = [&label](const std::string& what) {
    return fail(Error::config("release archive " + label + " " + what));
  };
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
    archive_entry_set_pathname(entry, (dest / name).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return failure("could not be unpacked at " + name.string() + ": " + archive_text(out.get()));
    }
    if (!hardlink && type == AE_IFREG && archive_entry_size(entry) > 0) {
      std::string error;
      if (copy_data(in.get(), out.get(), error) != ARCHIVE_OK) {
        return failure("is corrupt or truncated at " + name.string() + ": " + error);
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return failure("could not be unpacked at " + name.string() + ": " + archive_text(out.get()));
    }
    ++entries;
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return failure("could not be unpacked: " + archive_text(out.get()));
  }
  if (entries == 0) return failure("is empty");
  return {};
}

}  // namespace tovik::embedded::detail
