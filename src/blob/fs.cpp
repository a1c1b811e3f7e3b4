/*
 * Stores each object as a file under a root directory plus an index row in PostgreSQL, tied
 * together by the row's data_ref. Each public data operation passes a matching _op coroutine to
 * instrument_op, and that coroutine talks to the database itself but sends every file step through
 * blocking_io. A put writes the file before the row, and a delete removes the row before the file,
 * so stopping halfway leaves an unnamed file rather than a row without a body. The sweep collects
 * such files by comparing the directories with the refs in the table. FsBlob::open must accept the
 * root first, as the constructor is private.
 */
#include "blob/fs.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "blob/info_row.hpp"
#include "blob/presign.hpp"
#include "blob/rules.hpp"
#include "keys.hpp"
#include "obs.hpp"
#include "rt/refusal_error.hpp"
#include "rt/run_blocking.hpp"
#include "util/trusted_path.hpp"

namespace tovik {
namespace {

using blob::FileKind;
using blob::IoFailure;
using blob::IoResult;
using blob::IoStatus;

constexpr std::string_view kTarget = "toviklib::blob::fs";

// FOR UPDATE makes a second put or a delete of the same key wait until the first transaction ends.
// A key without a row locks nothing, so two first puts may both reach the upsert, where ON
// CONFLICT settles them.
constexpr const char* kLockRowSql = "SELECT data_ref FROM tovik_fs_blobs WHERE key = $1 FOR UPDATE";
// now() is PostgreSQL's transaction start time, so last_modified can be slightly earlier than the
// commit.
constexpr const char* kUpsertSql =
    "INSERT INTO tovik_fs_blobs (key, data_ref, content_type, etag, metadata, size, last_modified) VALUES ($1, $2, "
    "$3, $4, $5, $6, now()) ON CONFLICT (key) DO UPDATE SET data_ref = EXCLUDED.data_ref, content_type = "
    "EXCLUDED.content_type, etag = EXCLUDED.etag, metadata = EXCLUDED.metadata, size = EXCLUDED.size, "
    "last_modified = EXCLUDED.last_modified";
// The size too, so that a short or grown file is never served as the object.
constexpr const char* kGetSql = "SELECT data_ref, size FROM tovik_fs_blobs WHERE key = $1";
// The five columns after data_ref must keep the order they have in kListSql: blob::info_from_row
// reads both results, starting at column 1 here and at column 2 there.
constexpr const char* kHeadSql =
    "SELECT data_ref, content_type, etag, size, metadata, last_modified\n"
    "                   FROM tovik_fs_blobs WHERE key = $1";
// Pages continue by key rather than by offset, so rows added or removed before the cursor do not
// shift the next page. A NULL $2 starts at the first key, and the cast gives that parameter a type
// for the IS NULL test. The SQL receives a single backslash as its escape character.
constexpr const char* kListSql =
    "SELECT key, data_ref, content_type, etag, size, metadata, last_modified\n"
    "                   FROM tovik_fs_blobs\n"
    "                   WHERE key LIKE $1 ESCAPE '\\' AND ($2::text IS NULL OR key > $2)\n"
    "                   ORDER BY key LIMIT $3";
// RETURNING hands back the ref from the very statement that removes the row, so no other put can
// slip in between a read and the delete. No returned row means the key was absent.
constexpr const char* kDeleteSql = "DELETE FROM tovik_fs_blobs WHERE key = $1 RETURNING data_ref";
// There is no namespace filter because namespaces share the root: with one, the sweep would take
// the files of other namespaces for orphans.
constexpr const char* kReferencedSql = "SELECT data_ref FROM tovik_fs_blobs";

// Records a hash of the key instead of the key itself, and computes it only in builds where spans
// are enabled.
Span key_span(std::string_view name, std::string_view key) {
  Span span = Span::info(name, kTarget);
  if constexpr (Span::enabled()) span.field("blob.key_hash", key_hash(key));
  return span;
}

Error fs_error(const IoFailure& f) { return Error::backend("blob filesystem error", f.describe(), false); }

Error fs_error(std::string source) { return Error::backend("blob filesystem error", std::move(source), false); }

Error foreign_ref_error(std::string_view data_ref) {
  return fs_error("the stored data_ref is not the store's own: \"" + std::string(data_ref) + "\"");
}

// A task of the pool for blocking work that failed to finish, as the I/O failure of its step (err 0).
IoFailure task_failure() { return IoFailure{0, "background task failed"}; }

// Runs a file step on the pool for blocking work; the step reports its failures as values. The outer
// failure is the machine's: no thread could be had for the step (which then never ran), or no memory
// for it (it stopped where it ran out); both Unavailable.
template <class T, class F>
asio::awaitable<Result<IoResult<T>>> blocking_io(F fn) {
  // The closure owns the step and turns its exceptions into values. Running out of memory becomes
  // the outer failure, and anything else becomes an inner I/O failure with err 0, which put_op
  // tells apart from a system call's error.
  auto guarded = [fn = std::move(fn)]() mutable -> Result<IoResult<T>> {
    try {
      // in_place builds the step's result as the outer success value, so an I/O failure stays in
      // the inner layer. Callers therefore test twice: first the outer result, then the IoResult
      // within.
      return Result<IoResult<T>>(tl::in_place, fn());
    } catch (const std::bad_alloc&) {
      return fail(rt::out_of_memory_error());
    } catch (...) {
      return Result<IoResult<T>>(tl::in_place, IoResult<T>(tl::unexpect, task_failure()));
    }
  };
  rt::Started<Result<IoResult<T>>> out = co_await rt::run_blocking(std::move(guarded));
  if (!out) co_return fail(rt::refusal_error(out.error()));
  co_return std::move(*out);
}

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An empty string passes, so callers check the length as well.
bool all_lower_hex(std::string_view s) noexcept {
  for (char c : s) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// "<32 hex>" or "<32 hex>.tmp" beginning with the directory's two digits: a name the store writes.
bool is_own_file_name(std::string_view dir, std::string_view name) noexcept {
  // 32 digits plus the four characters of ".tmp" make 36; the suffix is cut off so that both forms
  // meet the same digit test below.
  if (name.size() == 36 && name.substr(32) == ".tmp") name = name.substr(0, 32);
  return name.size() == 32 && all_lower_hex(name) && name.substr(0, 2) == dir;
}

// Adds seconds and nanoseconds before the cast, so the fraction is kept as far as WallTime's unit
// allows.
WallTime mtime_of(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The two-hex-digit directories directly under the root, symbolic links excluded; absent when the root
// cannot be opened.
IoResult<std::optional<std::vector<std::string>>> store_dirs(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because the fstatat below may have set it.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return tl::unexpected<IoFailure>(IoFailure{err, "read directory " + root});
      break;
    }
    const std::string_view name(e->d_name);
    // The digit test also drops "..", which has the right length.
    if (name.size() != 2 || !all_lower_hex(name)) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is asked for here. A link is not
    // followed and counts as no directory, as does an entry whose stat fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.emplace_back(name);
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// The store directories already under the root, by the rule of util/trusted_path.hpp: a put writes
// into them and a get serves what they hold, so one that another user made or can write would let that
// user see and replace objects. Links are left to the calls that refuse them.
std::optional<UntrustedPath> untrusted_store_dir(const std::string& root) {
  auto dirs = store_dirs(root);
  if (!dirs) return UntrustedPath{root, false, "could not be read: " + dirs.error().describe(), "check its permissions"};
  if (!*dirs) return std::nullopt;
  for (const auto& dir : **dirs) {
    const std::string path = root + "/" + dir;
    struct stat st {};
    // lstat describes a link itself rather than its target, so a link is passed over here, as is a
    // directory that vanished since the listing.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto found = check_own(path, st)) return found;
  }
  return std::nullopt;
}

// Removes the orphans of one store directory; a directory that cannot be opened is skipped.
IoResult<std::uint64_t> sweep_dir(const std::string& root, const std::string& dir,
                                  const std::unordered_set<std::string>& referenced, WallTime now) {
  const std::string path = root + "/" + dir;
  // The directory is opened once and its entries are then examined and removed relative to this
  // descriptor, so renaming the path or replacing it with a link during the walk cannot redirect a
  // removal elsewhere.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::uint64_t{0};
  // On success the stream owns fd and closedir closes it; only the failure branch may close it
  // directly.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::uint64_t{0};
  }
  std::uint64_t removed = 0;
  std::string data_ref = dir + "/";
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return tl::unexpected<IoFailure>(IoFailure{err, "read directory " + path});
      return removed;
    }
    const std::string_view name(e->d_name);
    if (!is_own_file_name(dir, name)) continue;
    // Cuts the buffer back to the "ab/" prefix, three characters, before the next name is
    // appended, so the string is reused for each entry.
    data_ref.resize(dir.size() + 1);
    data_ref.append(name);
    // A ".tmp" name keeps its suffix here and so never equals a ref of the store's own form: only
    // its age protects a file still being written.
    if (referenced.count(data_ref) != 0) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const WallTime mtime = mtime_of(st);
    // With a grace of 3600 seconds, a file exactly 3600 seconds old stays and one of 3601 goes;
    // one dated after now stays too. Age is also what keeps a file whose row was committed after
    // the sweep read the table.
    if (mtime > now || now - mtime <= ORPHAN_GRACE) continue;
    // A file that cannot be removed is not counted and does not end the pass; it remains a
    // candidate for the next one.
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
}

}  // namespace

namespace blob {

bool is_own_data_ref(std::string_view data_ref) noexcept {
  // 2 digits, a slash and 32 digits make 35. Testing the length first keeps the index and the
  // substr calls in range, and it shuts out the ".tmp" form that is_own_file_name alone would
  // accept. With only hex digits around one slash, the ref cannot climb out of the root.
  return data_ref.size() == 35 && data_ref[2] == '/' && all_lower_hex(data_ref.substr(0, 2)) &&
         is_own_file_name(data_ref.substr(0, 2), data_ref.substr(3));
}

std::string new_data_ref() {
  std::array<unsigned char, 16> b{};
  // b starts zero-filled, so going on after a failure would give the same name each time; the
  // function throws instead.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xab becomes 0x4b here, and 0xff becomes 0xbf on the next line. The other 122 bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  name.reserve(32);
  for (unsigned char c : b) {
    name.push_back(kDigits[c >> 4]);
    name.push_back(kDigits[c & 0x0f]);
  }
  return name.substr(0, 2) + "/" + name;
}

}  // namespace blob

Result<std::shared_ptr<FsBlob>> FsBlob::open(BlobSettings settings, DbPool pool, std::string root,
                                             std::shared_ptr<blob::FileOps> ops, std::shared_ptr<const Clock> clock) {
  // Holds root by reference, which is valid because root is moved only in the final return, after
  // the last check.
  auto untrusted = [&root](const UntrustedPath& found) {
    return fail(Error::config(untrusted_text(found, "blob root directory", root)));
  };
  // Checked before anything is made or written there.
  if (auto found = check_directories_above(root)) return untrusted(*found);
  auto made = blob::create_dirs(*ops, root);
  if (!made) return fail(Error::config(std::string("could not create blob root directory: ") + std::strerror(made.error().err)));
  // create_dirs may have found the root already there, so its owner and mode are checked even when
  // nothing was made.
  if (auto found = check_own_directory(root)) return untrusted(*found);
  if (auto found = untrusted_store_dir(root)) return untrusted(*found);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<FsBlob>(
      new FsBlob(std::move(settings), std::move(pool), std::move(root), std::move(ops), std::move(clock)));
}

FsBlob::FsBlob(BlobSettings settings, DbPool pool, std::string root, std::shared_ptr<blob::FileOps> ops,
               std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)),
      pool_(std::move(pool)),
      root_(std::move(root)),
      ops_(std::move(ops)),
      clock_(std::move(clock)) {}

