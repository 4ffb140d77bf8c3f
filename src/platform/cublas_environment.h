// The environment cuBLAS reads when a handle is created, cleared of what
// would let it emulate FP64 behind the math mode the program sets.
#pragma once

// Sets CUBLAS_EMULATE_DOUBLE_PRECISION=0 and removes
// CUBLAS_EMULATION_STRATEGY and CUBLAS_FIXEDPOINT_EMULATION_MANTISSA_BIT_COUNT
// from the process's environment. Call it on the main thread before the first
// CUDA or cuBLAS call: the environment may not be changed while other threads
// (the runtime's own included) can read it. Returns false when the
// environment could not be changed.
bool clearCublasEmulationRequest();
