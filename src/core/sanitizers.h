// Which sanitizer the build runs under, as either compiler says it: GCC defines macros, clang
// answers __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SERVICE_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SERVICE_ADDRESS_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define SERVICE_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVICE_THREAD_SANITIZED 1
#endif
#endif