// Joins without checking, so a ref read from a row must pass is_own_data_ref first. Given only the
// two leading digits, it yields the store directory: "ab" gives root/ab.
std::string FsBlob::path_of(std::string_view data_ref) const {
  std::string p = root_;
  p.push_back('/');
  p.append(data_ref);
  return p;
}

asio::awaitable<Status> FsBlob::put(std::string key, Bytes body, PutOptions options) {
  Span span = key_span("tovik.blob.put", key);
  // The size and the count are read here because the next statement moves body and options away.
  if constexpr (Span::enabled()) span.field("blob.size_bytes", body.size()).field("blob.meta_count", options.metadata.size());
  return instrument_op<void>("blob", "put", span, put_op(std::move(key), std::move(body), std::move(options)));
}

asio::awaitable<Status> FsBlob::put_op(std::string key, Bytes body, PutOptions options) {
  TOVIK_CO_TRY(blob::check_key(key));
  TOVIK_CO_TRY(blob::validate_put(body.size(), options));
  std::string stored = ns_key(settings_.ns, key);
  // Refused here as the database would refuse it, before a file is written for nothing.
  if (stored.find('\0') != std::string::npos) {
    co_return fail(map_db_error(DbFailure::other("key holds U+0000, which PostgreSQL text cannot store")));
  }
  TOVIK_CO_ASSIGN_OR_RETURN(pg::Jsonb meta, blob::meta_param(options.metadata));
  // The hash and the size must be taken before body is moved into the write step below.
  std::string etag = sha256_hex(body.view());
  std::string content_type = blob::content_type_of(options);
  const std::int64_t size = blob::stored_size(body.size());

  std::string data_ref = blob::new_data_ref();
  // Flushed file, rename, flushed directory: once the row commits, the name it holds survives a crash
  // with the whole body behind it.
  auto write = [ops = ops_, dir = path_of(std::string_view(data_ref).substr(0, 2)), name = data_ref.substr(3),
                body = std::move(body)]() -> IoStatus { return blob::store_file(*ops, dir, name, body.view()); };
  TOVIK_CO_ASSIGN_OR_RETURN(IoStatus stored_file, co_await blocking_io<void>(std::move(write)));
  if (!stored_file) co_return fail(fs_error(stored_file.error()));

  // The connection is taken only after the body is on disk, so a slow write holds neither a pooled
  // connection nor a row lock. A failure from here on leaves the new file unreferenced for the
  // sweep.
  auto acquired = co_await pool_.acquire();
  if (!acquired) co_return fail(map_db_error(std::move(acquired).error()));
  PooledConn conn = std::move(*acquired);
  auto begun = co_await conn->begin();
  if (!begun) co_return fail(map_db_error(std::move(begun).error()));
  pg::Transaction tx = std::move(*begun);

  pg::Params lock_params{stored};
  auto current = co_await tx.fetch_optional(kLockRowSql, std::move(lock_params));
  if (!current) co_return fail(map_db_error(std::move(current).error()));
  if (*current) {
    TOVIK_CO_ASSIGN_OR_RETURN(std::string old_ref, map_db_result((*current)->get<std::string>(0)));
    // Restarting the superseded file's grace period lets a reader that has just read the old row still
    // find its file. A row not of the store's own form names nothing the store may touch.
    if (old_ref != data_ref && blob::is_own_data_ref(old_ref)) {
      // This runs under the row lock and before the upsert, so a failed touch returns with the old
      // row unchanged. The bool in a successful result is not looked at: only a failure stops the
      // put.
      auto touch = [ops = ops_, dir = path_of(std::string_view(old_ref).substr(0, 2)),
                    name = old_ref.substr(3)]() -> IoResult<bool> { return blob::touch_existing(*ops, dir, name); };
      TOVIK_CO_ASSIGN_OR_RETURN(IoResult<bool> touched, co_await blocking_io<bool>(std::move(touch)));
      if (!touched) {
        // err 0 is the mark task_failure sets: the task broke off without a system call's error.
        // It is reported as retryable, unlike the file errors below.
        if (touched.error().err == 0) {
          co_return fail(Error::backend("blob filesystem task join error", touched.error().what, true));
        }
        co_return fail(fs_error(touched.error()));
      }
    }
  }
  // The values must stand in the order of $1 to $6 in kUpsertSql. data_ref can be moved now, since
  // its last comparison is behind.
  pg::Params params{std::move(stored), std::move(data_ref), std::move(content_type), std::move(etag), std::move(meta),
                    size};
  auto upserted = co_await tx.execute(kUpsertSql, std::move(params));
  if (!upserted) co_return fail(map_db_error(std::move(upserted).error()));
  // Other connections see the new ref only from this commit on; until then they read the old row,
  // whose file is still in place.
  auto committed = co_await tx.commit();
  if (!committed) co_return fail(map_db_error(std::move(committed).error()));
  co_return Status{};
}

