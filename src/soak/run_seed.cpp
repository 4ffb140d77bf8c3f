// The run's seed.
#include "run_seed.h"

#include <sys/random.h>
#include <unistd.h>

#include "soak/operands/exact_scheme.h"

// Only Random breaks out of the switch, so it and any value outside the three named cases read
// "random".
const char* seedSourceName(SeedSource source) {
  switch (source) {
    case SeedSource::Given:
      return "given";
    case SeedSource::Daily:
      return "daily";
    case SeedSource::Random:
      break;
  }
  return "random";
}

// The date is packed as the decimal digits YYYYMMDD, so each valid date gives its own number
// before the mix.
uint64_t dailySeed(int year, int month, int day) {
  const auto date =
      static_cast<uint64_t>(year) * 10000 + static_cast<uint64_t>(month) * 100 + static_cast<uint64_t>(day);
  // "veldrun" in ASCII keeps the daily seeds apart from small given ones.
  return mix64(date ^ 0x76656c6472756eULL);
}

// gmtime_r counts years from 1900 and months from 0, hence the adjustments; the 16-byte buffer
// holds the ten characters of the date and its terminator.
std::string utcDateAndSeed(std::time_t time, uint64_t* seed) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  *seed = dailySeed(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// A failed or short read of the kernel's randomness falls to the time and process id; the id goes
// into the upper 32 bits, so runs started in the same second still differ.
uint64_t randomSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  return static_cast<uint64_t>(std::time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
}
