/*
 * Runs the filesystem blob store against a real directory and a Postgres database made for each
 * test, and checks that the file tree and the table tovik_fs_blobs still agree after puts, reads,
 * deletes, sweeps and kills. A typical test puts through store_, asks the table for the row's
 * data_ref with ref_of, turns it into a path with path_of, then damages, replaces or ages that
 * file and looks at what the store answers. Keys have two forms here: bare when given to the
 * store, and with the "app:" namespace prefix when SQL or a cursor names them. File ages are set
 * through mtimes, and the sweep measures them against the fixture's ManualClock. RecordingOps
 * stands between a store and the system calls to show their order.
 */
#include "blob/fs.hpp"

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keys.hpp"
#include "support/blob_contract.hpp"
#include "support/fifo.hpp"
#include "support/other_user.hpp"
#include "support/pg_fixture.hpp"
#include "support/shared_directory.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik {
namespace {
using test::BlobContract;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of its own under /tmp, removed with its content.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and path_ is taken from
  // that string only after the call succeeded. If it fails, the throw leaves the object
  // unconstructed and the destructor does not run.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovik-blob-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing. remove_all deletes symbolic
    // links themselves without following them, so links planted by a test do not lead the cleanup
    // out of the directory.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True for a read that succeeded and found nothing.
template <class T>
bool absent(const Result<std::optional<T>>& r) {
  // A read has three outcomes: an error, success with an empty optional, and success with a value.
  // Only the second counts here, so a store that fails where it should report absence makes the
  // expectation fail.
  return r.has_value() && !r->has_value();
}

// The macro declares found and can leave this function before the assignment, which is why the
// result goes through a pointer and callers test for an empty url.
void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

std::shared_ptr<FsBlob> open_store(const test::TestDatabase& db, const std::string& root, const std::string& ns = "",
                                   std::optional<std::string> secret = std::nullopt,
                                   std::shared_ptr<blob::FileOps> ops = blob::system_file_ops(),
                                   std::shared_ptr<const Clock> clock = system_clock()) {
  auto opened = FsBlob::open(BlobSettings{ns, "/api/files", std::move(secret)}, db.pool(), root, std::move(ops),
                             std::move(clock));
  // A function that returns a value cannot use ASSERT_*, so a failed open is thrown, and the
  // exception fails the calling test.
  if (!opened) throw std::runtime_error("FsBlob::open failed: " + opened.error().to_string());
  return *opened;
}

// Owns one database and one directory per harness. Stores from repeated make calls share both, so
// namespaces are kept apart by the store and not by the setup.
class FsBlobHarness final : public test::BlobHarness {
 public:
  // Returns null when there is no server url or the database could not be created, so the caller
  // has to check before using the harness.
  static std::unique_ptr<test::BlobHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<FsBlobHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<BlobProvider> make(const std::string& ns, std::optional<std::string> secret) override {
    return open_store(*db_, root_.path() + "/blobs", ns, std::move(secret));
  }

