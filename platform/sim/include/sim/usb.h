// The USB bus between the board and the host computer, seen from the host side: the
// device as it enumerates, and the mass-storage unit the host reads and writes. Each
// access is carried out by the device's own stack (its USB thread, through the disk
// driver the firmware registered) and returns once the device has answered.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class MscResult {
    Ok,
    NotAttached,     // the device is not enabled on the bus, or has no unit
    NoMedia,         // the disk reports no medium
    WriteProtected,  // a write to a write-protected unit
    OutOfRange,      // beyond the unit's last sector
    Failed,          // the disk driver answered an error
};

const char* msc_result_name(MscResult r);

// Blocks until the device is enabled with a mass-storage unit, or stop_waiting() is called
// (then false).
bool usb_wait_attached();
bool usb_attached();
void usb_stop_waiting();

// The unit's geometry (sector count and size), as a host's READ CAPACITY.
MscResult usb_msc_capacity(uint32_t* sectors, uint32_t* sector_size);
// TEST UNIT READY with the write-protect bit of MODE SENSE: Ok or WriteProtected when
// ready, else the reason.
MscResult usb_msc_status();
MscResult usb_msc_read(uint32_t sector, uint32_t count, uint8_t* out);
MscResult usb_msc_write(uint32_t sector, uint32_t count, const uint8_t* data);
MscResult usb_msc_sync();  // SYNCHRONIZE CACHE

// What a host reads when it enumerates the device.
struct UsbDeviceView {
    bool enabled = false;
    std::vector<uint8_t> device_descriptor;  // 18 bytes
    uint16_t language = 0;
    std::string manufacturer, product, serial, configuration;
    uint8_t config_attributes = 0, config_power = 0;
    std::vector<std::string> functions;          // class instances in registration order
    std::vector<std::string> interface_strings;  // of the functions that have one
    std::string msc_disk, msc_vendor, msc_product, msc_revision;
};
UsbDeviceView usb_device_view();

// Tests only: forget the device's state (the stack must be disabled).
void usb_reset_for_tests();

}  // namespace sim