asio::awaitable<Result<std::optional<Bytes>>> FsBlob::get(std::string key) {
  Span span = key_span("tovik.blob.get", key);
  return instrument_op<std::optional<Bytes>>("blob", "get", span, get_op(std::move(key)));
}

asio::awaitable<Result<std::optional<Bytes>>> FsBlob::get_op(std::string key) {
  TOVIK_CO_TRY(blob::check_key(key));
  pg::Params params{ns_key(settings_.ns, key)};
  auto row = co_await pool_.fetch_optional(kGetSql, std::move(params));
  if (!row) co_return fail(map_db_error(std::move(row).error()));
  if (!*row) co_return std::optional<Bytes>();
  TOVIK_CO_ASSIGN_OR_RETURN(std::string data_ref, map_db_result((*row)->get<std::string>(0)));
  TOVIK_CO_ASSIGN_OR_RETURN(const std::int64_t size, map_db_result((*row)->get<std::int64_t>(1)));
  // Checked before a path is built, so a foreign ref never reaches the file system.
  if (!blob::is_own_data_ref(data_ref)) co_return fail(foreign_ref_error(data_ref));
  auto read = [ops = ops_, dir = path_of(std::string_view(data_ref).substr(0, 2)),
               name = data_ref.substr(3)]() -> IoResult<Bytes> { return blob::read_store_file(*ops, dir, name); };
  TOVIK_CO_ASSIGN_OR_RETURN(IoResult<Bytes> body, co_await blocking_io<Bytes>(std::move(read)));
  if (!body) {
    // A delete may remove the row and its file after this call has read the row, so a missing file
    // means an absent object and not an error.
    if (body.error().missing()) co_return std::optional<Bytes>();
    co_return fail(fs_error(body.error()));
  }
  const std::uint64_t expected = blob::reported_size(size);
  // For example, a row that says 10 with a file of 7 bytes yields an error naming both numbers,
  // not the 7 bytes.
  if (body->size() != expected) {
    co_return fail(fs_error("the file " + data_ref + " holds " + std::to_string(body->size()) +
                            " bytes but its row says " + std::to_string(expected) + "; the sizes differ"));
  }
  co_return std::optional<Bytes>(std::move(*body));
}

