// The port allocator (long-lived firmware blocks outside the Python heap).
#pragma once
#include <stddef.h>

extern "C" {
void* port_malloc(size_t size, bool dma_capable);
void port_free(void* ptr);
}