 private:
  std::unique_ptr<test::TestDatabase> db_;
  TempDir root_;
};

// The lambda delays create until a test asks for a harness; the suite is registered during static
// initialization, when no database should be opened.
INSTANTIATE_TEST_SUITE_P(Filesystem, BlobContract,
                         ::testing::Values(test::BlobHarnessFactory{"Filesystem", [] { return FsBlobHarness::create(); }}),
                         test::BlobHarnessName);

// Changes only the modification time, and changes a link itself rather than its target, so planted
// links can be aged too. The time is split into seconds and nanoseconds: 1.5 s after the epoch
// becomes {1, 500000000}. Pass times from the epoch on, because the remainder of a negative count
// is negative and no valid nanosecond field.
void set_mtime(const std::string& path, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

WallTime mtime_of(const std::string& path) {
  struct stat st {};
  // lstat reads a link's own time. A missing path gives the epoch, which fails a check that the
  // file was touched recently.
  if (::lstat(path.c_str(), &st) != 0) return WallTime{};
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void write_file(const std::string& path, std::string_view content = "x") {
  // Makes missing parents first, and replaces the content of a file that already exists.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Lists relative paths in sorted order, because directory iteration has no defined order and the
// tests compare whole vectors. A missing root sets ec and yields an empty list.
std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    // is_directory follows links, so a link to a directory would be dropped without the second
    // test. Links are listed as entries, and the iterator does not descend into them.
    if (!it->is_directory(ec) || it->is_symlink(ec)) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Members are destroyed in reverse order of declaration: the fixture lets go of store_ first, then
// of the database whose pool it uses, and the directory is removed after both. Keep store_ last.
class FsBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_TRUE(db_);
    root_ = dir_.path() + "/root";
    // TempDir made only the parent, so opening the store is what creates root_. The namespace
    // "app" gives the stored keys their "app:" prefix.
    store_ = open_store(*db_, root_, "app", std::nullopt, blob::system_file_ops(), clock_);
  }
  // The data_ref of a stored key's row, "" when there is none.
  std::string ref_of(const std::string& stored) {
    // Takes the key as the table holds it, for example "app:k" for a put of "k". An empty result
    // doubles as proof that a row is gone.
    auto rows = db_->exec("SELECT data_ref FROM tovik_fs_blobs WHERE key = $1", {stored});
    return rows.empty() ? std::string() : *rows[0].get<std::string>(0);
  }
  std::string path_of(const std::string& data_ref) const { return root_ + "/" + data_ref; }
  void put_ok(const std::string& key, std::string_view body = "v") {
    auto put = test::run(store_->put(key, Bytes::copy_of(body), {}));
    // A failing ASSERT here leaves put_ok but not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(put.has_value()) << put.error();
  }
  std::uint64_t sweep_ok() {
    auto n = test::run(store_->sweep_orphans());
    EXPECT_TRUE(n.has_value()) << n.error();
    // A failed sweep also returns 0, but the EXPECT above has already failed the test, so a caller
    // that expects 0 cannot pass by accident.
    return n ? *n : 0;
  }

  // Tests move the sweep's idea of now with this clock, while the files the store writes get real
  // modification times from the system.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TempDir dir_;
  std::string root_;
  std::unique_ptr<test::TestDatabase> db_;
  std::shared_ptr<FsBlob> store_;
};

// Follows one key through three puts and a delete. A put keeps the file it supersedes and restarts
// that file's age, whereas a delete removes the current file at once.
TEST_F(FsBlobTest, FilesAreNamedByFreshUuidsAndSupersededOnesKeptAndTouched) {
  put_ok("k", "first");
  const std::string first = ref_of("app:k");
  ASSERT_TRUE(blob::is_own_data_ref(first)) << first;
  // A data_ref is two hex digits, a slash and 32 hex digits, 35 characters in all. The UUID's
  // version is its thirteenth hex digit, so it sits at offset 3 + 12 = 15.
  EXPECT_EQ(first[3 + 12], '4') << "a version-4 UUID";
  EXPECT_EQ(files_under(root_), (std::vector<std::string>{first}));
  // Ten hours back is far enough that the later check against one minute ago can only hold if the
  // second put touched this file.
  set_mtime(path_of(first), WallTime(std::chrono::system_clock::now() - 10h));

  put_ok("k", "second");
  const std::string second = ref_of("app:k");
  EXPECT_NE(second, first);
  EXPECT_EQ(test::run(store_->get("k"))->value().str(), "second");
  EXPECT_TRUE(fs::exists(path_of(first))) << "the superseded file stays for readers of the old row";
  EXPECT_GT(mtime_of(path_of(first)), WallTime(std::chrono::system_clock::now() - 1min)) << "its grace restarted";
  for (const auto& f : files_under(root_)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;

  // A put whose superseded file has vanished still replaces the row.
  fs::remove(path_of(second));
  put_ok("k", "third");
  EXPECT_EQ(test::run(store_->get("k"))->value().str(), "third");

  const std::string third = ref_of("app:k");
  EXPECT_EQ(test::run(store_->del("k")), true);
  EXPECT_FALSE(fs::exists(path_of(third)));
  EXPECT_TRUE(fs::is_directory(root_ + "/" + third.substr(0, 2))) << "directories stay";
  EXPECT_EQ(test::run(store_->del("k")), false);

  put_ok("gone");
  fs::remove(path_of(ref_of("app:gone")));
  EXPECT_EQ(test::run(store_->del("gone")), true) << "the row went even though the file had";
}

// Observes the system calls of a put, and the database at the moment the directory is flushed.
class RecordingOps final : public blob::FileOps {
 public:
  // The stored key is the one in the table; url_ serves the separate connection that row_state
  // opens.
  RecordingOps(std::string url, std::string stored_key) : url_(std::move(url)), key_(std::move(stored_key)) {}

  blob::IoResult<int> open(const std::string& path, int flags, unsigned mode) override {
    auto fd = real_->open(path, flags, mode);
    if (fd) {
      // Only successful opens are logged, so a failed attempt leaves no trace in the expected
      // sequences. The lock covers just the map and the log, not the system call.
      std::lock_guard lock(mu_);
      // Descriptor numbers are reused after a close. Entries are not erased on close but
      // overwritten by the next open that gets the same number.
      paths_[*fd] = path;
      log_.push_back("open " + base(path));
    }
    return fd;
  }
  blob::IoResult<int> open_at(int dir, const std::string& name, int flags, unsigned mode) override {
    auto fd = real_->open_at(dir, name, flags, mode);
    if (fd) {
      // name_of locks mu_ itself, and a std::mutex must not be locked twice by one thread, so the
      // name has to be built before the lock is taken. The stored path is already shortened to the
      // "root/..." form, which base later returns unchanged.
      const std::string path = name_of(dir) + "/" + name;
      std::lock_guard lock(mu_);
      paths_[*fd] = path;
      log_.push_back("open " + path);
    }
    return fd;
  }
  blob::IoStatus write_all(int fd, std::string_view bytes) override {
    // Logged before the call, so a write that fails shows up as well.
    add("write " + name_of(fd));
    return real_->write_all(fd, bytes);
  }
  blob::IoStatus fsync(int fd) override {
    // The flush runs first and the row is looked up afterwards. A count of 0 therefore proves that
    // the commit had not happened even when the flush had finished.
    auto r = real_->fsync(fd);
    add("fsync " + name_of(fd) + row_state());
    return r;
  }
  blob::IoStatus close(int fd) override {
    // The name is looked up before the descriptor is closed, because afterwards another thread
    // could get the same number for a different file.
    add("close " + name_of(fd));
    return real_->close(fd);
  }
  blob::IoStatus mkdir(const std::string& path, unsigned mode) override {
    add("mkdir " + base(path));
    return real_->mkdir(path, mode);
  }
  blob::IoStatus rename_at(int dir, const std::string& from, const std::string& to) override {
    add("rename " + name_of(dir) + "/" + from + " " + name_of(dir) + "/" + to);
    return real_->rename_at(dir, from, to);
  }
  // Removals are passed on without an entry, as are reads and kind checks, so the expected
  // sequences say nothing about them.
  blob::IoStatus unlink_at(int dir, const std::string& name) override { return real_->unlink_at(dir, name); }
  blob::IoStatus touch_mtime(int fd) override {
    add("touch " + name_of(fd));
    return real_->touch_mtime(fd);
  }
  blob::IoResult<Bytes> read_file_at(int dir, const std::string& name) override {
    return real_->read_file_at(dir, name);
  }
  blob::IoResult<blob::FileKind> kind_of(const std::string& path) override { return real_->kind_of(path); }
  blob::IoResult<blob::FileKind> kind_at(int dir, const std::string& name) override {
    return real_->kind_at(dir, name);
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Empties the log while returning it, so each call yields just the entries since the previous
    // one.
    return std::exchange(log_, {});
  }
  void watch_rows(bool on) { watch_ = on; }

 private:
  // Names relative to the root's parent: "root", "root/ab", "root/ab/<name>".
  static std::string base(const std::string& path) {
    // Cuts everything before the first "/root" and the slash itself: "/tmp/tovik-blob-abc/root/ab"
    // becomes "root/ab". A path without it comes back whole.
    const auto at = path.find("/root");
    return at == std::string::npos ? path : path.substr(at + 1);
  }
  std::string name_of(int fd) {
    std::lock_guard lock(mu_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? "?" : base(it->second);
  }
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }
  // Whether the key's row is visible to another session right now (a plain blocking connection).
  std::string row_state() {
    // With watching off the suffix is empty, so fsync entries are bare and no connection is made.
    if (!watch_) return "";
    // A session of its own sees only what has been committed. If it cannot connect or query, " [no
    // answer]" stays in the entry and the comparison fails instead of passing unchecked.
    PGconn* conn = PQconnectdb(url_.c_str());
    std::string out = " [no answer]";
    if (PQstatus(conn) == CONNECTION_OK) {
      const char* values[] = {key_.c_str()};
      PGresult* r = PQexecParams(conn, "SELECT count(*) FROM tovik_fs_blobs WHERE key = $1", 1, nullptr, values,
                                 nullptr, nullptr, 0);
      if (PQresultStatus(r) == PGRES_TUPLES_OK) out = std::string(" [rows ") + PQgetvalue(r, 0, 0) + "]";
      PQclear(r);
    }
    // libpq wants PQfinish for a failed connection too, so this stands outside the status check.
    PQfinish(conn);
    return out;
  }

  const std::shared_ptr<blob::FileOps> real_ = blob::system_file_ops();
  const std::string url_;
  const std::string key_;
  // Atomic because the test thread sets it while file operations may run on another thread.
  std::atomic<bool> watch_{false};
  std::mutex mu_;
  std::map<int, std::string> paths_;
  std::vector<std::string> log_;
};

// A crash cannot lose a committed file: the body is flushed before the rename, and the directory
// (holding the rename, and a newly made directory in its parent) before the row commits.
TEST_F(FsBlobTest, FlushesPrecedeTheRenameAndTheCommit) {
  auto ops = std::make_shared<RecordingOps>(db_->url(), "k");
  // SetUp has already made root_, so opening "deeper" below it needs exactly one mkdir and one
  // flush of the parent. The empty namespace leaves the key as plain "k", the one given to
  // RecordingOps.
  auto store = open_store(*db_, root_ + "/deeper", "", std::nullopt, ops);
  EXPECT_EQ(ops->take(), (std::vector<std::string>{"mkdir root/deeper", "open root", "fsync root", "close root"}))
      << "the root made at opening is flushed into its parent";
  ops->watch_rows(true);
  ASSERT_OK(test::run(store->put("k", Bytes::copy_of("body"), {})));
  const std::string ref = ref_of("k");
  const std::string d = "root/deeper/" + ref.substr(0, 2);
  const std::string tmp = "root/deeper/" + ref + ".tmp";
  const std::string final_name = "root/deeper/" + ref;
  // Read as three stages: the new two-digit directory is made and its parent flushed; the body is
  // written under a .tmp name, flushed and closed; the rename is done and the directory flushed.
  // "[rows 0]" on all three flushes shows the row was still invisible each time.
  const std::vector<std::string> first_put{
      "mkdir " + d,  // the put found no directory
      "open root/deeper", "fsync root/deeper [rows 0]", "close root/deeper",
      "open " + d,
      "open " + tmp, "write " + tmp, "fsync " + tmp + " [rows 0]", "close " + tmp,
      "rename " + tmp + " " + final_name,
      "fsync " + d + " [rows 0]", "close " + d,
  };
  EXPECT_EQ(ops->take(), first_put);
  EXPECT_EQ(ref_of("k"), ref) << "committed after the last flush";

  ops->watch_rows(false);
  ASSERT_OK(test::run(store->put("k", Bytes::copy_of("again"), {})));
  const std::string ref2 = ref_of("k");
  const std::string d2 = "root/deeper/" + ref2.substr(0, 2);
  const std::string tmp2 = "root/deeper/" + ref2 + ".tmp";
  std::vector<std::string> log = ops->take();
  // The second put picks its directory at random. Usually it is new and the log begins with mkdir,
  // open, fsync and close of its parent, which are dropped here; if it happens to equal the first
  // put's directory, those four are absent. After this both cases compare alike.
  if (!log.empty() && log.front().rfind("mkdir", 0) == 0) log.erase(log.begin(), log.begin() + 4);
  // The superseded file is opened through its directory's descriptor and touched through its own,
  // so its path is not resolved again between the two steps.
  EXPECT_EQ(log, (std::vector<std::string>{"open " + d2, "open " + tmp2, "write " + tmp2, "fsync " + tmp2,
                                           "close " + tmp2, "rename " + tmp2 + " root/deeper/" + ref2, "fsync " + d2,
                                           "close " + d2, "open " + d, "open " + final_name, "close " + d,
                                           "touch " + final_name, "close " + final_name}))
      << "then, inside the transaction, the superseded file's grace period restarts";
}

TEST_F(FsBlobTest, MissingFilesReadAsAbsentAndPagesKeepTheirCursor) {
  for (const char* k : {"a", "b", "c", "d"}) put_ok(k);
  fs::remove(path_of(ref_of("app:b")));
  fs::remove(path_of(ref_of("app:c")));
  EXPECT_TRUE(absent(test::run(store_->get("b"))));
  EXPECT_TRUE(absent(test::run(store_->head("b"))));
  // A limit of 3 fetches the rows a, b and c. The files of b and c are gone, so one item comes
  // back, yet the cursor must stand at c or the next page would repeat rows.
  auto page = test::run(store_->list("", std::nullopt, 3));
  ASSERT_OK(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].key, "a");
  EXPECT_EQ(page->cursor, "app:c") << "the last row fetched, though its file is gone";
  page = test::run(store_->list("", page->cursor, 3));
  ASSERT_OK(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].key, "d");
  // Only one row was left for a limit of 3, so there is no further page and no cursor.
  EXPECT_EQ(page->cursor, std::nullopt);
  // One row matches and one was asked for, so the page is full by rows although it has no items. A
  // caller must go by the cursor, not by an empty page, to know when the listing ends.
  page = test::run(store_->list("b", std::nullopt, 1));
  ASSERT_OK(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->cursor, "app:b");

  // A directory where the file should be: absent to head and list, an error to get.
  const std::string d_path = path_of(ref_of("app:d"));
  fs::remove(d_path);
  fs::create_directory(d_path);
  EXPECT_TRUE(absent(test::run(store_->head("d"))));
  EXPECT_ERROR(test::run(store_->get("d")), ErrorKind::Backend, "backend error: blob filesystem error");
  EXPECT_EQ(db_->exec("SELECT key FROM tovik_fs_blobs").size(), 4u) << "reads never change rows";
}

TEST_F(FsBlobTest, AFileOfAnotherLengthThanItsRowIsNeverServed) {
  put_ok("k", "0123456789");
  const std::string path = path_of(ref_of("app:k"));
  // The row says 10 bytes; the file is cut to 5, then grown to 11. Both directions count, since a
  // reader that stopped after 10 bytes would miss the longer one.
  for (const std::string& content : {std::string("01234"), std::string("0123456789+")}) {
    SCOPED_TRACE(content);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto got = test::run(store_->get("k"));
    EXPECT_ERROR(got, ErrorKind::Backend, "backend error: blob filesystem error");
    if (!got) {
      // Reading again would meet the same file, so the error must not invite a retry.
      EXPECT_FALSE(got.error().retryable());
      EXPECT_NE(got.error().source().value_or("").find("sizes differ"), std::string::npos) << *got.error().source();
    }
    // head answers from the row, so it still reports 10 whatever the file's length is.
    EXPECT_EQ(test::run(store_->head("k"))->value().size, 10u);
  }
}

// Rows written by anything else never lead the store outside its root.
TEST_F(FsBlobTest, ForeignDataRefsAreNeverFollowed) {
  const std::string outside = dir_.path() + "/outside";
  write_file(outside, "secret");
  const std::string lookalike = "ab/ab000000000000000000000000000000";  // own form, for comparison
  // Each entry breaks the form in one way: climbing out of the root, an absolute path, climbing
  // out behind a valid directory, a directory that differs from the name's first two digits,
  // upper-case hex, and the suffix of an unfinished file.
  const char* foreign[] = {"../outside", "/etc/hostname", "ab/../../outside", "ab/cd000000000000000000000000000000",
                           "AB/AB000000000000000000000000000000", "ab/ab000000000000000000000000000000.tmp"};
  put_ok("own");
  write_file(path_of(lookalike), "v");
  // This row was also altered from outside but has the right form, so it stays readable. The check
  // is on the form of the reference, not on who wrote it.
  db_->exec("UPDATE tovik_fs_blobs SET data_ref = $1 WHERE key = 'app:own'", {lookalike});
  for (const char* ref : foreign) {
    SCOPED_TRACE(ref);
    put_ok("f");
    // Size 6 is the length of "secret", so a size mismatch cannot be the reason for refusing the
    // file.
    db_->exec("UPDATE tovik_fs_blobs SET data_ref = $1, size = 6 WHERE key = 'app:f'", {std::string(ref)});
    // Mapping both values to an int gives get and head the same result type, so one loop can check
    // them.
    for (auto got : {test::run(store_->get("f")).map([](auto&&) { return 0; }),
                     test::run(store_->head("f")).map([](auto&&) { return 0; })}) {
      EXPECT_ERROR(got, ErrorKind::Backend, "backend error: blob filesystem error");
      if (!got) {
        // The public message is the same for other filesystem errors. The source text shows that
        // the reference was refused, rather than that an open failed.
        EXPECT_NE(got.error().source().value_or("").find("not the store's own"), std::string::npos);
      }
    }
    // A listing leaves out the row with the bad reference instead of failing, so one such row does
    // not hide the rest.
    auto page = test::run(store_->list("", std::nullopt, 10));
    ASSERT_OK(page);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].key, "own");
    // Deleting drops the row without using its reference as a path, so a bad row can still be
    // cleared; the file outside is checked after the loop.
    EXPECT_EQ(test::run(store_->del("f")), true);
    EXPECT_EQ(ref_of("app:f"), "");
  }
  EXPECT_TRUE(fs::exists(outside));
  std::ifstream in(outside);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "secret");
}

