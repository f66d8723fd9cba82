// The board's devicetree, reduced to what the firmware names: node identifiers for the
// nRF5340 DK's devices and the few properties read at build time.
//
// A node identifier is a plain token (DT_N_<nodelabel>); DEVICE_DT_GET in
// <zephyr/device.h> turns it into the address of the stand-in device object.
#pragma once

#define DT_NODELABEL(label) DT_N_##label

// Token pasting on an argument that is itself a macro call needs one more level.
#define DT_CAT(a, b) DT_CAT_(a, b)
#define DT_CAT_(a, b) a##b

// DT_PROP(node, prop): a property of a node (only those listed below exist).
#define DT_PROP(node_id, prop) DT_CAT(node_id, _P_##prop)
// Every node listed here is enabled on this board.
#define DT_NODE_HAS_STATUS(node_id, status) 1
#define DT_NODE_HAS_STATUS_OKAY(node_id) 1

// The DK's devices by node label:
//   gpio0, gpio1          GPIO ports P0 (32 pins) and P1 (16 pins)
//   uart0                 UARTE0, the board UART (board.UART())
//   cdc_acm_uart0/1       the USB CDC ACM console and data ports
//   mx25r64               the external QSPI NOR flash (8 MiB) carrying the drive
//   flash_controller      the SoC's internal flash (holds the firmware partitions)
#define DT_N_cdc_acm_uart0_P_label "Emberlyn Console"
#define DT_N_cdc_acm_uart1_P_label "Emberlyn Data"
#define DT_N_gpio0_P_ngpios 32
#define DT_N_gpio1_P_ngpios 16
#define DT_N_uart0_P_current_speed 115200
#define DT_N_mx25r64_P_size 67108864  /* bits, as the binding states it */
