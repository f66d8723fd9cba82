// The board log: where printk and LOG_* output goes (stderr until the host opens a file).
#pragma once
#include <cstddef>
#include <string>

namespace sim {

// Appends the log to path from now on; false (*error set) when it cannot be opened.
bool log_open(const std::string& path, std::string* error);
// Raw bytes to the log, whole writes kept together.
void log_write(const char* data, size_t len);

}  // namespace sim