std::string read_all(const std::string& path) {
  // A missing file reads as an empty string, which differs from every content expected here.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whoever can plant links under the root never makes the store write, read or remove through them.
TEST_F(FsBlobTest, StoreDirectoriesThatAreLinksAreNeverWrittenThrough) {
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(root_);
  // The put chooses its directory from a random UUID, so all 256 names from 00 to ff are links and
  // no choice can avoid them. The buffer holds two hex digits and the terminating zero.
  for (int i = 0; i < 256; ++i) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", i);
    fs::create_directory_symlink(outside, root_ + "/" + name);
  }
  EXPECT_ERROR(test::run(store_->put("k", Bytes::copy_of("body"), {})), ErrorKind::Backend,
               "backend error: blob filesystem error");
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was written outside the root";
  EXPECT_EQ(db_->exec("SELECT key FROM tovik_fs_blobs").size(), 0u);
}

TEST_F(FsBlobTest, AStoreDirectoryMovedOutAndLinkedIsRefusedOnEveryPath) {
  put_ok("k", "mine");
  const std::string ref = ref_of("app:k");
  const std::string dir = ref.substr(0, 2);
  const std::string outside = dir_.path() + "/outside";
  fs::rename(root_ + "/" + dir, outside);
  fs::create_directory_symlink(outside, root_ + "/" + dir);
  // The directory is moved with its file inside, so the file keeps its name, which is the
  // reference without its first three characters ("ab/").
  const std::string moved = outside + "/" + ref.substr(3);

  EXPECT_ERROR(test::run(store_->get("k")), ErrorKind::Backend, "backend error: blob filesystem error");
  EXPECT_ERROR(test::run(store_->head("k")), ErrorKind::Backend, "backend error: blob filesystem error");
  // A linked directory fails the whole listing, unlike a missing file, whose row is just left out.
  EXPECT_ERROR(test::run(store_->list("", std::nullopt, 10)), ErrorKind::Backend,
               "backend error: blob filesystem error");
  set_mtime(moved, WallTime(std::chrono::system_clock::now() - 10h));
  const WallTime before = mtime_of(moved);
  // The new body normally goes to another directory and the put fails when it comes to touch the
  // superseded file. If it draws the linked directory, it is refused there instead. Both give this
  // error.
  EXPECT_ERROR(test::run(store_->put("k", Bytes::copy_of("next"), {})), ErrorKind::Backend,
               "backend error: blob filesystem error");
  EXPECT_EQ(mtime_of(moved), before) << "the superseded file is not touched through the link";
  // The row still names the old file, so the failed put did not commit.
  EXPECT_EQ(ref_of("app:k"), ref);
  db_->exec("UPDATE tovik_fs_blobs SET data_ref = $1 WHERE key = 'app:k'", {ref});  // whatever the put did
  // The row goes, but the file behind the linked directory stays, as the next check shows.
  EXPECT_EQ(test::run(store_->del("k")), true);
  EXPECT_EQ(read_all(moved), "mine") << "nothing is removed through the link";
}

