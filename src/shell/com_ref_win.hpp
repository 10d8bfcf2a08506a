#pragma once
// Win32: one owned reference of a COM interface, and the IUnknown of objects
// of our own, for the window, its dialogs and the tests' stand-in web view
// runtime.

#include <unknwn.h>

#include <atomic>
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

// IUnknown for an object of ours whose most derived interface is
// `Interface` (identified by `kIid`); it also answers for the interfaces
// `Interface` derives from (`Also`). It starts with one reference, which
// ComRef::adopt takes; the last Release deletes it. Any thread.
template <typename Interface, const IID& kIid, const IID&... Also>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid) || (IsEqualIID(iid, Also) || ...)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace shell::win
