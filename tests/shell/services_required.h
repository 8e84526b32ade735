// The first line of a desktop test: it skips where the machine lacks what the test needs, and fails
// where the test script promised it (see missing_services in webview_harness.h), so a broken run
// never passes as a skipped one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "webview_harness.h"

#define MORVA_REQUIRE_SERVICES(services)                                         \
  do {                                                                           \
    const std::string missing_ = ::morva::test::missing_services(services);      \
    if (!missing_.empty()) {                                                     \
      if (::morva::test::services_promised()) FAIL() << missing_;                \
      GTEST_SKIP() << missing_;                                                  \
    }                                                                            \
  } while (0)