asio::awaitable<Result<std::optional<BlobInfo>>> FsBlob::head(std::string key) {
  Span span = key_span("tovik.blob.head", key);
  return instrument_op<std::optional<BlobInfo>>("blob", "head", span, head_op(std::move(key)));
}

asio::awaitable<Result<std::optional<BlobInfo>>> FsBlob::head_op(std::string key) {
  TOVIK_CO_TRY(blob::check_key(key));
  pg::Params params{ns_key(settings_.ns, key)};
  auto row = co_await pool_.fetch_optional(kHeadSql, std::move(params));
  if (!row) co_return fail(map_db_error(std::move(row).error()));
  if (!*row) co_return std::optional<BlobInfo>();
  TOVIK_CO_ASSIGN_OR_RETURN(std::string data_ref, map_db_result((*row)->get<std::string>(0)));
  if (!blob::is_own_data_ref(data_ref)) co_return fail(foreign_ref_error(data_ref));
  auto check = [ops = ops_, dir = path_of(std::string_view(data_ref).substr(0, 2)),
                name = data_ref.substr(3)]() -> IoResult<FileKind> { return blob::store_file_kind(*ops, dir, name); };
  TOVIK_CO_ASSIGN_OR_RETURN(IoResult<FileKind> kind, co_await blocking_io<FileKind>(std::move(check)));
  if (!kind) co_return fail(fs_error(kind.error()));
  // Only metadata is returned, so the file's kind is checked but its length is not compared with
  // the row as get does.
  if (*kind != FileKind::Regular) co_return std::optional<BlobInfo>();
  // Starts at column 1, after data_ref. The caller's own key goes into the result, so no namespace
  // has to be stripped.
  TOVIK_CO_ASSIGN_OR_RETURN(BlobInfo info, blob::info_from_row(**row, 1, std::move(key)));
  co_return std::optional<BlobInfo>(std::move(info));
}

