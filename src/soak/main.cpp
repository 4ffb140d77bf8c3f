// veldrun-soak: the deep check of every NVIDIA GPU in the machine: exact
// products on varied data over nearly all of each GPU's memory, bitwise
// comparison across GPUs of a kind and across each GPU's repeats, and every
// GPU's speed.
#include "soak_main.h"

int main(int argc, char** argv) { return soakMain(argc, argv); }
