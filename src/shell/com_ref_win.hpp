#pragma once
// Win32: one owned reference of a COM interface, for the window, its dialogs
// and the tests' stand-in web view runtime.

#include <unknwn.h>

#include <utility>

namespace shell::win {

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComRef& operator=(ComRef other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComRef() { reset(); }

  // Takes over the reference the caller holds of `p`.
  static ComRef adopt(T* p) {
    ComRef ref;
    ref.p_ = p;
    return ref;
  }
  // Takes a new reference of `p`.
  static ComRef share(T* p) {
    if (p != nullptr) p->AddRef();
    return adopt(p);
  }

  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  // For a call that hands out a reference: drops the one held first.
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // The object's interface U (identified by `iid`), or an empty reference.
  template <typename U>
  ComRef<U> as(const IID& iid) const {
    ComRef<U> other;
    if (p_ != nullptr) p_->QueryInterface(iid, reinterpret_cast<void**>(other.out()));
    return other;
  }
  // Hands out one more reference through `out`, as a COM getter does.
  template <typename U>
  HRESULT copy_to(U** out) const {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<U*>(p_);
    if (p_ != nullptr) p_->AddRef();
    return S_OK;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace shell::win