TEST_F(FsBlobTest, ADataFileThatIsALinkIsNeverRead) {
  put_ok("k", "mine");
  const std::string ref = ref_of("app:k");
  const std::string path = path_of(ref);
  const std::string other = dir_.path() + "/other";
  // The same four bytes in length as "mine", so the size check cannot be what stops the read.
  write_file(other, "OTHR");  // as long as the object
  fs::remove(path);
  fs::create_symlink(other, path);

  EXPECT_ERROR(test::run(store_->get("k")), ErrorKind::Backend, "backend error: blob filesystem error");
  // head and list treat a link as no file at all, whereas get reports an error.
  EXPECT_TRUE(absent(test::run(store_->head("k")))) << "a link is not a regular file";
  auto page = test::run(store_->list("", std::nullopt, 10));
  ASSERT_OK(page);
  EXPECT_TRUE(page->items.empty());
  set_mtime(other, WallTime(std::chrono::system_clock::now() - 10h));
  const WallTime before = mtime_of(other);
  EXPECT_ERROR(test::run(store_->put("k", Bytes::copy_of("next"), {})), ErrorKind::Backend,
               "backend error: blob filesystem error");
  EXPECT_EQ(mtime_of(other), before) << "the link's target is not touched";
  db_->exec("UPDATE tovik_fs_blobs SET data_ref = $1 WHERE key = 'app:k'", {ref});  // whatever the put did
  EXPECT_EQ(test::run(store_->del("k")), true);
  // Here only the last component is a link, and unlinking a name removes the link and not its
  // target. That differs from a linked directory, where nothing is removed.
  EXPECT_FALSE(fs::is_symlink(path)) << "the link itself is removed";
  EXPECT_EQ(read_all(other), "OTHR");
}

