// Text as a JSON string, for the soak's record and the NVML evidence in it.
#pragma once

#include <cstdio>
#include <string>

// text quoted, with quotes, backslashes and control characters escaped; bytes
// from 0x80 up are passed as they are (UTF-8 stays UTF-8).
inline std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}
