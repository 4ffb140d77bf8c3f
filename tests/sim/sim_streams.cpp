// Streams and events of the simulated runtime. Work queued on a stream runs
// at once on the calling thread, so a stream is only its simulated clock (in
// microseconds): what is queued on it moves the clock on, an event records
// the clock, elapsed time is the difference of two records, and a stream
// that waits for an event moves its clock up to the event's record. Work
// queued at the calling thread's host time t starts no earlier than t; a
// host that waits for an event or a stream has its clock moved up to it, and
// an event whose record lies in the host's future is not ready yet.
//
// Handles stay valid memory until simReset, so that a stream or event used
// after its destruction, or on a device it does not belong to, is counted as
// a misuse of the calling thread's device and refused as a GPU would refuse
// it.
#include <cuda_runtime_api.h>

#include <algorithm>

#include "sim_state.h"

static SimDevice& currentDevice() { return simState().devices.at(static_cast<size_t>(simCurrentDevice())); }

// The misuse of the calling thread's device, refused with the runtime's
// status for a bad handle (callers hold the lock).
static cudaError_t misuse() {
  ++currentDevice().counts.misuses;
  return simFail(cudaErrorInvalidResourceHandle);
}

// Handles compared by address only, so that a stranger is never read.
static CUstream_st* findStream(cudaStream_t stream) {
  auto& streams = simState().streams;
  const auto found =
      std::find_if(streams.begin(), streams.end(), [&](const CUstream_st& kept) { return &kept == stream; });
  return found == streams.end() ? nullptr : &*found;
}

static CUevent_st* findEvent(cudaEvent_t event) {
  auto& events = simState().events;
  const auto found = std::find_if(events.begin(), events.end(), [&](const CUevent_st& kept) { return &kept == event; });
  return found == events.end() || found->destroyed ? nullptr : &*found;
}

double* simStreamClock(cudaStream_t stream) {
  SimDevice& device = currentDevice();
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
    return &device.defaultStreamClock;
  CUstream_st* const found = findStream(stream);
  if (found == nullptr || found->destroyed || found->device != simCurrentDevice()) {
    ++device.counts.misuses;
    return nullptr;
  }
  return &found->clock;
}

void simAdvance(double* clock, double microseconds) {
  *clock = std::max(*clock, simHostClock()) + microseconds;
  SimDevice& device = currentDevice();
  device.latestClock = std::max(device.latestClock, *clock);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int /*flags*/) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (simFaultArmed(SimCall::StreamCreate, simCurrentDevice())) return simFail(cudaErrorMemoryAllocation);
  // A new stream starts at the device's present.
  SimDevice& device = currentDevice();
  state.streams.push_back(CUstream_st{simCurrentDevice(), false, device.latestClock});
  ++device.counts.liveStreams;
  *stream = &state.streams.back();
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  CUstream_st* const found = findStream(stream);
  if (found == nullptr || found->destroyed) return misuse();
  found->destroyed = true;
  --state.devices.at(static_cast<size_t>(found->device)).counts.liveStreams;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  // The host may wait for a stream of any device.
  int device = simCurrentDevice();
  double reached = state.devices.at(static_cast<size_t>(device)).defaultStreamClock;
  if (stream != nullptr && stream != cudaStreamLegacy && stream != cudaStreamPerThread) {
    const CUstream_st* const found = findStream(stream);
    if (found == nullptr || found->destroyed) return misuse();
    device = found->device;
    reached = found->clock;
  }
  if (simFaultArmed(SimCall::StreamSynchronize, device)) return simFail(cudaErrorLaunchFailure);
  const cudaError_t sticky = state.devices.at(static_cast<size_t>(device)).stickyError;
  if (sticky != cudaSuccess) return simFail(sticky);
  simHostClock() = std::max(simHostClock(), reached);
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int /*flags*/) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  double* const clock = simStreamClock(stream);
  if (clock == nullptr) return simFail(cudaErrorInvalidResourceHandle);
  // The event may belong to another device: a stream can wait for another
  // GPU's work.
  const CUevent_st* const found = findEvent(event);
  if (found == nullptr) return misuse();
  // An event never recorded is complete: nothing to wait for.
  simAdvance(clock, 0.0);
  if (found->recorded && found->stamp > *clock) simAdvance(clock, found->stamp - *clock);
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (simFaultArmed(SimCall::EventCreate, simCurrentDevice())) return simFail(cudaErrorMemoryAllocation);
  state.events.push_back(CUevent_st{simCurrentDevice(), false, (flags & cudaEventDisableTiming) == 0, false, 0.0});
  ++currentDevice().counts.liveEvents;
  *event = &state.events.back();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  CUevent_st* const found = findEvent(event);
  if (found == nullptr) return misuse();
  found->destroyed = true;
  --state.devices.at(static_cast<size_t>(found->device)).counts.liveEvents;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  double* const clock = simStreamClock(stream);
  if (clock == nullptr) return simFail(cudaErrorInvalidResourceHandle);
  CUevent_st* const found = findEvent(event);
  // An event records a stream of its own device only.
  if (found == nullptr || found->device != simCurrentDevice()) return misuse();
  simAdvance(clock, 0.0);
  found->recorded = true;
  found->stamp = *clock;
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const CUevent_st* const found = findEvent(event);
  if (found == nullptr) return misuse();
  // The work is computed already; it has run only once the host's time has
  // reached its end.
  if (found->recorded && found->stamp > simHostClock()) return cudaErrorNotReady;
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const CUevent_st* const found = findEvent(event);
  if (found == nullptr) return misuse();
  if (simFaultArmed(SimCall::EventSynchronize, found->device)) return simFail(cudaErrorLaunchFailure);
  const cudaError_t sticky = state.devices.at(static_cast<size_t>(found->device)).stickyError;
  if (sticky != cudaSuccess) return simFail(sticky);
  if (found->recorded) simHostClock() = std::max(simHostClock(), found->stamp);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* milliseconds, cudaEvent_t start, cudaEvent_t end) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const CUevent_st* const first = findEvent(start);
  const CUevent_st* const last = findEvent(end);
  // Both recorded, with timing, on one device: anything else the runtime
  // refuses, and a program that times its work must never ask.
  if (milliseconds == nullptr || first == nullptr || last == nullptr || first->device != last->device ||
      !first->timing || !last->timing || !first->recorded || !last->recorded) {
    return misuse();
  }
  *milliseconds = static_cast<float>((last->stamp - first->stamp) / 1000.0);
  return cudaSuccess;
}
