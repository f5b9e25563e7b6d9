// LCD_SANITIZED is defined in builds under AddressSanitizer or ThreadSanitizer, whose shadow
// memory takes more address space than any limit a test would set on a program's memory.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LCD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LCD_SANITIZED 1
#endif
#endif
