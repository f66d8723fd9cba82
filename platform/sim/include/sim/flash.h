// Outside access to the flash model, for the bench and tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kFlashSize = 8u * 1024 * 1024;   // the DK's QSPI NOR
constexpr uint32_t kFlashPageSize = 4096;           // erase unit

// Opens (creating it erased when missing) the image behind the board's flash chip.
bool flash_open(const std::string& path, std::string* error);

enum class FlashFaultKind { None, Fail, PowerCut };
// Arm a fault at operation number op (counted from 1 across erases and writes since
// the chip started): Fail makes that operation return an error, PowerCut stops the
// board before that operation reaches the chip.
void flash_fault(FlashFaultKind kind, uint64_t op);
uint64_t flash_operation_count();
std::vector<uint32_t> flash_erase_counts();   // per 4 KiB page
uint64_t flash_nor_violations();              // writes that tried to set bits

}  // namespace sim
