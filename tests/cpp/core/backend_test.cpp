/*
 * Checks the helpers that work on a list of backend descriptors: names of primitives, a
 * maintenance pass over their sweeps, and the report. A fake descriptor stands for one primitive,
 * writes down when it is swept and can be told to fail, so one shared vector shows which sweeps
 * ran and in what order.
 */
#include "backend.hpp"

#include <vector>

#include "support/test_support.hpp"

namespace tovik {
namespace {

class FakeDescriptor final : public BackendDescriptor {
 public:
  // swept is a plain pointer to the test's vector, shared by the fakes in a list, and has to
  // outlive them.
  FakeDescriptor(Primitive p, std::optional<Error> sweep_error, std::vector<Primitive>* swept)
      : p_(p), sweep_error_(std::move(sweep_error)), swept_(swept) {}
  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return p_; }
  bool durable() const noexcept override { return p_ == Primitive::Blob; }
  std::string_view caveats() const noexcept override { return "in-process"; }
  asio::awaitable<Status> sweep() override {
    // Recorded before the error is returned, so a sweep that fails still shows as having run.
    swept_->push_back(p_);
    if (sweep_error_) co_return fail(*sweep_error_);
    co_return Status{};
  }

 private:
  Primitive p_;
  std::optional<Error> sweep_error_;
  std::vector<Primitive>* swept_;
};

TEST(Backend, PrimitiveNamesRoundTrip) {
  const char* names[] = {"kv", "queue", "blob", "auth", "config", "ratelimit", "schedule", "pubsub"};
  for (std::size_t i = 0; i < kAllPrimitives.size(); ++i) {
    // The enum values must equal their positions in kAllPrimitives, and names[] relies on the same
    // order.
    EXPECT_EQ(static_cast<std::size_t>(kAllPrimitives[i]), i);
    EXPECT_EQ(primitive_name(kAllPrimitives[i]), names[i]);
    EXPECT_EQ(primitive_from_name(names[i]), kAllPrimitives[i]);
  }
  EXPECT_EQ(primitive_from_name("KV"), std::nullopt);
}

TEST(Backend, MaintainRunsEverySweepAndReturnsTheFirstFailure) {
  std::vector<Primitive> swept;
  DescriptorList list;
  for (Primitive p : kAllPrimitives) {
    std::optional<Error> err;
    // Kv comes before Auth in the list, so its error is the one to be returned; the different
    // kinds make a mix-up visible.
    if (p == Primitive::Kv) err = Error::backend("kv sweep failed");
    if (p == Primitive::Auth) err = Error::unavailable("auth sweep failed");
    list.push_back(std::make_shared<FakeDescriptor>(p, err, &swept));
  }
  const Status s = test::run(maintain_once(list));
  EXPECT_ERROR(s, ErrorKind::Backend, "backend error: kv sweep failed");
  EXPECT_EQ(swept, std::vector<Primitive>(kAllPrimitives.begin(), kAllPrimitives.end()));

  swept.clear();
  // Without Kv the first failure is Auth's, which now sits behind sweeps that succeed.
  list.erase(list.begin());
  EXPECT_ERROR(test::run(maintain_once(list)), ErrorKind::Unavailable, "backend unavailable: auth sweep failed");
}

TEST(Backend, ReportFollowsListOrder) {
  std::vector<Primitive> swept;
  DescriptorList list;
  for (Primitive p : kAllPrimitives) list.push_back(std::make_shared<FakeDescriptor>(p, std::nullopt, &swept));
  const auto report = backend_report(list);
  ASSERT_EQ(report.size(), 8u);
  EXPECT_EQ(report[0], (BackendInfo{"kv", "memory", false, "in-process"}));
  // Only the Blob fake says it is durable, so a flag copied from the wrong descriptor would be
  // noticed.
  EXPECT_EQ(report[2], (BackendInfo{"blob", "memory", true, "in-process"}));
  EXPECT_EQ(report[7].primitive, "pubsub");
  EXPECT_TRUE(swept.empty()) << "the report touches no storage";
}

TEST(Backend, DefaultSweepSucceeds) {
  // Overrides everything but sweep(), so the base class version is what runs.
  struct Plain final : BackendDescriptor {
    std::string_view provider() const noexcept override { return "postgres"; }
    Primitive primitive() const noexcept override { return Primitive::Config; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }
  };
  EXPECT_OK(test::run(maintain_once({std::make_shared<Plain>()})));
}

}  // namespace
}  // namespace tovik