// A FIFO in a data file's place would hold a plain open until some process opened its other end, and
// with it a thread of the pool for blocking work. It is refused at once, as a link is.
TEST_F(FsBlobTest, ADataFileThatIsAFifoIsRefusedWithoutWaiting) {
  put_ok("k", "mine");
  const std::string ref = ref_of("app:k");
  const std::string path = path_of(ref);
  fs::remove(path);
  test::make_fifo(path);

  // Started in the background because a get that waited would otherwise hang the test. The result
  // is fetched only after returns_unaided has confirmed that it arrives.
  auto get = test::start(store_->get("k"));
  ASSERT_TRUE(test::returns_unaided(get.result, path)) << "get waited on the FIFO";
  const auto got = get.result.get();
  EXPECT_ERROR(got, ErrorKind::Backend, "backend error: blob filesystem error");
  if (!got) {
    // The message holds the bare file name because the file is opened relative to its directory's
    // descriptor.
    EXPECT_EQ(got.error().source(), "open " + ref.substr(3) + ": not a regular file");
  }
  EXPECT_TRUE(absent(test::run(store_->head("k"))));

  // The superseded file is refused like a link: the row keeps naming it, and no new body is half in place.
  auto put = test::start(store_->put("k", Bytes::copy_of("next"), {}));
  ASSERT_TRUE(test::returns_unaided(put.result, path)) << "put waited on the superseded FIFO";
  EXPECT_ERROR(put.result.get(), ErrorKind::Backend, "backend error: blob filesystem error");
  EXPECT_EQ(ref_of("app:k"), ref);
  EXPECT_TRUE(fs::is_fifo(path));

  EXPECT_EQ(test::run(store_->del("k")), true);
  // symlink_status does not follow links, so this shows that nothing of any kind is left under the
  // name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // The delete has to leave the key usable: a new put gets a fresh file and the read works again.
  put_ok("k", "next");
  auto after = test::run(store_->get("k"));
  ASSERT_OK(after);
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ((*after)->str(), "next");
}

TEST_F(FsBlobTest, WhatTheStoreCreatesIsItsOwnersOnly) {
  // Under umask 022 plain creation would give 0755 and 0644, so the stricter modes found below
  // must come from the store itself. The umask belongs to the whole process and is restored before
  // the first ASSERT, which could otherwise return with it still changed.
  const mode_t saved = ::umask(022);
  // Neither "a" nor "b" exists, so the mode of the intermediate directory is checked as well.
  const std::string root = dir_.path() + "/a/b";
  auto store = open_store(*db_, root);
  auto put = test::run(store->put("k", Bytes::copy_of("body"), {}));
  ::umask(saved);
  ASSERT_OK(put);
  const std::string ref = ref_of("k");
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const std::string& d : {dir_.path() + "/a", root, root + "/" + ref.substr(0, 2)}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  EXPECT_EQ(mode_of(root + "/" + ref), 0600u);
}

