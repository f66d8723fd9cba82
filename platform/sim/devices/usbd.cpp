// The board's USB device controller with the device stack on it: descriptors and
// configurations as the firmware gives them, the class instances it registers, the
// disk-access layer, and the mass-storage class serving the host's transfers on the
// stack's own USB thread (a firmware thread, so a transfer holds the virtual clock as
// work on the chip would).
#include <zephyr/kernel.h>
#include <zephyr/storage/disk_access.h>
#include <zephyr/sys/errno_values.h>
#include <zephyr/usb/class/usbd_msc.h>
#include <zephyr/usb/usbd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <sim/irq.h>
#include <sim/usb.h>

namespace {

// --- disk access --------------------------------------------------------------------

std::mutex g_disk_mu;
// Head of the registered disks, newest first, chained through the nodes' own next field. The nodes
// still belong to whoever registered them, so they must stay alive while they are on the list.
disk_info* g_disks = nullptr;

// A null name matches nothing. The lock is dropped on return, so the disk_access calls run the
// driver's functions without holding g_disk_mu.
disk_info* find_disk(const char* name) {
    std::lock_guard l(g_disk_mu);
    for (disk_info* d = g_disks; d != nullptr; d = d->next) {
        if (name != nullptr && std::strcmp(d->name, name) == 0) return d;
    }
    return nullptr;
}

// --- the stack ----------------------------------------------------------------------

const char* const kClassInstances[] = {"cdc_acm_0", "cdc_acm_1", "msc_0"};
// The interface strings the CDC ACM instances take from their UART devices' labels.
const char* interface_string_of(const char* cls) {
    if (std::strcmp(cls, "cdc_acm_0") == 0) return "Emberlyn Console";
    if (std::strcmp(cls, "cdc_acm_1") == 0) return "Emberlyn Data";
    return nullptr;
}

usbd_msc_lun* g_luns = nullptr;

enum class Op { Capacity, Status, Read, Write, Sync, Stop };

// One job for the USB thread. It lives on the submitter's stack, which works because submit blocks
// until done is set. A read puts its data at in and a write takes its data from out.
struct Request {
    Op op;
    uint32_t sector = 0, count = 0;
    uint8_t* in = nullptr;
    const uint8_t* out = nullptr;
    uint32_t* sectors = nullptr;
    uint32_t* sector_size = nullptr;
    sim::MscResult result = sim::MscResult::Failed;
    bool done = false;
};

// Host side and device side meet here. g_mu guards everything below; g_bus_mu keeps
// one transfer on the bus at a time.
std::mutex g_mu;
// Two kinds of waiter share this: submit waiting for its answer and usb_wait_attached waiting for
// a device. It needs notify_all, since notify_one could wake the wrong one.
std::condition_variable g_cv;
std::mutex g_bus_mu;
usbd_context* g_ctx = nullptr;  // the enabled device
Request* g_slot = nullptr;
bool g_stop_waiting = false;
// Set just before the thread is created and cleared by the thread as it answers Stop, so submit
// can refuse a request nobody would answer.
bool g_thread_running = false;

k_sem g_request_sem;
k_thread g_usb_thread;

bool class_registered(const usbd_context* ctx, const char* name) {
    for (uint8_t i = 0; i < ctx->class_count; ++i) {
        if (std::strcmp(ctx->class_names[i], name) == 0) return true;
    }
    return false;
}

// Transfers go to the first unit in the list. Null means no enabled device, no mass-storage class
// or no unit; serve reports all three as NotAttached.
usbd_msc_lun* active_lun() {
    std::lock_guard l(g_mu);
    if (g_ctx == nullptr || !class_registered(g_ctx, "msc_0")) return nullptr;
    return g_luns;
}

// Turns the driver's status into a result and brings the disk up on first use. After an init the
// status is read again, because the flags from before it no longer describe the disk.
sim::MscResult unit_status(const char* disk) {
    int st = disk_access_status(disk);
    if (st < 0) return sim::MscResult::Failed;
    if (st & DISK_STATUS_UNINIT) {
        if (disk_access_init(disk) != 0) return sim::MscResult::NoMedia;
        st = disk_access_status(disk);
        if (st < 0) return sim::MscResult::Failed;
    }
    // A missing medium outranks write protection, so a disk with both flags reports NoMedia. A
    // disk still uninitialised after a successful init counts as having no medium.
    if (st & (DISK_STATUS_NOMEDIA | DISK_STATUS_UNINIT)) return sim::MscResult::NoMedia;
    if (st & DISK_STATUS_WR_PROTECT) return sim::MscResult::WriteProtected;
    return sim::MscResult::Ok;
}

// Both figures are fetched before either is stored, so a failure leaves the caller's variables as
// they were. Either pointer may be null; serve passes null for the size when it needs just the
// sector count.
sim::MscResult unit_capacity(const char* disk, uint32_t* sectors, uint32_t* size) {
    uint32_t n = 0, s = 0;
    if (disk_access_ioctl(disk, DISK_IOCTL_GET_SECTOR_COUNT, &n) != 0) return sim::MscResult::Failed;
    if (disk_access_ioctl(disk, DISK_IOCTL_GET_SECTOR_SIZE, &s) != 0) return sim::MscResult::Failed;
    if (sectors) *sectors = n;
    if (size) *size = s;
    return sim::MscResult::Ok;
}

// One transfer, as the mass-storage class carries it out.
sim::MscResult serve(Request& r) {
    usbd_msc_lun* lun = active_lun();
    if (lun == nullptr) return sim::MscResult::NotAttached;
    const char* disk = lun->disk;
    sim::MscResult st = unit_status(disk);
    switch (r.op) {
    case Op::Status:
        return st;
    case Op::Capacity:
        // Write protection does not stop a capacity request, nor a read or a sync below.
        if (st == sim::MscResult::NoMedia || st == sim::MscResult::Failed) return st;
        return unit_capacity(disk, r.sectors, r.sector_size);
    case Op::Read:
    case Op::Write: {
        if (st == sim::MscResult::NoMedia || st == sim::MscResult::Failed) return st;
        if (r.op == Op::Write && st == sim::MscResult::WriteProtected) return st;
        uint32_t sectors = 0;
        if (unit_capacity(disk, &sectors, nullptr) != sim::MscResult::Ok) return sim::MscResult::Failed;
        // Written as a subtraction because sector + count can wrap in 32 bits. With 100 sectors,
        // sector 98 and count 3, 3 > 100 - 98 gives OutOfRange. The first test stops sector 101,
        // for which the subtraction itself would wrap.
        if (r.sector > sectors || r.count > sectors - r.sector) return sim::MscResult::OutOfRange;
        if (r.count == 0) return sim::MscResult::Ok;
        int rc = r.op == Op::Read ? disk_access_read(disk, r.in, r.sector, r.count)
                                  : disk_access_write(disk, r.out, r.sector, r.count);
        return rc == 0 ? sim::MscResult::Ok : sim::MscResult::Failed;
    }
    case Op::Sync:
        if (st == sim::MscResult::NoMedia || st == sim::MscResult::Failed) return st;
        return disk_access_ioctl(disk, DISK_IOCTL_CTRL_SYNC, nullptr) == 0 ? sim::MscResult::Ok
                                                                           : sim::MscResult::Failed;
    case Op::Stop:
        break;
    }
    return sim::MscResult::Failed;
}

void usb_thread_main(void*, void*, void*) {
    for (;;) {
        k_sem_take(&g_request_sem, K_FOREVER);
        Request* r;
        {
            std::lock_guard l(g_mu);
            r = g_slot;
        }
        if (r == nullptr) continue;
        // Copied now because r must not be read once done is published: the submitter can return
        // at once, and its stack frame goes with it.
        bool stop = r->op == Op::Stop;
        sim::MscResult res = stop ? sim::MscResult::Ok : serve(*r);
        {
            std::lock_guard l(g_mu);
            r->result = res;
            r->done = true;
            g_slot = nullptr;
            // Cleared in the same locked step as done, so by the time usbd_disable has its answer,
            // submit already refuses further requests.
            if (stop) g_thread_running = false;
        }
        g_cv.notify_all();
        if (stop) return;
    }
}

// Hands r to the USB thread and waits for its answer. from_firmware: the caller is a
// firmware thread (the stack's own disable), which may give the semaphore directly.
sim::MscResult submit(Request& r, bool from_firmware) {
    std::lock_guard bus(g_bus_mu);
    {
        std::unique_lock l(g_mu);
        // Checked under the same hold of g_mu that fills the slot. The thread clears
        // g_thread_running under that lock too, so a request cannot land in the slot after the
        // thread has gone.
        if (!g_thread_running) return sim::MscResult::NotAttached;
        // Stop has to pass with no device enabled, because usbd_disable clears g_ctx before
        // sending it.
        if (r.op != Op::Stop && g_ctx == nullptr) return sim::MscResult::NotAttached;
        g_slot = &r;
    }
    if (from_firmware) {
        k_sem_give(&g_request_sem);
    } else {
        sim::IsrScope isr;  // the controller's interrupt
        k_sem_give(&g_request_sem);
    }
    std::unique_lock l(g_mu);
    // The answer may be in before this wait starts; the predicate then lets it through without
    // sleeping.
    g_cv.wait(l, [&] { return r.done; });
    return r.result;
}

}  // namespace

