// UADP discovery announcements of a publisher: the dataset metadata of a dataset
// writer, the connection with its writer groups and dataset writers, and the
// connection's status. Each is one network message of type discovery
// announcement with an unsecured security header, written whole into a buffer;
// the reader takes such a message apart again (for subscribers and tools that
// collect what publishers announce).
#pragma once
#include <cstdint>

#include "os/mx_result.h"
#include "pubsub/uadp_settings.h"

class DataSetMetaDataType;
class PubSubConnectionDataType;
template <typename T>
class OpcUaArray;

// Announcement types (the first byte after the security header).
constexpr uint8_t kUadpAnnounceMetaData = 2;
constexpr uint8_t kUadpAnnounceConnection = 4;
constexpr uint8_t kUadpAnnounceApplication = 5;
// ApplicationInformationType of the status announcement.
constexpr uint16_t kUadpApplicationInfoStatus = 2;
// Network message type bits (ExtendedFlags2 bits 2-4) of an announcement.
constexpr uint8_t kUadpNetworkMessageAnnouncement = 2;

// The writers put one whole announcement into buffer (capacity bytes) and set
// *length; with a null buffer they only measure (*length gets the size).
// Failures: MX_E_SIZE when the buffer is too small, the codec's failure of a
// structure, MX_E_POINTER without length.
// Metadata: AnnouncementType 2, SequenceNumber, DataSetWriterId, the metadata,
// StatusCode (Good).
MxResult WriteUadpMetaDataAnnouncement(uint8_t* buffer, uint32_t capacity, uint32_t* length,
                                       const UadpPublisherId& publisherId, uint16_t sequence,
                                       uint16_t dataSetWriterId, const DataSetMetaDataType& metaData);
// Connection: AnnouncementType 4, SequenceNumber, an array of one connection
// (as AnnouncedConnection makes it, its Address kept).
MxResult WriteUadpConnectionAnnouncement(uint8_t* buffer, uint32_t capacity, uint32_t* length,
                                         const UadpPublisherId& publisherId, uint16_t sequence,
                                         const PubSubConnectionDataType& announced);
// Status: AnnouncementType 5, SequenceNumber, ApplicationInformationType 2,
// IsCyclic false, the connection's state as a PubSubState (Int32).
MxResult WriteUadpStatusAnnouncement(uint8_t* buffer, uint32_t capacity, uint32_t* length,
                                     const UadpPublisherId& publisherId, uint16_t sequence,
                                     int32_t state);
