// The board's USB device: a composite full-speed device with the CDC ACM console, the
// optional CDC ACM data port and the mass-storage unit on the internal drive, set up on
// the usbd stack once boot.py has run.
#include "supervisor/usb.h"

#include <zephyr/device.h>
#include <zephyr/sys/printk.h>
#include <zephyr/usb/class/usbd_msc.h>
#include <zephyr/usb/usbd.h>

#include "usb_disk.h"

namespace {

// The product's own identifiers under the chip maker's vendor id.
constexpr uint16_t kVendorId = 0x1915;
constexpr uint16_t kProductId = 0xEB01;
// Packed as binary-coded decimal, so this reads as release 04.03.
constexpr uint16_t kDeviceRelease = 0x0403;

USBD_DEVICE_DEFINE(emberlyn_usbd, nullptr, kVendorId, kProductId);
USBD_DESC_LANG_DEFINE(emberlyn_lang);
USBD_DESC_MANUFACTURER_DEFINE(emberlyn_mfr, "Nordic Semiconductor");
USBD_DESC_PRODUCT_DEFINE(emberlyn_product, "nRF5340 DK");
USBD_DESC_CONFIG_DEFINE(fs_cfg_desc, "FS Configuration");
// The power argument counts units of 2 mA, so 100 lets the device ask the host for up to 200 mA.
USBD_CONFIGURATION_DEFINE(emberlyn_fs_config, 0, 100, &fs_cfg_desc);

// These two flags are read when usb_init registers the classes; changing them later doesn't alter
// a device already set up.
bool console_enabled = true;
bool data_enabled = false;

// Follows the cable on controllers that can sense bus power: the device is enabled when VBUS
// appears and disabled when it goes. A failure is only printed, and the next VBUS message tries
// again.
void usb_msg_cb(usbd_context* const ctx, const usbd_msg* const msg) {
  if (msg->type == USBD_MSG_VBUS_READY) {
    if (usbd_enable(ctx) != 0) printk("Failed to enable device support\n");
  } else if (msg->type == USBD_MSG_VBUS_REMOVED) {
    if (usbd_disable(ctx) != 0) printk("Failed to disable device support\n");
  }
}

}  // namespace

// The mass-storage class finds its disk by name, so this must be the name in the record that
// usb_init registers. The three strings answer the host's SCSI inquiry, whose fields hold at most
// 8, 16 and 4 characters.
USBD_DEFINE_MSC_LUN(tavrin, kUsbDiskName, "Zephyr", "FlashDisk", "0.00")

bool usb_cdc_console_enabled(void) { return console_enabled; }
bool usb_cdc_data_enabled(void) { return data_enabled; }
// Has to be called before usb_init to have an effect on the device the host sees.
void usb_cdc_set_enabled(bool console, bool data) {
  console_enabled = console;
  data_enabled = data;
}

void usb_set_defaults(void) { usb_cdc_set_enabled(true, false); }
void usb_setup_with_vm(void) {}
bool usb_connected(void) { return false; }
void usb_disconnect(void) {}

// Builds the device step by step and stops at the first failure, leaving the steps already done in
// place. The order matters: classes attach to a configuration that must exist, and usbd_init comes
// once the whole device is described.
void usb_init(void) {
  usbd_context* ctx = &emberlyn_usbd;
  int err;
  printk("Initializing USB\n");
  printk("Adding language descriptor\n");
  if ((err = usbd_add_descriptor(ctx, &emberlyn_lang)) != 0) {
    printk("Failed to initialize language descriptor (%d)\n", err);
    return;
  }
  if ((err = usbd_add_descriptor(ctx, &emberlyn_mfr)) != 0) {
    printk("Failed to initialize manufacturer descriptor (%d)\n", err);
    return;
  }
  if ((err = usbd_add_descriptor(ctx, &emberlyn_product)) != 0) {
    printk("Failed to initialize product descriptor (%d)\n", err);
    return;
  }
  // The serial objects of usb_cdc come with that module; the ports themselves are the
  // stand-in's CDC ACM UARTs, used by the console as they are.
  if ((err = disk_access_register(usb_disk_info())) != 0) {
    printk("Failed to register disk access %d\n", err);
    return;
  }
  printk("Adding Full-Speed configuration\n");
  if (usbd_add_configuration(ctx, USBD_SPEED_FS, &emberlyn_fs_config) != 0) {
    printk("Failed to add Full-Speed configuration\n");
    return;
  }
  printk("Registering Full-Speed cdc_acm class\n");
  // The final 1 is the number of the configuration the class joins. A port that is switched off is
  // skipped by the short circuit and doesn't count as a failure.
  if ((console_enabled && usbd_register_class(ctx, "cdc_acm_0", USBD_SPEED_FS, 1) != 0) ||
      (data_enabled && usbd_register_class(ctx, "cdc_acm_1", USBD_SPEED_FS, 1) != 0)) {
    printk("Failed to add register classes\n");
    return;
  }
  if ((err = usbd_register_class(ctx, "msc_0", USBD_SPEED_FS, 1)) != 0) {
    printk("Failed to add register MSC class %d\n", err);
    return;
  }
  // This triple marks a composite device that uses interface association descriptors. The host
  // needs it to treat the two interfaces of a CDC ACM port as one function.
  usbd_device_set_code_triple(ctx, USBD_SPEED_FS, 0xEF, 0x02, 0x01);
  usbd_device_set_bcd_device(ctx, kDeviceRelease);
  printk("Setting self powered\n");
  usbd_self_powered(ctx, false);
  printk("Registering callback\n");
  // Registered ahead of usbd_init, so that a VBUS message sent as soon as the stack runs finds its
  // handler.
  if (usbd_msg_register_cb(ctx, usb_msg_cb) != 0) {
    printk("Failed to register message callback\n");
    return;
  }
  printk("usbd_init\n");
  if (usbd_init(ctx) != 0) {
    printk("Failed to initialize device support\n");
    return;
  }
  printk("USB initialized\n");
  // Without VBUS detection no ready message will come to trigger usb_msg_cb, so the device is
  // enabled here. Otherwise enabling is left to the callback.
  if (!usbd_can_detect_vbus(ctx)) {
    if (usbd_enable(ctx) != 0) {
      printk("Failed to enable device support\n");
      return;
    }
    printk("usbd enabled\n");
  }
}

usbd_context* usb_device_context(void) { return &emberlyn_usbd; }

void usb_reset_for_tests(void) {
  usbd_context* ctx = &emberlyn_usbd;
  // Disabling needs the context's old state, so it comes before the context is overwritten.
  if (ctx->enabled) usbd_disable(ctx);
  *ctx = usbd_context{.name = ctx->name, .dev = ctx->dev, .idVendor = kVendorId, .idProduct = kProductId};
  usbd_desc_node* const nodes[] = {&emberlyn_lang, &emberlyn_mfr, &emberlyn_product, &fs_cfg_desc};
  // The nodes are static and keep their list links from the last set-up; they are cleared so that
  // usb_init can add them to the emptied context again.
  for (usbd_desc_node* d : nodes) {
    d->next = nullptr;
    d->idx = 0;
  }
  emberlyn_fs_config.next = nullptr;
  usb_disk_reset();
  usb_set_defaults();
}
