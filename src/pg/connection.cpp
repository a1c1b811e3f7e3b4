#include "pg/connection.hpp"

namespace tovik::pg {

class Connection::Impl {};

namespace {
DbFailure not_yet() { return DbFailure::other("not implemented yet"); }
}  // namespace

std::optional<std::string> ConnectOptions::get(std::string_view keyword) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : pairs) if (k == keyword) out = v;
  return out;
}
void ConnectOptions::set(std::string keyword, std::string value) {
  std::erase_if(pairs, [&](const auto& p) { return p.first == keyword; });
  pairs.emplace_back(std::move(keyword), std::move(value));
}
DbResult<ConnectOptions> parse_connection_string(const std::string&) { return db_fail(not_yet()); }

asio::awaitable<DbResult<std::unique_ptr<Connection>>> Connection::connect(ConnectOptions, Clock::time_point) {
  co_return db_fail(not_yet());
}
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;
asio::awaitable<DbResult<Rows>> Connection::query(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<std::uint64_t>> Connection::execute(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<Row>> Connection::fetch_one(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<std::optional<Row>>> Connection::fetch_optional(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbStatus> Connection::execute_script(std::string) { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<Transaction>> Connection::begin() { co_return db_fail(not_yet()); }
bool Connection::broken() const noexcept { return true; }
bool Connection::reusable() const noexcept { return false; }
bool Connection::in_transaction() const noexcept { return false; }
int Connection::backend_pid() const noexcept { return 0; }
int Connection::server_version() const noexcept { return 0; }
void Connection::close() noexcept {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  conn_ = std::exchange(other.conn_, nullptr);
  return *this;
}
Transaction::~Transaction() = default;
asio::awaitable<DbResult<Rows>> Transaction::query(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<std::uint64_t>> Transaction::execute(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<Row>> Transaction::fetch_one(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<std::optional<Row>>> Transaction::fetch_optional(std::string, Params) { co_return db_fail(not_yet()); }
asio::awaitable<DbStatus> Transaction::commit() { co_return db_fail(not_yet()); }
asio::awaitable<DbStatus> Transaction::rollback() { co_return db_fail(not_yet()); }

}  // namespace tovik::pg
