/*
 * Builds the announced form of a PubSub connection by copying it through its binary encoding: the
 * connection is measured, encoded into a scratch buffer and decoded into *announced, and then the
 * copy is trimmed. Any codec or allocation failure stops the work and is returned, and the
 * trimming steps stop at their first failure.
 */
#include "pubsub/announced_connection.h"

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"

MxResult AnnouncedConnection(const PubSubConnectionDataType& connection, PubSubConnectionDataType* announced,
                             AnnouncedAddress address) {
  if (announced == nullptr) return MX_E_POINTER;
  uint32_t size = 0;
  // With a null buffer and kOpcUaMeasureUnbounded this call only measures, and size receives the
  // full encoded length.
  MxResult r = connection.Encode(nullptr, &size, kOpcUaMeasureUnbounded);
  if (MxFailed(r)) return r;
  // At least one byte is requested, so an encoding of length 0 still gets a buffer to pass to
  // Encode and Decode.
  auto* buffer = static_cast<uint8_t*>(ModuleMemAlloc(size != 0 ? size : 1));
  if (buffer == nullptr) return MX_E_NO_MEMORY;
  uint32_t offset = 0;
  r = connection.Encode(buffer, &offset, size);
  if (MxSucceeded(r)) {
    // The offset is rewound so that Decode reads from the first byte that Encode wrote.
    offset = 0;
    r = announced->Decode(buffer, &offset, size);
  }
  ModuleMemFree(buffer);
  if (MxFailed(r)) return r;
  if (address == AnnouncedAddress::Dropped) announced->Address.Reset();
  r = announced->ConnectionProperties.Resize(0);
  if (MxSucceeded(r)) r = announced->ReaderGroups.Resize(0);
  for (int32_t g = 0; g < announced->WriterGroups.Count() && MxSucceeded(r); ++g) {
    WriterGroupDataType* group = announced->WriterGroups.At(static_cast<uint32_t>(g));
    r = group->GroupProperties.Resize(0);
    for (int32_t i = 0; i < group->DataSetWriters.Count() && MxSucceeded(r); ++i)
      r = group->DataSetWriters.At(static_cast<uint32_t>(i))->DataSetWriterProperties.Resize(0);
  }
  return r;
}
