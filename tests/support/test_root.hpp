// The root of a coroutine a test drives by hand, with no loop: it starts at
// once, and its frame stays, finished or waiting, until the root goes, so a
// test can ask whether it is done and never leaks one left waiting.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace tests {

class TestRoot {
 public:
  struct promise_type {
    TestRoot get_return_object() noexcept {
      return TestRoot(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  TestRoot() = default;
  TestRoot(TestRoot&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  TestRoot& operator=(TestRoot&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~TestRoot() {
    if (handle_) handle_.destroy();
  }

  bool done() const { return handle_ && handle_.done(); }

 private:
  explicit TestRoot(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace tests
