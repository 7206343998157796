// A test that needs a tool this machine may lack (nats-server, say): it is
// skipped where the tool is missing, except under KAVRIX_REQUIRE_ALL=1 (CI),
// where a missing tool is a failure, so that no part drops out unseen. The
// deliberate skips, which hold whatever is installed, are in tests/SKIPS.md.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kavrix::test {

inline bool require_all() {
  const char* v = std::getenv("KAVRIX_REQUIRE_ALL");
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace kavrix::test

#define KAVRIX_NEEDS(available, what)                                                   \
  do {                                                                                  \
    if (!(available)) {                                                                 \
      if (::kavrix::test::require_all()) FAIL() << what << " is missing (KAVRIX_REQUIRE_ALL=1)"; \
      GTEST_SKIP() << what << " is missing";                                            \
    }                                                                                   \
  } while (0)
