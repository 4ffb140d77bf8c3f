// The mark of a function that runs both in a kernel and on the host: the
// kernels' per-thread bodies, which the simulated platform runs on the host.
#pragma once

#if defined(__CUDACC__)
#define VELDRUN_HOST_DEVICE __host__ __device__
#else
#define VELDRUN_HOST_DEVICE
#endif
