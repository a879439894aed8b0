// The connection as a publisher announces it, in UADP discovery announcements and in
// the JSON "ua-connection" message.
#pragma once
#include <cstdint>

#include "os/mx_result.h"

class PubSubConnectionDataType;

// Whether the announced connection keeps its Address (UADP) or leaves it out (JSON).
enum class AnnouncedAddress : uint8_t { Kept, Dropped };

// The announced form of a connection, made in *announced (a copy through the binary
// encoding): without ConnectionProperties and ReaderGroups, with every writer group's
// GroupProperties and every dataset writer's DataSetWriterProperties emptied, and
// without Address when it is dropped. Codec and allocation failures are returned.
MxResult AnnouncedConnection(const PubSubConnectionDataType& connection, PubSubConnectionDataType* announced,
                             AnnouncedAddress address);
