#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tovik {

// An immutable byte string shared by reference: stores hand out another reference to the bytes they
// hold instead of copying them. The bytes may live in whatever holds them already (a string, a
// database result, a buffer read from a file): a reference keeps that holder alive.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string bytes) {
    auto held = std::make_shared<const std::string>(std::move(bytes));
    size_ = held->size();
    data_ = std::shared_ptr<const char>(held, held->data());
  }
  // The bytes at `bytes`, kept alive and unchanged by `owner` for as long as any reference lasts.
  Bytes(std::shared_ptr<const void> owner, std::string_view bytes)
      : data_(std::move(owner), bytes.data()), size_(bytes.size()) {}
  static Bytes copy_of(std::string_view bytes) { return Bytes(std::string(bytes)); }

  std::string_view view() const noexcept { return std::string_view(data_.get(), size_); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string str() const { return std::string(view()); }
  // True when both refer to the same stored bytes (not merely equal ones).
  bool shares_with(const Bytes& other) const noexcept { return data_ == other.data_ && size_ == other.size_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  // Points at the first byte; shares ownership of whatever holds them.
  std::shared_ptr<const char> data_;
  std::size_t size_ = 0;
};

}  // namespace tovik
