// Whether this build runs under AddressSanitizer or ThreadSanitizer (GCC and
// clang spell it differently). Tests that do much work scale it down there:
// the sanitizers' findings do not grow with the count, their time and
// memory do. A compile-time constant; no state.
#pragma once

namespace quor {
namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
}  // namespace quor
