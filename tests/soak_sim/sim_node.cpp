// Setting up a simulated node.
#include "sim_node.h"

#include <cstdio>
#include <cstdlib>

struct NamedModel {
  const char* name;
  SimFaultModel model;
};
static const NamedModel MODELS[] = {
    {"operand-bit", SimFaultModel::OperandBitMultiplier},
    {"stuck-bit", SimFaultModel::StuckMemoryBit},
    {"wide-operands", SimFaultModel::WideOperandsMultiplier},
    {"transient", SimFaultModel::TransientElement},
    {"slow", SimFaultModel::Slow},
    {"negative-operands", SimFaultModel::NegativeOperands},
    {"wide-sums", SimFaultModel::WideSumAccumulator},
    {"schedule-dependent", SimFaultModel::ScheduleDependentSums},
};

const char* simFaultModelName(SimFaultModel model) {
  for (const NamedModel& named : MODELS) {
    if (named.model == model) return named.name;
  }
  return "?";
}

// Items are split at commas and each must be "<gpu>:<model>"; empty text yields no faults and
// true, and the same GPU may appear more than once.
bool parseSimFaults(const std::string& text, int gpus, std::vector<SimNodeFault>* faults, std::string* why) {
  faults->clear();
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(begin, end - begin);
    const size_t colon = item.find(':');
    // Without a colon the index is empty, so indexRead is false; the `indexRead &&` test then
    // keeps colon + 1 from being used.
    const std::string index = colon == std::string::npos ? "" : item.substr(0, colon);
    char* indexEnd = nullptr;
    const long gpu = std::strtol(index.c_str(), &indexEnd, 10);
    // strtol must consume the whole index and the GPU must be below gpus: with gpus 2, "1x:slow"
    // and "2:slow" both fail.
    const bool indexRead = !index.empty() && *indexEnd == '\0' && gpu >= 0 && gpu < gpus;
    bool modelRead = false;
    for (const NamedModel& named : MODELS) {
      if (indexRead && item.substr(colon + 1) == named.name) {
        faults->push_back({static_cast<int>(gpu), named.model});
        modelRead = true;
      }
    }
    if (!modelRead) {
      *why = "'" + item + "' is not <gpu>:<model> with a GPU below " + std::to_string(gpus) +
             " and a model among operand-bit, stuck-bit, wide-operands, transient, slow, negative-operands, "
             "wide-sums, schedule-dependent";
      return false;
    }
    // When the last item ends the text, end equals its size and the loop stops; a trailing comma
    // also ends the loop without error.
    begin = end + 1;
  }
  return true;
}

// PCI order reverses the ordinals: with 3 GPUs, index 0 is ordinal 2.
int simOrdinalOfIndex(const SimNode& node, int gpu) { return node.gpus - 1 - gpu; }

void setUpSimNode(const SimNode& node) {
  for (int ordinal = 0; ordinal < node.gpus; ++ordinal) {
    // The same reversal as simOrdinalOfIndex, so freeMemoryByGpu is read by PCI-ordered index.
    const auto gpu = static_cast<size_t>(node.gpus - 1 - ordinal);
    simAddDevice("Simulated H100", 9, 0,
                 gpu < node.freeMemoryByGpu.size() ? node.freeMemoryByGpu[gpu] : node.freeMemory);
    // Ordinal 0 sits on the highest bus, so index and ordinal differ.
    const int bus = 0x10 + 8 * (node.gpus - 1 - ordinal);
    char uuid[48];
    std::snprintf(uuid, sizeof uuid, "GPU-5e1d0000-0000-4000-8000-%012x", static_cast<unsigned>(bus));
    simSetDeviceIdentity(ordinal, 0, bus, 0, uuid, SIM_DEFAULT_SM_COUNT);
  }
  // Faults are armed only after every device exists, each at its GPU's ordinal.
  for (const SimNodeFault& fault : node.faults) simInjectFaultModel(simOrdinalOfIndex(node, fault.gpu), fault.model);
}
