// The USB device stack ("usbd"): a device context, its descriptors and configurations,
// and the class instances registered into them. Only what the firmware uses is here.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct device;

enum usbd_speed {
    USBD_SPEED_FS = 1,
    USBD_SPEED_HS = 2,
};

// Configuration attributes beyond the always-set reserved bit 7.
#define USB_SCD_SELF_POWERED 0x40
#define USB_SCD_REMOTE_WAKEUP 0x20

#define USB_DESC_STRING 0x03

enum usbd_str_desc_utype {
    USBD_DUT_STRING_LANG = 0,
    USBD_DUT_STRING_MANUFACTURER,
    USBD_DUT_STRING_PRODUCT,
    USBD_DUT_STRING_SERIAL_NUMBER,
    USBD_DUT_STRING_CONFIG,
    USBD_DUT_STRING_INTERFACE,
};

struct usbd_desc_node {
    struct usbd_desc_node* next;  // the context's list, the stack's own
    uint8_t idx;                  // string index, set by the stack when added
    uint8_t utype;                // enum usbd_str_desc_utype
    const void* ptr;              // language ids (uint16_t) or an ASCII string
    uint8_t bDescriptorType;
};

struct usbd_config_node {
    struct usbd_config_node* next;
    uint8_t bConfigurationValue;  // set by the stack when added
    uint8_t bmAttributes;         // reserved bit 7 included
    uint8_t bMaxPower;            // units of 2 mA
    struct usbd_desc_node* desc_nd;
};

enum usbd_msg_type {
    USBD_MSG_VBUS_READY = 0,
    USBD_MSG_VBUS_REMOVED,
    USBD_MSG_RESUME,
    USBD_MSG_SUSPEND,
    USBD_MSG_RESET,
};

struct usbd_msg {
    enum usbd_msg_type type;
    int status;
};

struct usbd_context;
typedef void (*usbd_msg_cb_t)(struct usbd_context* const ctx, const struct usbd_msg* const msg);

#ifdef __cplusplus
#define USBD_ZERO_INIT = {}
#else
#define USBD_ZERO_INIT
#endif

struct usbd_context {
    const char* name;
    const struct device* dev;  // the device controller
    uint16_t idVendor;
    uint16_t idProduct;
    // What the firmware gave the stack (read by the stack and by tests).
    uint16_t bcdDevice USBD_ZERO_INIT;
    uint8_t bDeviceClass USBD_ZERO_INIT, bDeviceSubClass USBD_ZERO_INIT, bDeviceProtocol USBD_ZERO_INIT;
    bool self_powered USBD_ZERO_INIT;
    bool initialized USBD_ZERO_INIT;
    bool enabled USBD_ZERO_INIT;
    struct usbd_desc_node* descriptors USBD_ZERO_INIT;
    struct usbd_config_node* fs_configs USBD_ZERO_INIT;
    usbd_msg_cb_t msg_cb USBD_ZERO_INIT;
    uint8_t next_string_idx USBD_ZERO_INIT;
    // Class instances by name, each with the configuration it was registered into.
    const char* class_names[8] USBD_ZERO_INIT;
    uint8_t class_cfgs[8] USBD_ZERO_INIT;
    uint8_t class_count USBD_ZERO_INIT;
};

#define USBD_DEVICE_DEFINE(device_name, udc_dev, vid, pid) \
    static struct usbd_context device_name = {.name = #device_name, .dev = (udc_dev), .idVendor = (vid), .idProduct = (pid)}

#define USBD_DESC_LANG_DEFINE(name)                          \
    static const uint16_t name##_langid = 0x0409;           \
    static struct usbd_desc_node name = {NULL, 0, USBD_DUT_STRING_LANG, &name##_langid, USB_DESC_STRING}

#define USBD_DESC_STRING_DEFINE(d_name, d_string, d_utype) \
    static struct usbd_desc_node d_name = {NULL, 0, (d_utype), (d_string), USB_DESC_STRING}

#define USBD_DESC_MANUFACTURER_DEFINE(d_name, d_string) \
    USBD_DESC_STRING_DEFINE(d_name, d_string, USBD_DUT_STRING_MANUFACTURER)
#define USBD_DESC_PRODUCT_DEFINE(d_name, d_string) \
    USBD_DESC_STRING_DEFINE(d_name, d_string, USBD_DUT_STRING_PRODUCT)
#define USBD_DESC_SERIAL_NUMBER_DEFINE(d_name) \
    USBD_DESC_STRING_DEFINE(d_name, NULL, USBD_DUT_STRING_SERIAL_NUMBER)
#define USBD_DESC_CONFIG_DEFINE(d_name, d_string) \
    USBD_DESC_STRING_DEFINE(d_name, d_string, USBD_DUT_STRING_CONFIG)

#define USBD_CONFIGURATION_DEFINE(name, attrib, power, desc_nd) \
    static struct usbd_config_node name = {NULL, 0, (uint8_t)(0x80 | (attrib)), (power), (desc_nd)}

int usbd_add_descriptor(struct usbd_context* uds_ctx, struct usbd_desc_node* dn);
int usbd_add_configuration(struct usbd_context* uds_ctx, enum usbd_speed speed, struct usbd_config_node* cd);
// -ENOENT: no class instance of that name; -EALREADY: registered before.
int usbd_register_class(struct usbd_context* uds_ctx, const char* name, enum usbd_speed speed, uint8_t cfg);
int usbd_device_set_code_triple(struct usbd_context* uds_ctx, enum usbd_speed speed, uint8_t base_class,
                                uint8_t subclass, uint8_t protocol);
int usbd_device_set_bcd_device(struct usbd_context* uds_ctx, uint16_t bcd);
int usbd_self_powered(struct usbd_context* uds_ctx, bool status);
int usbd_msg_register_cb(struct usbd_context* uds_ctx, usbd_msg_cb_t cb);
int usbd_init(struct usbd_context* uds_ctx);
bool usbd_can_detect_vbus(struct usbd_context* uds_ctx);
int usbd_enable(struct usbd_context* uds_ctx);
int usbd_disable(struct usbd_context* uds_ctx);

#ifdef __cplusplus
}
#endif
