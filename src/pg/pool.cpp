#include "pg/pool.hpp"

namespace tovik {

namespace detail {
class PoolState {
 public:
  PoolSettings settings;
};
}  // namespace detail

namespace {
DbFailure not_yet() { return DbFailure::other("not implemented yet"); }
}  // namespace

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  give_back();
  pool_ = std::move(other.pool_);
  conn_ = std::move(other.conn_);
  return *this;
}
PooledConn::~PooledConn() { give_back(); }
void PooledConn::discard() noexcept { conn_.reset(); }
void PooledConn::give_back() noexcept { conn_.reset(); }

asio::awaitable<DbResult<PooledConn>> DbPool::acquire() const { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<pg::Rows>> DbPool::query(std::string, pg::Params) const { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<std::uint64_t>> DbPool::execute(std::string, pg::Params) const { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<pg::Row>> DbPool::fetch_one(std::string, pg::Params) const { co_return db_fail(not_yet()); }
asio::awaitable<DbResult<std::optional<pg::Row>>> DbPool::fetch_optional(std::string, pg::Params) const {
  co_return db_fail(not_yet());
}
const PoolSettings& DbPool::settings() const noexcept { return state_->settings; }
DbPool::Stats DbPool::stats() const { return {}; }

Result<pg::ConnectOptions> pool_connect_options(const PoolSettings&) { return fail(Error::config("not implemented yet")); }
asio::awaitable<Result<DbPool>> connect_pool(PoolSettings) { co_return fail(Error::config("not implemented yet")); }

}  // namespace tovik