TEST_F(FsBlobTest, KeysTheIndexCannotHoldAreRefusedBeforeAnyFile) {
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // after "a". Postgres text cannot hold a zero byte, and the error has to come before a file is
  // left behind.
  EXPECT_ERROR(test::run(store_->put(std::string("a\0b", 3), Bytes::copy_of("x"), {})), ErrorKind::Backend,
               "backend error: database error");
  EXPECT_EQ(files_under(root_), std::vector<std::string>{});
  EXPECT_EQ(db_->exec("SELECT key FROM tovik_fs_blobs").size(), 0u);
}

TEST_F(FsBlobTest, SweepRemovesOnlyOldOrphansTheStoreWrote) {
  put_ok("live");
  const std::string live = ref_of("app:live");
  // A row of another namespace in the same table. The sweep must count it as a reference, or one
  // store's sweep would delete another's live files.
  db_->exec("INSERT INTO tovik_fs_blobs (key, data_ref, content_type, etag, size) VALUES "
            "('other:x', 'cd/cd000000000000000000000000000001', 't', 'e', 1)");
  // Ages are measured from the fixture's clock, the one the store was opened with, so the boundary
  // cases do not depend on how long the test runs.
  const WallTime now = clock_->wall_now();
  const WallTime old = now - 2h;
  struct Entry {
    std::string path;
    WallTime mtime;
    bool removed;
  };
  const std::string own = "ab/ab000000000000000000000000000000";
  // The linked directory's name must not be the live file's (random) directory.
  const std::string linked = live.rfind("ef", 0) == 0 ? "e0" : "ef";
  // The age limit is strict: a file exactly ORPHAN_GRACE old stays, one a millisecond older goes,
  // and one dated in the future stays. The removed entries are the old orphan, the old .tmp file
  // and the one just past the limit, which makes the 3 expected below.
  std::vector<Entry> entries = {
      {own, old, true},
      {"ab/ab000000000000000000000000000001.tmp", old, true},
      {"ab/ab000000000000000000000000000002", now - ORPHAN_GRACE, false},
      {"ab/ab000000000000000000000000000003", now - ORPHAN_GRACE - 1ms, true},
      {"ab/ab000000000000000000000000000004", now + 1h, false},
      {"cd/cd000000000000000000000000000001", old, false},  // another namespace's row
      {live, old, false},
      // Not the store's: left whatever their age.
      {"stray.txt", old, false},
      {"ab0000000000000000000000000000000", old, false},
      {"notes/ab000000000000000000000000000005", old, false},
      {"AB/AB000000000000000000000000000006", old, false},
      {"ab/cd000000000000000000000000000007", old, false},
      {"ab/AB000000000000000000000000000008", old, false},
      {"ab/ab00000000000000000000000000000", old, false},
      {"ab/ab000000000000000000000000000009.bak", old, false},
      {"ab/readme", old, false},
      {"ab/nested/ab000000000000000000000000000010", old, false},
      {"elsewhere/" + linked + "/" + linked + "000000000000000000000000000011", old, false},
  };
  for (const auto& e : entries) {
    // Skips the live file, whose body would otherwise be replaced with "x"; the read at the end
    // still expects "v".
    if (!fs::exists(path_of(e.path))) write_file(path_of(e.path));
  }
  // A link named like a store directory, to a directory of old store-like files, and a link named like a
  // store file: neither is followed nor removed.
  fs::create_directory_symlink(root_ + "/elsewhere/" + linked, root_ + "/" + linked);
  fs::create_symlink(root_ + "/stray.txt", root_ + "/ab/ab000000000000000000000000000012");
  // Times are set after all files are written, since writing a file sets its modification time to
  // the present.
  for (const auto& e : entries) set_mtime(path_of(e.path), e.mtime);
  set_mtime(root_ + "/ab/ab000000000000000000000000000012", old);

  EXPECT_EQ(sweep_ok(), 3u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(path_of(e.path)), !e.removed) << e.path;
  EXPECT_TRUE(fs::is_symlink(root_ + "/ab/ab000000000000000000000000000012"));
  EXPECT_TRUE(fs::is_directory(root_ + "/ab/nested"));
  // Nothing is left to remove, so a second run changes nothing.
  EXPECT_EQ(sweep_ok(), 0u);
  EXPECT_EQ(test::run(store_->get("live"))->value().str(), "v");
  EXPECT_OK(test::run(store_->sweep()));
}

TEST_F(FsBlobTest, SweepWithoutRootOrDatabase) {
  fs::remove_all(root_);
  EXPECT_EQ(sweep_ok(), 0u) << "a missing root is an empty store";
  const std::string orphan = root_ + "/ab/ab000000000000000000000000000000";
  write_file(orphan);
  // Old enough to be removed in an ordinary sweep, so its survival below is due to the failing
  // database alone.
  set_mtime(orphan, clock_->wall_now() - 2h);
  db_->cut_off();
  // Without the rows a live file looks just like an orphan, so the sweep has to fail before it
  // deletes.
  auto swept = test::run(store_->sweep());
  EXPECT_FALSE(swept.has_value());
  EXPECT_TRUE(fs::exists(orphan)) << "without the referenced set nothing is removed";
}

TEST_F(FsBlobTest, ConcurrentPutsOfOneKeyLeaveOneRowAndOrphansTheSweepRemoves) {
  constexpr int kPuts = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kPuts; ++i) {
    threads.emplace_back([&, i] {
      // Every put has its own length, 100 to 119 bytes, so a row that named another put's file
      // would show as a size difference.
      auto put = test::run(store_->put("k", Bytes(std::string(100 + i, 'x')), {}));
      EXPECT_TRUE(put.has_value()) << put.error();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(db_->exec("SELECT key FROM tovik_fs_blobs").size(), 1u);
  const std::string live = ref_of("app:k");
  std::vector<std::string> files;
  for (const auto& f : files_under(root_)) {
    // 35 is the length of a finished reference; a leftover with ".tmp" would have 39 and is not
    // counted.
    if (f.size() == 35) files.push_back(f);
  }
  // Each put left its own file, because superseded files are kept for the sweep.
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kPuts));
  EXPECT_EQ(sweep_ok(), 0u) << "young orphans stay";
  clock_->advance(ORPHAN_GRACE);
  EXPECT_EQ(sweep_ok(), 0u) << "exactly the grace period old stays";
  clock_->advance(ORPHAN_GRACE);
  // Twenty files less the one the row names leaves 19 to remove.
  EXPECT_EQ(sweep_ok(), static_cast<std::uint64_t>(kPuts - 1));
  files.clear();
  for (const auto& f : files_under(root_)) {
    if (f.size() == 35) files.push_back(f);
  }
  EXPECT_EQ(files, std::vector<std::string>{live});
  EXPECT_EQ(test::run(store_->head("k"))->value().size, test::run(store_->get("k"))->value().size());
}

