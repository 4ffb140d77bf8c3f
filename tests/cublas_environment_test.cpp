// Clearing the site's request for FP64 emulation from the environment.
#include "platform/cublas_environment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

constexpr std::array<const char*, 3> VARIABLES = {"CUBLAS_EMULATE_DOUBLE_PRECISION", "CUBLAS_EMULATION_STRATEGY",
                                                  "CUBLAS_FIXEDPOINT_EMULATION_MANTISSA_BIT_COUNT"};

// The three variables as "NAME=value" or "NAME unset".
std::array<std::string, 3> current() {
  std::array<std::string, 3> values;
  for (size_t i = 0; i < VARIABLES.size(); ++i) {
    const char* value = std::getenv(VARIABLES[i]);  // NOLINT(concurrency-mt-unsafe): one thread
    values[i] = std::string(VARIABLES[i]) + (value != nullptr ? "=" + std::string(value) : " unset");
  }
  return values;
}

// Whatever the site set, afterwards the request reads 0 and the other two
// are gone, and a variable of another library is left alone.
TEST(CublasEnvironment, LeavesNoRequestForEmulation) {
  // Values a site might set: nothing, an empty value, the request itself, an
  // explicit no, and a request with its tuning.
  const std::array<std::array<const char*, 3>, 5> starts = {{{nullptr, nullptr, nullptr},
                                                             {"", "", ""},
                                                             {"1", nullptr, nullptr},
                                                             {"0", "performant", nullptr},
                                                             {"1", "eager", "55"}}};
  // NOLINTBEGIN(concurrency-mt-unsafe): the test runs on one thread
  setenv("CUBLASLT_LOG_LEVEL", "2", 1);
  for (const auto& start : starts) {
    for (size_t i = 0; i < VARIABLES.size(); ++i) {
      if (start[i] != nullptr) {
        setenv(VARIABLES[i], start[i], 1);
      } else {
        unsetenv(VARIABLES[i]);
      }
    }
    ASSERT_TRUE(clearCublasEmulationRequest());
    EXPECT_EQ(current(),
              (std::array<std::string, 3>{"CUBLAS_EMULATE_DOUBLE_PRECISION=0", "CUBLAS_EMULATION_STRATEGY unset",
                                          "CUBLAS_FIXEDPOINT_EMULATION_MANTISSA_BIT_COUNT unset"}));
  }
  EXPECT_STREQ(std::getenv("CUBLASLT_LOG_LEVEL"), "2");
  unsetenv("CUBLASLT_LOG_LEVEL");
  for (const char* name : VARIABLES) unsetenv(name);
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace
