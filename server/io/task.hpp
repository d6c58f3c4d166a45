// Coroutine types for the connection code.
//
// `Task<T>` is a lazy, awaitable coroutine: it starts when awaited and resumes its
// awaiter by symmetric transfer when it ends, so deep call chains never grow the
// stack. `Detached` is the root coroutine of a connection: it starts at once,
// and its frame frees itself when the coroutine returns.
//
// Lazy start makes reference parameters safe: a task is awaited where it is
// created, so its caller stays suspended, with every object the references
// point to, until the task has ended. Never keep a Task to await it later.
//
// Frames come from a per-thread free list: a connection awaits a few nested tasks
// per request, and recycling their frames keeps the request path free of malloc.
// Every frame is created and destroyed on the loop thread that owns the connection.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

namespace io {

namespace frame_pool {
void* allocate(std::size_t size);
void release(void* p, std::size_t size) noexcept;
}  // namespace frame_pool

struct PooledFrame {
  static void* operator new(std::size_t size) { return frame_pool::allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { frame_pool::release(p, size); }
};

template <class T>
class Task;

namespace detail {

template <class T>
struct TaskPromiseBase : PooledFrame {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
  T value{};
  Task<T> get_return_object() noexcept;
  void return_value(T v) noexcept { value = std::move(v); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) noexcept : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() {
    auto& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(p.value);
  }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<TaskPromise<T>>::from_promise(*this)};
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<TaskPromise<void>>::from_promise(*this)};
}
}  // namespace detail

// Reports a connection's coroutine ended by an exception (see log.hpp).
void log_connection_failure(std::exception_ptr failure) noexcept;

// The root coroutine of a connection, which nobody awaits. An exception that
// escapes it (an allocation that failed, most likely: a frame, a buffer's
// growth, a record of the loop) ends this connection only: by the time
// `unhandled_exception` runs, unwinding has destroyed the body's locals, so
// the stream has closed the way it always does and every buffer and nested
// frame is freed; then the frame frees itself. The loop and its other
// connections carry on. (The call that creates the frame throws when the
// frame itself cannot be had: its caller closes the socket.)
struct Detached {
  struct promise_type : PooledFrame {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { log_connection_failure(std::current_exception()); }
  };
};

}  // namespace io
