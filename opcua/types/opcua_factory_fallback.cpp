// Empty structure table for builds without the generated structure classes; the
// generated table (a strong definition) replaces it.
#include "opcua/types/opcua_extension_object.h"

__attribute__((weak)) extern const OpcUaFactoryEntry g_OpcUaFactoryTable[1] = {{0, nullptr}};
__attribute__((weak)) extern const size_t g_OpcUaFactoryTableSize = 0;