asio::awaitable<Result<bool>> FsBlob::del(std::string key) {
  Span span = key_span("tovik.blob.delete", key);
  return instrument_op<bool>("blob", "delete", span, del_op(std::move(key)));
}

// Returns true once the row was deleted, even if the ref cannot be read or the file cannot be
// removed; false means there was no row.
asio::awaitable<Result<bool>> FsBlob::del_op(std::string key) {
  TOVIK_CO_TRY(blob::check_key(key));
  pg::Params params{ns_key(settings_.ns, key)};
  auto row = co_await pool_.fetch_optional(kDeleteSql, std::move(params));
  if (!row) co_return fail(map_db_error(std::move(row).error()));
  if (!*row) co_return false;
  auto data_ref = (*row)->get<std::string>(0);
  // The row is gone whatever happens to its file: a file left behind is an orphan for the sweep.
  if (data_ref && blob::is_own_data_ref(*data_ref)) {
    auto remove = [ops = ops_, dir = path_of(std::string_view(*data_ref).substr(0, 2)),
                   name = data_ref->substr(3)]() -> IoStatus { return blob::remove_store_file(*ops, dir, name); };
    auto removed = co_await blocking_io<void>(std::move(remove));
    (void)removed;
  }
  co_return true;
}

asio::awaitable<Result<BlobListPage>> FsBlob::list(std::string prefix, std::optional<std::string> cursor,
                                                   std::uint32_t limit) {
  std::string pattern = blob::like_prefix_pattern(ns_key(settings_.ns, prefix));
  return instrument_op<BlobListPage>("blob", "list", Span::info("tovik.blob.list", kTarget),
                                     list_op(std::move(pattern), std::move(cursor), limit));
}

