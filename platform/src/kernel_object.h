// Base of every object that a HANDLE of this layer points to, so that
// CloseHandle can release any of them. Pieces of the layer that hand out
// handles of their own (serial ports, ...) derive from KernelObject.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

namespace plat {
namespace detail {

class KernelObject {
 public:
  static constexpr uint32_t kMagic = 0x4B4F424Au;  // "KOBJ"

  // kind: a four-character code of the derived type, so a handle can be
  // checked without RTTI (handles may cross module boundaries).
  explicit KernelObject(uint32_t kind) : kind_(kind) {}
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() { magic_ = 0; }

  bool Valid() const { return magic_ == kMagic; }
  uint32_t Kind() const { return kind_; }

  // The object behind a handle, or nullptr for NULL, INVALID_HANDLE_VALUE
  // (all bits set) or a handle that is not one of ours.
  static KernelObject* FromHandle(HANDLE h) {
    if (h == nullptr || h == reinterpret_cast<HANDLE>(~uintptr_t{0})) return nullptr;
    auto* obj = static_cast<KernelObject*>(h);
    return obj->Valid() ? obj : nullptr;
  }
  // The object behind a handle when it is of the given kind.
  template <class T>
  static T* FromHandleAs(HANDLE h) {
    KernelObject* obj = FromHandle(h);
    return (obj != nullptr && obj->kind_ == T::kKind) ? static_cast<T*>(obj) : nullptr;
  }
  HANDLE AsHandle() { return static_cast<HANDLE>(this); }

 private:
  volatile uint32_t magic_ = kMagic;
  const uint32_t kind_;
};

}  // namespace detail
}  // namespace plat
