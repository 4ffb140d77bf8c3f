// Running veldrun-soak, and Veldrun, in a child process on a simulated node,
// with their streams and exit status captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "sim_node.h"

// Runs veldrun-soak with arguments (the program name is added) on node.
// prepare, if given, runs after the node is set up: further faults or
// settings of the simulated platform.
Captured runSoakOn(const SimNode& node, const std::vector<std::string>& arguments,
                   const std::function<void()>& prepare = {});

// Runs Veldrun with arguments on node in the same way.
Captured runVeldrunOn(const SimNode& node, const std::vector<std::string>& arguments,
                      const std::function<void()>& prepare = {});
