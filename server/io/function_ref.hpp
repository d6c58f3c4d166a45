// A callable borrowed for the length of a call: what a function that calls
// back but keeps nothing takes. Unlike std::function it neither copies the
// callable nor allocates, and it costs one indirect call.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace io {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // The callable must outlive every call through this, as an argument does
  // the call it is passed to.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept  // implicit: passed as the callable itself would be
      : call_(&call<std::remove_reference_t<F>>) {
    using T = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<T>) {
      target_.function = reinterpret_cast<void (*)()>(&f);
    } else {
      target_.object = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
    }
  }

  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  union Target {
    void* object;
    void (*function)();
  };

  template <class T>
  static R call(Target target, Args... args) {
    if constexpr (std::is_function_v<T>) {
      return std::invoke(reinterpret_cast<T*>(target.function), std::forward<Args>(args)...);
    } else {
      return std::invoke(*static_cast<T*>(target.object), std::forward<Args>(args)...);
    }
  }

  Target target_;
  R (*call_)(Target, Args...);
};

}  // namespace io