extern "C" {

// Names identify disks, so a second disk under a taken name is refused even when it is a different
// node. The ops table must be there, but single functions in it may be null.
int disk_access_register(struct disk_info* disk) {
    if (disk == nullptr || disk->name == nullptr || disk->ops == nullptr) return -Z_EINVAL;
    if (find_disk(disk->name) != nullptr) return -Z_EALREADY;
    std::lock_guard l(g_disk_mu);
    disk->next = g_disks;
    g_disks = disk;
    return 0;
}

int disk_access_unregister(struct disk_info* disk) {
    std::lock_guard l(g_disk_mu);
    // Walks the links rather than the nodes, so removing the head needs no case of its own.
    // Matching is by address, not by name.
    for (disk_info** p = &g_disks; *p != nullptr; p = &(*p)->next) {
        if (*p == disk) {
            *p = disk->next;
            disk->next = nullptr;
            return 0;
        }
    }
    return -Z_EINVAL;
}

// An unknown name gives -Z_ENODEV and a driver without the function -Z_ENOTSUP; anything else is
// the driver's own answer, passed on unchanged. The status, read, write and ioctl calls follow the
// same pattern.
int disk_access_init(const char* pdrv) {
    disk_info* d = find_disk(pdrv);
    if (d == nullptr) return -Z_ENODEV;
    if (d->ops->init == nullptr) return -Z_ENOTSUP;
    return d->ops->init(d);
}

int disk_access_status(const char* pdrv) {
    disk_info* d = find_disk(pdrv);
    if (d == nullptr) return -Z_ENODEV;
    if (d->ops->status == nullptr) return -Z_ENOTSUP;
    return d->ops->status(d);
}

int disk_access_read(const char* pdrv, uint8_t* data_buf, uint32_t start_sector, uint32_t num_sector) {
    disk_info* d = find_disk(pdrv);
    if (d == nullptr) return -Z_ENODEV;
    if (d->ops->read == nullptr) return -Z_ENOTSUP;
    return d->ops->read(d, data_buf, start_sector, num_sector);
}

int disk_access_write(const char* pdrv, const uint8_t* data_buf, uint32_t start_sector, uint32_t num_sector) {
    disk_info* d = find_disk(pdrv);
    if (d == nullptr) return -Z_ENODEV;
    if (d->ops->write == nullptr) return -Z_ENOTSUP;
    return d->ops->write(d, data_buf, start_sector, num_sector);
}

int disk_access_ioctl(const char* pdrv, uint8_t cmd, void* buff) {
    disk_info* d = find_disk(pdrv);
    if (d == nullptr) return -Z_ENODEV;
    if (d->ops->ioctl == nullptr) return -Z_ENOTSUP;
    return d->ops->ioctl(d, cmd, buff);
}

void usbd_msc_lun_add(struct usbd_msc_lun* lun) {
    // Kept in definition order; this board has one unit.
    usbd_msc_lun** p = &g_luns;
    while (*p != nullptr) {
        // Linking a unit a second time would turn the list into a loop.
        if (*p == lun) return;
        p = &(*p)->next;
    }
    *p = lun;
}

int usbd_add_descriptor(struct usbd_context* ctx, struct usbd_desc_node* dn) {
    if (ctx == nullptr || dn == nullptr) return -Z_EINVAL;
    if (ctx->initialized) return -Z_EPERM;
    for (usbd_desc_node* d = ctx->descriptors; d != nullptr; d = d->next) {
        // A node already in the list must be turned away: clearing its next below would cut off
        // whatever follows it.
        if (d == dn) return -Z_EALREADY;
    }
    if (dn->bDescriptorType == USB_DESC_STRING) {
        // USB keeps string index 0 for the language list; the other strings count from 1 in the
        // order they are added. Language, manufacturer, product and serial number added to a
        // zeroed context get 0, 1, 2 and 3.
        if (dn->utype == USBD_DUT_STRING_LANG) {
            dn->idx = 0;
        } else {
            if (ctx->next_string_idx == 0) ctx->next_string_idx = 1;
            dn->idx = ctx->next_string_idx++;
        }
    }
    usbd_desc_node** p = &ctx->descriptors;
    while (*p != nullptr) p = &(*p)->next;
    dn->next = nullptr;
    *p = dn;
    return 0;
}

int usbd_add_configuration(struct usbd_context* ctx, enum usbd_speed speed, struct usbd_config_node* cd) {
    if (ctx == nullptr || cd == nullptr) return -Z_EINVAL;
    if (speed != USBD_SPEED_FS) return -Z_ENOTSUP;  // a full-speed controller
    if (ctx->initialized) return -Z_EPERM;
    // The value is the configuration's place in the list, starting at 1 because USB uses 0 for the
    // unconfigured state. With two already added, the walk ends at 3.
    uint8_t value = 1;
    usbd_config_node** p = &ctx->fs_configs;
    while (*p != nullptr) {
        if (*p == cd) return -Z_EALREADY;
        p = &(*p)->next;
        ++value;
    }
    cd->bConfigurationValue = value;
    if (cd->desc_nd != nullptr) {
        int r = usbd_add_descriptor(ctx, cd->desc_nd);
        // A description string the firmware has already added is accepted. Any other failure
        // returns before the configuration is linked, so it does not join the list.
        if (r != 0 && r != -Z_EALREADY) return r;
    }
    cd->next = nullptr;
    *p = cd;
    return 0;
}

// cfg is the bConfigurationValue of a configuration added earlier, so usbd_add_configuration has
// to come first. An unknown value gives -Z_ENODEV and an unknown class name -Z_ENOENT.
int usbd_register_class(struct usbd_context* ctx, const char* name, enum usbd_speed speed, uint8_t cfg) {
    if (ctx == nullptr || name == nullptr) return -Z_EINVAL;
    if (speed != USBD_SPEED_FS) return -Z_ENOTSUP;
    if (ctx->initialized) return -Z_EPERM;
    bool known = false;
    for (const char* c : kClassInstances) known = known || std::strcmp(c, name) == 0;
    if (!known) return -Z_ENOENT;
    bool have_cfg = false;
    for (usbd_config_node* c = ctx->fs_configs; c != nullptr; c = c->next) have_cfg = have_cfg || c->bConfigurationValue == cfg;
    if (!have_cfg) return -Z_ENODEV;
    if (class_registered(ctx, name)) return -Z_EALREADY;
    if (ctx->class_count >= sizeof ctx->class_names / sizeof ctx->class_names[0]) return -Z_ENOMEM;
    for (const char* c : kClassInstances) {
        // Stores the pointer from kClassInstances, not the caller's, so the caller's string need
        // not outlive the call.
        if (std::strcmp(c, name) == 0) ctx->class_names[ctx->class_count] = c;
    }
    ctx->class_cfgs[ctx->class_count++] = cfg;
    return 0;
}

int usbd_device_set_code_triple(struct usbd_context* ctx, enum usbd_speed speed, uint8_t base_class,
                                uint8_t subclass, uint8_t protocol) {
    if (ctx == nullptr) return -Z_EINVAL;
    if (speed != USBD_SPEED_FS) return -Z_ENOTSUP;
    if (ctx->initialized) return -Z_EPERM;
    ctx->bDeviceClass = base_class;
    ctx->bDeviceSubClass = subclass;
    ctx->bDeviceProtocol = protocol;
    return 0;
}

int usbd_device_set_bcd_device(struct usbd_context* ctx, uint16_t bcd) {
    if (ctx == nullptr) return -Z_EINVAL;
    if (ctx->initialized) return -Z_EPERM;
    ctx->bcdDevice = bcd;
    return 0;
}

// Accepted after usbd_init as well: usb_device_view merges the flag into the configuration's
// attributes when it is asked.
int usbd_self_powered(struct usbd_context* ctx, bool status) {
    if (ctx == nullptr) return -Z_EINVAL;
    ctx->self_powered = status;
    return 0;
}

int usbd_msg_register_cb(struct usbd_context* ctx, usbd_msg_cb_t cb) {
    if (ctx == nullptr) return -Z_EINVAL;
    if (ctx->msg_cb != nullptr) return -Z_EALREADY;
    ctx->msg_cb = cb;
    return 0;
}

// Freezes the context: from here on, new descriptors, configurations and classes, the code triple
// and bcdDevice are refused with -Z_EPERM. At least one configuration must exist by now.
int usbd_init(struct usbd_context* ctx) {
    if (ctx == nullptr) return -Z_EINVAL;
    if (ctx->initialized) return -Z_EALREADY;
    if (ctx->fs_configs == nullptr) return -Z_EINVAL;
    ctx->initialized = true;
    return 0;
}

// The simulated controller has no VBUS detection: the stack is enabled at once.
bool usbd_can_detect_vbus(struct usbd_context* ctx) {
    (void)ctx;
    return false;
}

// Needs usbd_init first. The USB thread is started before the context is published in g_ctx, so a
// host woken through g_cv finds a thread to answer it.
int usbd_enable(struct usbd_context* ctx) {
    if (ctx == nullptr || !ctx->initialized) return -Z_EPERM;
    std::unique_lock l(g_mu);
    if (ctx->enabled) return -Z_EALREADY;
    if (g_ctx != nullptr) return -Z_EBUSY;  // one controller
    if (!g_thread_running) {
        // A limit of 1 is enough, because g_bus_mu lets one request through at a time.
        k_sem_init(&g_request_sem, 0, 1);
        g_thread_running = true;
        // Released around the creation, because the new thread may run at once and locks g_mu
        // itself. Until g_ctx is set below, submit answers transfers with NotAttached.
        l.unlock();
        k_tid_t t = k_thread_create(&g_usb_thread, nullptr, 64 * 1024, usb_thread_main, nullptr, nullptr, nullptr,
                                    8, 0, K_NO_WAIT);
        l.lock();
        if (t == nullptr) {
            g_thread_running = false;
            return -Z_ENOMEM;
        }
        k_thread_name_set(t, "usbd");
    }
    ctx->enabled = true;
    g_ctx = ctx;
    l.unlock();
    g_cv.notify_all();
    return 0;
}

int usbd_disable(struct usbd_context* ctx) {
    if (ctx == nullptr) return -Z_EINVAL;
    {
        std::lock_guard l(g_mu);
        if (!ctx->enabled) return -Z_EALREADY;
        // Detached before the thread is stopped, so transfers submitted from now on get
        // NotAttached while Stop waits its turn on g_bus_mu.
        ctx->enabled = false;
        if (g_ctx == ctx) g_ctx = nullptr;
    }
    // The thread ends after the transfer in progress.
    Request stop{Op::Stop};
    submit(stop, true);
    // The thread has answered but may still be on its way out, and usbd_enable can use
    // g_usb_thread again only once it has ended.
    k_thread_join(&g_usb_thread, K_FOREVER);
    return 0;
}

}  // extern "C"