// The body of the crash test: puts until the parent kills this process.
TEST(FsBlobWorker, DISABLED_PutsUntilKilled) {
  // The DISABLED_ prefix keeps this out of an ordinary run. The crash test starts it by name in a
  // second process and passes its settings through the environment.
  const std::string url = test::worker_env("TOVIK_BLOB_URL");
  const std::string root = test::worker_env("TOVIK_BLOB_ROOT");
  const std::string pid_file = test::worker_env("TOVIK_BLOB_PID_FILE");
  ASSERT_FALSE(url.empty());
  auto pool = test::run(connect_pool(test::test_pool_settings(url, 8)));
  ASSERT_OK(pool);
  auto opened = FsBlob::open(BlobSettings{}, *pool, root);
  ASSERT_OK(opened);
  auto store = *opened;
  // Written only after the store is open, so the parent starts its countdown when puts are about
  // to begin.
  std::ofstream(pid_file) << ::getpid();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([store, t] {
      // The seed differs for each process and thread, so the four threads do not issue the same
      // puts.
      std::mt19937 gen(static_cast<unsigned>(::getpid() * 10 + t));
      for (int i = 0;; ++i) {
        // Bodies run from 0 to 262143 bytes over only eight keys, so a kill can hit both a large
        // write and the replacement of an existing row.
        const std::size_t size = gen() % (256 * 1024);
        (void)test::run(store->put("k" + std::to_string(gen() % 8), Bytes(std::string(size, 'b')), {}));
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(FsBlobTest, AProcessKilledMidPutNeverLeavesARowWithoutItsWholeFile) {
  const std::string pid_file = dir_.path() + "/worker.pid";
  // A fixed seed gives the same series of delays in every run, though the moment a kill lands
  // still depends on scheduling.
  std::mt19937 gen(7);
  for (int round = 0; round < 4; ++round) {
    // Otherwise the loop below could read the pid of the worker killed in the previous round.
    fs::remove(pid_file);
    test::WorkerProcess worker("FsBlobWorker.DISABLED_PutsUntilKilled",
                               {{"TOVIK_BLOB_URL", db_->url()}, {"TOVIK_BLOB_ROOT", root_}, {"TOVIK_BLOB_PID_FILE", pid_file}});
    pid_t pid = 0;
    // Waits at most 500 times 10 ms, about 5 seconds. A file that is missing or still empty leaves
    // pid at 0, and the loop goes on.
    for (int i = 0; i < 500 && pid == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream in(pid_file);
      in >> pid;
    }
    ASSERT_NE(pid, 0) << "the worker never started";
    // Between 20 and 219 ms of puts. All four rounds use the same root and database, so later
    // workers also replace rows that a killed one left.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + gen() % 200));
    ::kill(pid, SIGKILL);
    // Starts as true so that the expectation holds only if wait reports the killed worker as
    // failed.
    bool ok = true;
    worker.wait(&ok);
    EXPECT_FALSE(ok);
  }
  const auto rows = db_->exec("SELECT data_ref, size FROM tovik_fs_blobs");
  // With no rows the loop below would check nothing and still pass.
  EXPECT_GT(rows.size(), 0u) << "the worker committed nothing before it was killed";
  for (const auto& row : rows) {
    const std::string ref = *row.get<std::string>(0);
    std::error_code ec;
    // The error_code overload reports a missing file as a failed expectation and lets the
    // remaining rows be checked.
    const auto size = fs::file_size(path_of(ref), ec);
    EXPECT_FALSE(ec) << ref << " is missing";
    EXPECT_EQ(static_cast<std::int64_t>(size), *row.get<std::int64_t>(1)) << ref;
  }
}

TEST(FsBlobOpen, RootIsCreatedOrRefused) {
  TempDir dir;
  std::string url;
  require_server(&url);
  if (url.empty()) return;
  auto db = test::TestDatabase::create(url);
  ASSERT_TRUE(db);
  const std::string nested = dir.path() + "/a/b/c";
  ASSERT_OK(FsBlob::open(BlobSettings{}, db->pool(), nested));
  EXPECT_TRUE(fs::is_directory(nested));
  ASSERT_OK(FsBlob::open(BlobSettings{}, db->pool(), nested));  // an existing directory is accepted
  // A regular file in the way. Going through it gives "Not a directory", and using it as the root
  // gives "File exists".
  write_file(dir.path() + "/file");
  EXPECT_ERROR(FsBlob::open(BlobSettings{}, db->pool(), dir.path() + "/file/sub"), ErrorKind::Config,
               "configuration error: could not create blob root directory: Not a directory");
  EXPECT_ERROR(FsBlob::open(BlobSettings{}, db->pool(), dir.path() + "/file"), ErrorKind::Config,
               "configuration error: could not create blob root directory: File exists");
  auto store = FsBlob::open(BlobSettings{}, db->pool(), nested);
  ASSERT_OK(store);
  EXPECT_EQ(backend_report({*store}),
            (std::vector<BackendInfo>{
                {"blob", "filesystem", true, "local-dir, shared-mount-for-multi-replica, put-not-atomic-with-app-sql"}}));
}

// A second user plays the attacker in a directory that everyone may write, as /tmp. Objects would land
// in a root or store directory of that user's, who could then list them and swap one for a file of the
// same size: the store refuses such a root when it opens, before anything is made or written there.
TEST(FsBlobOpen, ARootAnotherUserMadeOrMayWriteIsRefused) {
  TOVIK_NEED_OTHER_USER();
  std::string url;
  require_server(&url);
  if (url.empty()) return;
  auto db = test::TestDatabase::create(url);
  ASSERT_TRUE(db);
  test::SharedDirectory shared;
  const std::string s = shared.path().string();
  // Two nested loops over the 16 hex digits make all 256 store directories, each writable by
  // everyone. DIR stands for the parent and is filled in by the function below.
  const std::string all_store_dirs =
      "for a in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do for b in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do "
      "mkdir -m 777 DIR/$a$b; done; done";
  auto in = [](std::string script, const std::string& dir) {
    // The search resumes at the start of the inserted text, so dir must not contain "DIR" itself
    // or the loop would not end.
    for (auto at = script.find("DIR"); at != std::string::npos; at = script.find("DIR", at)) script.replace(at, 3, dir);
    return script;
  };

  // arrange runs inside the loop, just before its case is opened, and says builds the expected
  // text from the root it returned.
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // returns the root
    std::function<std::string(const std::string&)> says;
  };
  const Case cases[] = {
      {"made by the other user, with its store directories",
       [&] {
         EXPECT_TRUE(shared.as_other("mkdir -m 777 theirs && " + in(all_store_dirs, "theirs")));
         return s + "/theirs";
       },
       [](const std::string& root) { return "blob root directory " + root + " is owned by tovik-other"; }},
      {"this user's, writable by everyone",
       [&] {
         fs::create_directory(s + "/loose");
         // Set explicitly because the umask would take write bits away from a newly created
         // directory.
         fs::permissions(s + "/loose", fs::perms(0777));
         return s + "/loose";
       },
       [](const std::string& root) {
         return "blob root directory " + root + " is writable by group and others (mode 0777)";
       }},
      {"this user's, holding a store directory that the other user made while it was writable",
       [&] {
         fs::create_directory(s + "/mine");
         fs::permissions(s + "/mine", fs::perms(0777));
         EXPECT_TRUE(shared.as_other("mkdir -m 777 mine/ab"));
         // Closing the root again makes it acceptable in itself, so only the other user's "ab"
         // inside it can be the reason for refusal.
         fs::permissions(s + "/mine", fs::perms(0700));
         return s + "/mine";
       },
       [](const std::string& root) {
         return "blob root directory " + root + " is not used: " + root + "/ab is owned by tovik-other";
       }},
      {"below a directory that the other user owns",
       [&] {
         // Mode 777 would let this user create "blobs" there, so the refusal is about who owns the
         // parent and not about missing permission.
         EXPECT_TRUE(shared.as_other("mkdir -m 777 their-parent"));
         return s + "/their-parent/blobs";
       },
       [&](const std::string& root) {
         return "blob root directory " + root + " is not used: the directory " + s +
                "/their-parent above it is owned by tovik-other";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.arrange();
    auto opened = FsBlob::open(BlobSettings{}, db->pool(), root);
    if (opened) {
      ADD_FAILURE() << "opened a root that another user could change";
      // A successful result has no error to inspect, so the checks below are skipped for this
      // case.
      continue;
    }
    EXPECT_EQ(opened.error().kind(), ErrorKind::Config);
    const std::string text = opened.error().to_string();
    EXPECT_NE(text.find(c.says(root)), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(s + "/their-parent/blobs")) << "nothing was made under the other user's directory";

  // A root made by hand, 0755 or 0700, in the shared directory, whose sticky bit keeps others from
  // replacing it, is the user's own.
  for (const fs::perms mode : {fs::perms(0755), fs::perms(0700)}) {
    // The mode appears in decimal in the name: 0755 gives by-hand-493 and 0700 gives by-hand-448.
    const std::string root = s + "/by-hand-" + std::to_string(static_cast<int>(mode));
    fs::create_directory(root);
    fs::permissions(root, mode);
    ASSERT_OK(FsBlob::open(BlobSettings{}, db->pool(), root));
  }
}

// A file is read whole whatever its length, also when the length the file states when opened is not
// what it holds (files under /proc state 0, as a file that grows while it is read would).
TEST(FsBlobFiles, ReadWhole) {
  TempDir dir;
  auto ops = blob::system_file_ops();
  // An empty file, a single byte, 4096 bytes, and 1048579 bytes, which is no multiple of a usual
  // buffer size.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{(1 << 20) + 3}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The first term repeats every 256 bytes; adding i >> 9 shifts the pattern every 512, so
    // neighbouring blocks of 4096 bytes differ and a block read twice or out of order is noticed.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + (i >> 9));
    const std::string path = dir.path() + "/f" + std::to_string(size);
    write_file(path, content);
    // The path is absolute, so the directory argument plays no part.
    auto got = ops->read_file_at(AT_FDCWD, path);
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(*got == content);
  }
  const std::string proc = "/proc/self/cmdline";
  std::ifstream in(proc, std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // If the plain read gave nothing, an empty result from the store's read would match and prove
  // nothing.
  ASSERT_FALSE(expected.empty());
  auto got = ops->read_file_at(AT_FDCWD, proc);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->view(), expected);
  auto missing = ops->read_file_at(AT_FDCWD, dir.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  // A file that does not exist must be told apart from other errors.
  EXPECT_TRUE(missing.error().missing());
}

TEST(FsBlobRefs, OwnFormOnly) {
  for (int i = 0; i < 100; ++i) {
    const std::string ref = blob::new_data_ref();
    ASSERT_TRUE(blob::is_own_data_ref(ref)) << ref;
    EXPECT_EQ(ref[15], '4');
    // The UUID's variant is its seventeenth hex digit, at offset 3 + 16 = 19 behind the directory
    // part, and is one of 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(ref[19]), std::string::npos) << ref;
  }
  EXPECT_NE(blob::new_data_ref(), blob::new_data_ref());
}

}  // namespace
}  // namespace tovik
