// Hardware information: the chip's unique identifier.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies up to length bytes of the 8-byte device id; answers the count copied.
ssize_t hwinfo_get_device_id(uint8_t* buffer, size_t length);

#ifdef __cplusplus
}
#endif
