// Restore of a persistent value whose data type changed since it was saved: the saved
// value is taken apart by its saved type (found by type GUID in a saved type table) and
// every item is written on its own into the item of the same path under the installed
// table. Items that no longer exist, cannot be typed or do not fit are passed over.
#pragma once
#include <cstdint>

class CLnkWatchServerR0;
class CLnkSymbolData;

// The path text of the value in path[0, pathLength) with room for pathRoom bytes (the
// text is extended in place and cut back again); `value` holds valueLength bytes of the
// saved value. Nothing is read outside the value or written outside an item's memory.
// The number of items written.
uint64_t LnkRestoreItemsByGuid(CLnkWatchServerR0* server, CLnkSymbolData* installed, const CLnkSymbolData* saved,
                               char* path, uint32_t pathLength, uint32_t pathRoom, const uint8_t* guid,
                               const uint8_t* value, uint32_t valueLength);
