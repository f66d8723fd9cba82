// Least body until the Bluetooth adapter work replaces it: there is no adapter yet.
#include "supervisor/shared/bluetooth.h"

void bleio_reset(void) {}
void bleio_user_reset(void) {}
