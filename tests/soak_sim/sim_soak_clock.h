// The host name and the wall-clock time the simulated soak program reports,
// so that a test can play one node of a fleet on a given night. The program
// links with --wrap=time and --wrap=gethostname, so the soak's own calls come
// here; unset, both pass through to the real functions.
#pragma once

#include <ctime>
#include <string>

extern std::string simSoakHost;     // empty: the machine's own name
extern std::time_t simSoakEpoch;    // 0: the real clock; else the time at the program's start, UTC seconds
extern std::time_t simSoakStarted;  // the real clock when simSoakEpoch was set
