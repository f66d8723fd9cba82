// The mass-storage class: logical units on named disks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct usbd_msc_lun {
    const char* disk;
    const char* vendor;    // SCSI inquiry, at most 8 characters
    const char* product;   // at most 16
    const char* revision;  // at most 4
    struct usbd_msc_lun* next;
};

// Adds a unit to the class instance "msc_0" (at start-up, before the stack is used).
void usbd_msc_lun_add(struct usbd_msc_lun* lun);

#ifdef __cplusplus
}
#endif

#define USBD_DEFINE_MSC_LUN(id, disk_name, t_vendor, t_product, t_revision)            \
    static struct usbd_msc_lun usbd_msc_lun_##id = {disk_name, t_vendor, t_product, t_revision, 0}; \
    __attribute__((constructor)) static void usbd_msc_lun_register_##id(void) {        \
        usbd_msc_lun_add(&usbd_msc_lun_##id);                                          \
    }
