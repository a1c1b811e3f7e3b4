#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg/pool.hpp"
#include "support/pg_fixture.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_support.hpp"

namespace tovik::test {

// Opens a pool or fails the test.
DbPool open_pool(const PoolSettings& settings);

// A plain connection outside any pool, named `monitor` for the server, for looking at the server
// while a pool is under test.
std::unique_ptr<pg::Connection> open_monitor(const std::string& url);

// Polls `query` (one int8 value) on `conn` until it returns `want` or `limit` passes; returns the last
// value seen.
std::int64_t wait_for_value(pg::Connection& conn, const std::string& query, std::int64_t want,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tovik::test