namespace sim {

const char* msc_result_name(MscResult r) {
    switch (r) {
    case MscResult::Ok: return "ok";
    case MscResult::NotAttached: return "not attached";
    case MscResult::NoMedia: return "no medium";
    case MscResult::WriteProtected: return "write protected";
    case MscResult::OutOfRange: return "out of range";
    case MscResult::Failed: return "failed";
    }
    return "?";
}

// The result is the attachment itself, not the reason for waking: with a device enabled it is true
// even after usb_stop_waiting.
bool usb_wait_attached() {
    std::unique_lock l(g_mu);
    g_cv.wait(l, [] { return (g_ctx != nullptr && g_thread_running) || g_stop_waiting; });
    return g_ctx != nullptr && g_thread_running;
}

bool usb_attached() {
    std::lock_guard l(g_mu);
    return g_ctx != nullptr && g_thread_running;
}

void usb_stop_waiting() {
    {
        // Set under g_mu so that a waiter cannot test the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard l(g_mu);
        g_stop_waiting = true;
    }
    g_cv.notify_all();
}

// Either pointer may be null. The USB thread writes through them while this call is blocked, and
// leaves them alone unless the result is Ok.
MscResult usb_msc_capacity(uint32_t* sectors, uint32_t* sector_size) {
    Request r{Op::Capacity};
    r.sectors = sectors;
    r.sector_size = sector_size;
    return submit(r, false);
}

MscResult usb_msc_status() {
    Request r{Op::Status};
    return submit(r, false);
}

MscResult usb_msc_read(uint32_t sector, uint32_t count, uint8_t* out) {
    Request r{Op::Read};
    r.sector = sector;
    r.count = count;
    r.in = out;
    return submit(r, false);
}

MscResult usb_msc_write(uint32_t sector, uint32_t count, const uint8_t* data) {
    Request r{Op::Write};
    r.sector = sector;
    r.count = count;
    r.out = data;
    return submit(r, false);
}

MscResult usb_msc_sync() {
    Request r{Op::Sync};
    return submit(r, false);
}

UsbDeviceView usb_device_view() {
    UsbDeviceView v;
    std::lock_guard l(g_mu);
    const usbd_context* ctx = g_ctx;
    if (ctx == nullptr) return v;
    v.enabled = true;
    uint8_t i_manufacturer = 0, i_product = 0, i_serial = 0;
    for (const usbd_desc_node* d = ctx->descriptors; d != nullptr; d = d->next) {
        if (d->bDescriptorType != USB_DESC_STRING) continue;
        const char* s = static_cast<const char*>(d->ptr);
        switch (d->utype) {
        case USBD_DUT_STRING_LANG: v.language = *static_cast<const uint16_t*>(d->ptr); break;
        // If the firmware adds two strings of one kind, the later one wins, for text and index
        // alike. A kind that is missing leaves index 0, which in USB means no string.
        case USBD_DUT_STRING_MANUFACTURER: v.manufacturer = s ? s : ""; i_manufacturer = d->idx; break;
        case USBD_DUT_STRING_PRODUCT: v.product = s ? s : ""; i_product = d->idx; break;
        case USBD_DUT_STRING_SERIAL_NUMBER: v.serial = s ? s : ""; i_serial = d->idx; break;
        default: break;
        }
    }
    uint8_t n_configs = 0;
    for (const usbd_config_node* c = ctx->fs_configs; c != nullptr; c = c->next) {
        if (++n_configs == 1) {
            v.config_attributes = static_cast<uint8_t>(c->bmAttributes | (ctx->self_powered ? USB_SCD_SELF_POWERED : 0));
            v.config_power = c->bMaxPower;
            if (c->desc_nd != nullptr && c->desc_nd->ptr != nullptr)
                v.configuration = static_cast<const char*>(c->desc_nd->ptr);
        }
    }
    // The 18-byte USB device descriptor, with 16-bit fields low byte first: a bcdDevice of 0x0123
    // goes out as 0x23, 0x01.
    v.device_descriptor = {18,
                           0x01,
                           0x00,
                           0x02,
                           ctx->bDeviceClass,
                           ctx->bDeviceSubClass,
                           ctx->bDeviceProtocol,
                           64,
                           static_cast<uint8_t>(ctx->idVendor),
                           static_cast<uint8_t>(ctx->idVendor >> 8),
                           static_cast<uint8_t>(ctx->idProduct),
                           static_cast<uint8_t>(ctx->idProduct >> 8),
                           static_cast<uint8_t>(ctx->bcdDevice),
                           static_cast<uint8_t>(ctx->bcdDevice >> 8),
                           i_manufacturer,
                           i_product,
                           i_serial,
                           n_configs};
    for (uint8_t k = 0; k < ctx->class_count; ++k) {
        v.functions.push_back(ctx->class_names[k]);
        // The two lists need not line up: cdc_acm_0, msc_0 and cdc_acm_1 give three functions but
        // two strings.
        if (const char* s = interface_string_of(ctx->class_names[k])) v.interface_strings.push_back(s);
    }
    // Makes the same choice as active_lun, which cannot be called here because it would lock g_mu
    // a second time.
    if (class_registered(ctx, "msc_0") && g_luns != nullptr) {
        v.msc_disk = g_luns->disk;
        v.msc_vendor = g_luns->vendor;
        v.msc_product = g_luns->product;
        v.msc_revision = g_luns->revision;
    }
    return v;
}

// Forgets the state rather than winding it down: no thread is stopped or joined, and neither the
// contexts nor g_luns are touched.
void usb_reset_for_tests() {
    std::lock_guard l(g_mu);
    g_ctx = nullptr;
    g_slot = nullptr;
    g_stop_waiting = false;
    g_thread_running = false;
    std::lock_guard d(g_disk_mu);
    g_disks = nullptr;
}

}  // namespace sim
