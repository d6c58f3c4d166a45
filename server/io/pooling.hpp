// Whether freed buffer blocks and coroutine frames are kept for reuse. Under
// the sanitizers they are not: a block or frame parked in a pool is still
// live memory to AddressSanitizer, so a view used after its storage went back
// would go unseen, and ThreadSanitizer would see reuse across owners as
// races. HELLO_NO_POOLS turns pooling off in any build, so that valgrind sees
// every release too.
#pragma once

namespace io {

#if defined(HELLO_NO_POOLS) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPooling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kPooling = false;
#else
inline constexpr bool kPooling = true;
#endif
#else
inline constexpr bool kPooling = true;
#endif

}  // namespace io
