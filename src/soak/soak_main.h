// The soak's process entry, callable from the executable's main and from
// tests.
#pragma once

// Exit statuses.
constexpr int SOAK_PASSED = 0;
constexpr int SOAK_FAILED = 1;     // a GPU failed: wrong product, disagreement, failed call, slow
constexpr int SOAK_BAD_USAGE = 2;  // a bad option or value, before any GPU was touched
constexpr int SOAK_NOT_RUN = 3;    // nothing could be tested: no driver, no GPU, not one slot fits

// Runs the whole soak and returns the exit status; stopped by SIGINT or
// SIGTERM it returns 128 + the signal's number.
int soakMain(int argc, char** argv);
