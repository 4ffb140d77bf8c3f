// The run's seed: given on the command line, derived from the UTC date (so
// that every node of a fleet checked on the same day multiplies the same
// data and their products can be compared), or drawn at random.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

enum class SeedSource { Random, Given, Daily };

// The record's and the header line's word for a source: "random", "given",
// "daily".
const char* seedSourceName(SeedSource source);

// The seed of a UTC date. A pure function of the date alone, the same on
// every node and with every version that keeps this formula (the man page
// gives it): a 64-bit mix of year * 10000 + month * 100 + day.
uint64_t dailySeed(int year, int month, int day);

// The UTC date of time as "YYYY-MM-DD", and its seed in *seed.
std::string utcDateAndSeed(std::time_t time, uint64_t* seed);

// A seed from the kernel's randomness, or from the time and process id
// where there is none: it need only differ between runs.
uint64_t randomSeed();
