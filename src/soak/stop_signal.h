// SIGINT and SIGTERM: they ask every GPU to stop before its next product;
// the run still ends with its lines and its record.
#pragma once

// Installs the handlers. Returns false if one cannot be installed.
bool installStopHandlers();

// The signal that asked for a stop, or 0.
int stopSignal();