asio::awaitable<Result<BlobListPage>> FsBlob::list_op(std::string pattern, std::optional<std::string> cursor,
                                                      std::uint32_t limit) {
  const std::uint32_t effective = blob::effective_list_limit(limit);
  pg::Params params{std::move(pattern), std::move(cursor), static_cast<std::int64_t>(effective)};
  auto fetched = co_await pool_.query(kListSql, std::move(params));
  if (!fetched) co_return fail(map_db_error(std::move(fetched).error()));
  const pg::Rows rows = std::move(*fetched);
  BlobListPage page;
  // The cursor comes from the last row fetched, before rows are filtered out. With a limit of 3
  // and rows a, b, c where b's file is missing, the page holds a and c and the cursor is c. A page
  // can thus be short or empty and still have a successor, so callers must go by the cursor, not
  // the item count. If exactly 3 rows match, the next page is empty and ends the listing.
  if (!rows.empty() && rows.size() >= effective) {
    // This is the stored key, namespace included, because kListSql compares it with the key column
    // as it stands.
    auto last = rows[rows.size() - 1].get<std::string>(0);
    if (last) page.cursor = std::move(*last);
  }
  // Rows of another form than the store's own are left out like rows whose file is missing.
  std::vector<std::size_t> own;
  // refs[j] belongs to rows[own[j]]: if row 1 of three is foreign, own is {0, 2}. The loop below
  // relies on kinds having the same order and length as refs.
  std::vector<std::string> refs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TOVIK_CO_ASSIGN_OR_RETURN(std::string data_ref, map_db_result(rows[i].get<std::string>(1)));
    if (!blob::is_own_data_ref(data_ref)) continue;
    own.push_back(i);
    refs.push_back(std::move(data_ref));
  }
  // One task checks the files one after another: a page costs one hop to the blocking pool.
  auto check = [ops = ops_, root = root_, refs = std::move(refs)]() -> IoResult<std::vector<FileKind>> {
    return blob::store_file_kinds(*ops, root, refs);
  };
  TOVIK_CO_ASSIGN_OR_RETURN(IoResult<std::vector<FileKind>> kinds,
                            co_await blocking_io<std::vector<FileKind>>(std::move(check)));
  // A failed check fails the whole page; only files found to be of another kind are dropped one by
  // one.
  if (!kinds) co_return fail(fs_error(kinds.error()));
  page.items.reserve(own.size());
  for (std::size_t j = 0; j < own.size(); ++j) {
    if ((*kinds)[j] != FileKind::Regular) continue;
    const pg::Row row = rows[own[j]];
    TOVIK_CO_ASSIGN_OR_RETURN(std::string stored, map_db_result(row.get<std::string>(0)));
    // Starts at column 2, after key and data_ref, and strips the namespace so that callers get
    // keys in the form they passed to put.
    TOVIK_CO_ASSIGN_OR_RETURN(BlobInfo info, blob::info_from_row(row, 2, strip_ns(settings_.ns, stored)));
    page.items.push_back(std::move(info));
  }
  co_return page;
}

