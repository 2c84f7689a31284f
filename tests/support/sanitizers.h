// What the tests are built with, for tests that must scale their inputs or
// skip a step that a sanitizer's runtime disturbs.
#pragma once

namespace brisk::test_support {

// Whether this test (and so the binary it runs) is built with AddressSanitizer.
inline bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace brisk::test_support
