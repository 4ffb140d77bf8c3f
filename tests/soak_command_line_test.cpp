// The soak's command line: every rule as a row of arguments and what they
// give, a setting or the one line that refuses them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soak/command_line.h"

namespace {

// Tests the soak tool's command-line reader, along with the duration parser, the daily seed and
// the usage text it relies on. readArguments turns a list of words into a C-style argv and passes
// it to readSoakCommandLine. Each refusal is a Row checked for the action, the exact one-line
// error and options left unchanged. The other tests read every option and its default, map UTC
// times to dates and seeds, run durations through parseDuration, and hold the usage text to eighty
// columns with every long option named.
struct Row {
  std::vector<std::string> arguments;
  CommandLineAction action;
  std::string error;  // for BadUsage: the whole line
};

// Takes its argument list by value, so it can prepend the program name and hand out writable
// pointers into its own copy.
CommandLineAction readArguments(std::vector<std::string> arguments, SoakOptions* options, std::string* error) {
  // The name goes in before any pointer is taken. An insert afterwards could reallocate the vector
  // and move short strings' buffers, leaving argv dangling.
  arguments.insert(arguments.begin(), "veldrun-soak");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // Non-const data() gives the char* that argv needs. The pointers stay valid while the local
  // arguments vector is alive, which covers the call below.
  for (std::string& word : arguments) argv.push_back(word.data());
  // argv ends in a null pointer after the last word, as C's main expects.
  argv.push_back(nullptr);
  // The count covers the program name and the words but not the closing null. For {"-g"} it is 2.
  return readSoakCommandLine(static_cast<int>(arguments.size()), argv.data(), options, error);
}

TEST(SoakCommandLine, RefusesEachBadOptionOrValueWithOneLineNamingIt) {
  // "-qx" shows short flags bundled and read letter by letter: q is accepted and x is refused.
  // "9000h" passes the syntax but exceeds 8784h, while the 23-digit hour count overflows and is
  // reported as not a duration at all. Errors from --gpus quote both the bad piece and the whole
  // list.
  const Row rows[] = {
      {{"--bogus"}, CommandLineAction::BadUsage, "unknown option '--bogus'"},
      {{"-x"}, CommandLineAction::BadUsage, "unknown option '-x'"},
      {{"-qx"}, CommandLineAction::BadUsage, "unknown option '-x'"},
      {{"--time"}, CommandLineAction::BadUsage, "option '--time' needs a value"},
      {{"-g"}, CommandLineAction::BadUsage, "option '-g' needs a value"},
      {{"--time", "5x"},
       CommandLineAction::BadUsage,
       "--time: '5x' is not a duration (a whole number with s, m or h, such as 90s, 30m or 2h)"},
      {{"--time=-5m"},
       CommandLineAction::BadUsage,
       "--time: '-5m' is not a duration (a whole number with s, m or h, such as 90s, 30m or 2h)"},
      {{"--time", "1.5h"},
       CommandLineAction::BadUsage,
       "--time: '1.5h' is not a duration (a whole number with s, m or h, such as 90s, 30m or 2h)"},
      {{"--time", "9000h"}, CommandLineAction::BadUsage, "--time: '9000h' is longer than 366 days"},
      {{"--time", "99999999999999999999999h"},
       CommandLineAction::BadUsage,
       "--time: '99999999999999999999999h' is not a duration (a whole number with s, m or h, such as 90s, 30m or "
       "2h)"},
      {{"--gpus", "1,,2"},
       CommandLineAction::BadUsage,
       "--gpus: '' in '1,,2' is not a GPU index (0 to 1023) or a range of them such as 4-7"},
      {{"--gpus", "7-4"}, CommandLineAction::BadUsage, "--gpus: the range '7-4' in '7-4' runs backwards"},
      {{"--gpus", "a"},
       CommandLineAction::BadUsage,
       "--gpus: 'a' in 'a' is not a GPU index (0 to 1023) or a range of them such as 4-7"},
      {{"--gpus", "1024"},
       CommandLineAction::BadUsage,
       "--gpus: '1024' in '1024' is not a GPU index (0 to 1023) or a range of them such as 4-7"},
      {{"--memory", "0"},
       CommandLineAction::BadUsage,
       "--memory: '0' is not within 1 to 100 (a percentage of free memory)"},
      {{"--memory", "101"},
       CommandLineAction::BadUsage,
       "--memory: '101' is not within 1 to 100 (a percentage of free memory)"},
      {{"--memory", " 50"},
       CommandLineAction::BadUsage,
       "--memory: ' 50' is not a whole number (a percentage of free memory)"},
      {{"--slow", "101"}, CommandLineAction::BadUsage, "--slow: '101' is not within 0 to 100 (a percentage)"},
      {{"--min-tflops", "0"},
       CommandLineAction::BadUsage,
       "--min-tflops: '0' is not a number above 0 and at most 1000000 (TFLOP/s)"},
      {{"--min-tflops", "1e3"},
       CommandLineAction::BadUsage,
       "--min-tflops: '1e3' is not a number above 0 and at most 1000000 (TFLOP/s)"},
      {{"--min-tflops", "nan"},
       CommandLineAction::BadUsage,
       "--min-tflops: 'nan' is not a number above 0 and at most 1000000 (TFLOP/s)"},
      {{"--min-tflops", "1.2.3"},
       CommandLineAction::BadUsage,
       "--min-tflops: '1.2.3' is not a number above 0 and at most 1000000 (TFLOP/s)"},
      {{"--min-free", "101"},
       CommandLineAction::BadUsage,
       "--min-free: '101' is not within 0 to 100 (a percentage of the most free memory among the GPU's kind)"},
      {{"--slowing", "-5"}, CommandLineAction::BadUsage, "--slowing: '-5' is not a whole number (a percentage)"},
      {{"--seed", "-1"}, CommandLineAction::BadUsage, "--seed: '-1' is not a whole number (or 'daily')"},
      {{"--seed", "0x10"}, CommandLineAction::BadUsage, "--seed: '0x10' is not a whole number (or 'daily')"},
      {{"--seed", "18446744073709551616"},
       CommandLineAction::BadUsage,
       "--seed: '18446744073709551616' is not within 0 to 18446744073709551615 (or 'daily')"},
      {{"--json="}, CommandLineAction::BadUsage, "--json: the file name is empty"},
      {{"--entropy-share", "95"},
       CommandLineAction::BadUsage,
       "--entropy-share: '95' is not within 10 to 90 (a percentage of the DGEMMs)"},
      {{"now"}, CommandLineAction::BadUsage, "unexpected argument 'now'"},
      // A bad option is refused even beside --help.
      {{"--help", "--memory", "0"},
       CommandLineAction::BadUsage,
       "--memory: '0' is not within 1 to 100 (a percentage of free memory)"},
  };
  for (const Row& row : rows) {
    SoakOptions options;
    // 77 differs from the default of 100, so a reader that resets or writes options before failing
    // is caught.
    options.memoryPercent = 77;  // untouched on failure
    std::string error;
    // Failures are labelled by the first argument only, so rows sharing a first word tell apart by
    // their error text.
    EXPECT_EQ(readArguments(row.arguments, &options, &error), row.action) << row.arguments[0];
    EXPECT_EQ(error, row.error) << row.arguments[0];
    EXPECT_EQ(options.memoryPercent, 77u) << row.arguments[0];
  }
}

TEST(SoakCommandLine, ReadsEveryOptionAndKeepsTheDefaultsOfTheRest) {
  SoakOptions options;
  std::string error;
  // An empty command line still returns Run and gives the defaults checked below.
  ASSERT_EQ(readArguments({}, &options, &error), CommandLineAction::Run);
  EXPECT_EQ(options.seconds, 300u);
  EXPECT_TRUE(options.gpus.empty());
  EXPECT_EQ(options.memoryPercent, 100u);
  EXPECT_EQ(options.entropyPercent, 50u);
  EXPECT_EQ(options.seedSource, SeedSource::Random);
  EXPECT_EQ(options.slowPercent, 10u);
  EXPECT_EQ(options.minTflops, 0.0);
  EXPECT_EQ(options.minFreePercent, 90u);
  EXPECT_EQ(options.slowingPercent, 10u);
  EXPECT_FALSE(options.failSlowing);
  EXPECT_EQ(options.jsonPath, "");
  EXPECT_FALSE(options.quiet);

  // In "6,0,2-4,3", 3 appears both inside the range 2-4 and on its own. The expected list
  // 0,2,3,4,6 shows the indices come back sorted with each GPU once.
  ASSERT_EQ(readArguments({"--time=2h", "--gpus", "6,0,2-4,3", "-m", "50", "--seed", "18446744073709551615", "--slow=0",
                           "--entropy-share", "70", "-j", "run.json", "-q"},
                          &options, &error),
            CommandLineAction::Run)
      << error;
  EXPECT_EQ(options.seconds, 7200u);
  EXPECT_EQ(options.gpus, (std::vector<uint32_t>{0, 2, 3, 4, 6}));
  EXPECT_EQ(options.memoryPercent, 50u);
  EXPECT_EQ(options.entropyPercent, 70u);
  EXPECT_EQ(options.seedSource, SeedSource::Given);
  EXPECT_EQ(options.seed, UINT64_MAX);
  EXPECT_EQ(options.slowPercent, 0u);
  EXPECT_EQ(options.jsonPath, "run.json");
  EXPECT_TRUE(options.quiet);
  // The same options object is reused from the previous reading, and only the fields named here
  // are checked.
  ASSERT_EQ(
      readArguments({"--min-tflops", "12.5", "--min-free=0", "--slowing", "25", "--fail-slowing"}, &options, &error),
      CommandLineAction::Run)
      << error;
  EXPECT_EQ(options.minTflops, 12.5);
  EXPECT_EQ(options.minFreePercent, 0u);
  EXPECT_EQ(options.slowingPercent, 25u);
  EXPECT_TRUE(options.failSlowing);
  // A fraction with no digit before the point is accepted as a number.
  ASSERT_EQ(readArguments({"--min-tflops", ".5"}, &options, &error), CommandLineAction::Run) << error;
  EXPECT_EQ(options.minTflops, 0.5);
  ASSERT_EQ(readArguments({"--seed", "daily"}, &options, &error), CommandLineAction::Run) << error;
  EXPECT_EQ(options.seedSource, SeedSource::Daily);
  // 'daily' is matched case-sensitively, so "Daily" is refused like any other non-number.
  EXPECT_EQ(readArguments({"--seed", "Daily"}, &options, &error), CommandLineAction::BadUsage);
  // rfind with position 0 only matches at the start, so this checks the error begins with the
  // option's prefix.
  EXPECT_EQ(error.rfind("--seed: ", 0), 0u) << error;
  // The scan restarts: a second reading does not carry the first's state.
  ASSERT_EQ(readArguments({"--version"}, &options, &error), CommandLineAction::Version);
  // With -h before -V the result is Help.
  ASSERT_EQ(readArguments({"-h", "-V"}, &options, &error), CommandLineAction::Help);
}

// A daily seed depends on the UTC date alone: the same all day on every
// node, another the next day, the year and the month included.
TEST(SoakSeed, TheDailySeedIsTheUtcDatesAndChangesAtUtcMidnight) {
  uint64_t justAfterMidnight = 0;
  uint64_t lateThatDay = 0;
  uint64_t nextDay = 0;
  // 2026-12-13T00:00:01Z, 23:59:59Z, and 2026-12-14T00:00:00Z.
  EXPECT_EQ(utcDateAndSeed(1797120001, &justAfterMidnight), "2026-12-13");
  EXPECT_EQ(utcDateAndSeed(1797206399, &lateThatDay), "2026-12-13");
  EXPECT_EQ(utcDateAndSeed(1797206400, &nextDay), "2026-12-14");
  EXPECT_EQ(justAfterMidnight, lateThatDay);
  EXPECT_NE(justAfterMidnight, nextDay);
  EXPECT_EQ(justAfterMidnight, dailySeed(2026, 12, 13));
  // Changing only the year, or only the month, must change the seed, so it depends on all of the
  // date and not just the day.
  EXPECT_NE(dailySeed(2026, 12, 13), dailySeed(2027, 12, 13));
  EXPECT_NE(dailySeed(2026, 12, 13), dailySeed(2026, 11, 13));
}

TEST(SoakCommandLine, DurationsTakeSecondsMinutesAndHours) {
  struct Case {
    const char* text;
    uint64_t seconds;
  };
  // A bare number counts as seconds. 8784h is 366 × 24 hours, the longest duration accepted.
  for (const Case& c : {Case{"0", 0}, Case{"45", 45}, Case{"90s", 90}, Case{"30m", 1800}, Case{"2h", 7200},
                        Case{"8784h", uint64_t{8784} * 3600}}) {
    uint64_t seconds = 1;
    std::string why;
    EXPECT_TRUE(parseDuration(c.text, &seconds, &why)) << c.text << ": " << why;
    EXPECT_EQ(seconds, c.seconds) << c.text;
  }
  // Rejected in turn: empty text, a unit alone, a space before the unit, a doubled unit, an
  // unknown unit, a sign, and one hour past the limit.
  for (const char* bad : {"", "m", "5 m", "5mm", "5d", "+5s", "8785h"}) {
    uint64_t seconds = 1;
    std::string why;
    EXPECT_FALSE(parseDuration(bad, &seconds, &why)) << bad;
    // The output was seeded with 1, so this shows a refused duration writes nothing.
    EXPECT_EQ(seconds, 1u) << bad;
  }
}

TEST(SoakCommandLine, TheUsageFitsEightyColumnsAndNamesEveryOption) {
  const std::string usage = soakUsage();
  size_t start = 0;
  while (start < usage.size()) {
    // The scan expects every line, the last included, to end in a newline.
    const size_t end = usage.find('\n', start);
    // Each line's length is measured without its newline, so a line of exactly 80 characters
    // passes.
    EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
    start = end + 1;
  }
  // Only long names are searched, so short forms such as -m or -j may go unlisted without failing
  // this test.
  for (const char* option : {"--time", "--gpus", "--memory", "--entropy-share", "--seed", "--slow", "--min-tflops",
                             "--min-free", "--slowing", "--fail-slowing", "--json", "--quiet", "--help", "--version"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

}  // namespace
