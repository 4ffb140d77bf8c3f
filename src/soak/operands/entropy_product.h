// Products compared bitwise on full-entropy data: the operands' fill on the
// GPU, the product's digest reduced on the GPU, and the host's search for
// the first element where two products differ.
//
// Such products cannot be checked against an exact value; every GPU of the
// same kind multiplies the same operands and their digests are compared.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

// Queues, on stream, the generation of A, B and C (each n x n, column-major)
// from (seed, productNumber) on the current device: random 52-bit fractions,
// both signs and exponents within [-ENTROPY_EXPONENT_SPREAD,
// ENTROPY_EXPONENT_SPREAD), so that no sum of order n overflows or becomes
// subnormal. Bitwise the same on every GPU for the same arguments.
void launchEntropyFill(uint64_t seed, uint64_t productNumber, uint32_t n, double* a, double* b, double* c,
                       cudaStream_t stream);

// Queues, on stream, the digest of the n x n product c: the sum modulo 2^64
// of a strong mix of each element's index and bits, added into *digest
// (device memory the caller zeroes first). The same whatever order the
// threads run in; any change to one element's bits changes it.
void launchProductDigest(const double* c, uint32_t n, unsigned long long* digest, cudaStream_t stream);

// Returns true, with the index of the first element where x and y differ
// bitwise in *index, when the count elements differ anywhere.
bool findFirstDifference(const double* x, const double* y, uint64_t count, uint64_t* index);
