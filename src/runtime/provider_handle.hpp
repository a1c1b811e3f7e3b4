#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "backend.hpp"

namespace tovik {

// One provider object seen through its primitive's interface and through BackendDescriptor. Both
// handles share ownership of the same object, so the runtime can never describe one provider and call
// another. Empty when no provider is supplied or built.
template <class Interface>
class ProviderHandle {
 public:
  ProviderHandle() = default;

  // T must implement both the primitive's interface and BackendDescriptor.
  template <class T>
    requires std::is_base_of_v<Interface, T> && std::is_base_of_v<BackendDescriptor, T>
  ProviderHandle(std::shared_ptr<T> provider)  // NOLINT: implicit, so a shared_ptr can be passed as is
      : provider_(provider), descriptor_(std::move(provider)) {}

  const std::shared_ptr<Interface>& provider() const noexcept { return provider_; }
  const std::shared_ptr<BackendDescriptor>& descriptor() const noexcept { return descriptor_; }
  explicit operator bool() const noexcept { return provider_ != nullptr; }

 private:
  std::shared_ptr<Interface> provider_;
  std::shared_ptr<BackendDescriptor> descriptor_;
};

}  // namespace tovik