// Signing needs only the settings and the clock, with no look at table or files, so a URL can be
// made for a key that does not exist yet.
asio::awaitable<Result<std::string>> FsBlob::presign_upload(std::string key, Duration expiry, std::uint64_t max_bytes) {
  co_return blob::presign_upload_common(settings_, key, expiry, max_bytes, clock_->wall_now());
}

asio::awaitable<Result<std::string>> FsBlob::presign_download(std::string key, Duration expiry) {
  co_return blob::presign_download_common(settings_, key, expiry, clock_->wall_now());
}

// Reads the same clock_ as the signing calls, so a clock passed to open governs both issue and
// expiry.
asio::awaitable<Result<bool>> FsBlob::verify_presign(std::string method, std::string key, std::int64_t expires_epoch,
                                                     std::uint64_t max_bytes, std::string sig) {
  co_return blob::verify_presigned_url(settings_, method, key, expires_epoch, max_bytes, sig, clock_->wall_now());
}

asio::awaitable<Status> FsBlob::sweep() {
  auto removed = co_await sweep_orphans();
  if (!removed) co_return fail(std::move(removed).error());
  co_return Status{};
}

asio::awaitable<Result<std::uint64_t>> FsBlob::sweep_orphans() {
  auto rows = co_await pool_.query(kReferencedSql);
  if (!rows) co_return fail(map_db_error(std::move(rows).error()));
  // Shared by the directory steps, so the set is not copied for each one and lives as long as a
  // step that uses it.
  auto referenced = std::make_shared<std::unordered_set<std::string>>();
  referenced->reserve(rows->size());
  for (const auto& row : *rows) {
    TOVIK_CO_ASSIGN_OR_RETURN(std::string data_ref, map_db_result(row.get<std::string>(0)));
    referenced->insert(std::move(data_ref));
  }
  // One reading, taken after the rows, serves the whole pass, so a long walk does not make files
  // older than they were at its start.
  const WallTime now = clock_->wall_now();
  auto list_root = [root = root_]() { return store_dirs(root); };
  TOVIK_CO_ASSIGN_OR_RETURN(IoResult<std::optional<std::vector<std::string>>> dirs,
                            co_await blocking_io<std::optional<std::vector<std::string>>>(std::move(list_root)));
  if (!dirs) co_return fail(fs_error(dirs.error()));
  std::uint64_t removed = 0;
  if (!*dirs) co_return removed;
  for (const auto& dir : **dirs) {
    // Each directory is a blocking task of its own, so a large store does not hold one pool thread
    // for the whole pass.
    auto sweep_one = [root = root_, dir, referenced, now]() { return sweep_dir(root, dir, *referenced, now); };
    TOVIK_CO_ASSIGN_OR_RETURN(IoResult<std::uint64_t> n, co_await blocking_io<std::uint64_t>(std::move(sweep_one)));
    // Ends the pass without a count; files removed from earlier directories stay removed, and the
    // next pass starts afresh.
    if (!n) co_return fail(fs_error(n.error()));
    removed += *n;
  }
  co_return removed;
}

}  // namespace tovik
