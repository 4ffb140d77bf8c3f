// The stop handlers. The handler only stores the signal's number in a
// lock-free atomic, the one thing a handler may safely do here.
#include "stop_signal.h"

#include <csignal>

#include <atomic>

static std::atomic<int> requestedStop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free store");

extern "C" void onStopSignal(int number) { requestedStop.store(number, std::memory_order_relaxed); }

bool installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in the main thread returns early and sees the stop.
  action.sa_flags = 0;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

int stopSignal() { return requestedStop.load(std::memory_order_relaxed); }
