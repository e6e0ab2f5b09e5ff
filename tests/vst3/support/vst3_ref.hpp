#pragma once
// Owning pointers to VST3 objects and a queryInterface that returns one.

#include <utility>

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::vst3_host {

namespace abi = corvellink::vst3;

// Holds one reference to a VST3 object and gives it back when it goes.
template <class T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller holds.
    static Ref adopt(T* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    Ref(const Ref& o) noexcept : p_(o.p_) {
        if (p_ != nullptr) p_->add_ref();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->release();
    }
    [[nodiscard]] T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// The object's `To` interface, or empty when it answers no to it.
template <class To, class From>
Ref<To> query(From* object) {
    if (object == nullptr) return {};
    void* found = nullptr;
    if (object->query_interface(To::uid.data(), &found) != abi::result_ok || found == nullptr) {
        return {};
    }
    return Ref<To>::adopt(static_cast<To*>(found));
}

}  // namespace corvellink::vst3_host
