#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tovik {

// An immutable byte string shared by reference: stores hand out another reference to the bytes they
// hold instead of copying them.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string bytes) : data_(std::make_shared<const std::string>(std::move(bytes))) {}
  static Bytes copy_of(std::string_view bytes) { return Bytes(std::string(bytes)); }

  std::string_view view() const noexcept { return data_ ? std::string_view(*data_) : std::string_view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }
  // True when both refer to the same stored bytes (not merely equal ones).
  bool shares_with(const Bytes& other) const noexcept { return data_ == other.data_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> data_;
};

}  // namespace tovik
