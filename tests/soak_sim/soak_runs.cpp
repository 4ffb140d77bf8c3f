// Running either program on a simulated node in a child process.
#include "soak_runs.h"

#include "driver/run_settings.h"
#include "driver/veldrun_main.h"
#include "soak/soak_main.h"

static Captured runOn(const SimNode& node, const std::string& program, const std::vector<std::string>& arguments,
                      const std::function<void()>& prepare, const std::function<int(int, char**)>& entry) {
  return runInChild([&]() {
    simReset();
    setUpSimNode(node);
    if (prepare) prepare();
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return entry(static_cast<int>(words.size()), argv.data());
  });
}

Captured runSoakOn(const SimNode& node, const std::vector<std::string>& arguments,
                   const std::function<void()>& prepare) {
  return runOn(node, "veldrun-soak", arguments, prepare, soakMain);
}

Captured runVeldrunOn(const SimNode& node, const std::vector<std::string>& arguments,
                      const std::function<void()>& prepare) {
  return runOn(node, "Veldrun", arguments, prepare, [](int argc, char** argv) {
    iterations = DEFAULT_ITERATIONS;
    iterStep = DEFAULT_ITER_STEP;
    failedDevice.store(NO_FAILED_DEVICE);
    return veldrunMain(argc, argv);
  });
}
