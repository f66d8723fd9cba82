// The status LED on LED1. The console-routing and status work adds the safe-mode
// window's blinking and the other status indications on top.
#include "supervisor/shared/status_led.h"

#include <zephyr/device.h>
#include <zephyr/drivers/gpio.h>

namespace {
const gpio_dt_spec led = {DEVICE_DT_GET(DT_NODELABEL(gpio0)), 28, GPIO_ACTIVE_LOW};
bool ready = false;
int lit = -1;  // unknown until first set
}  // namespace

void status_led_init(void) {
  if (ready) return;
  ready = gpio_pin_configure_dt(&led, GPIO_OUTPUT_INACTIVE) == 0;
  lit = 0;
}

void status_led_deinit(void) {
  if (!ready) return;
  gpio_pin_configure_dt(&led, GPIO_DISCONNECTED);
  ready = false;
  lit = -1;
}

void new_status_color(uint32_t rgb) {
  status_led_init();
  if (!ready) return;
  int on = rgb != 0 ? 1 : 0;
  if (on == lit) return;  // unchanged: no level change on the pin
  gpio_pin_set_dt(&led, on);
  lit = on;
}

// The DK has no separate receive/transmit LEDs.
void init_rxtx_leds(void) {}
