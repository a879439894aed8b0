// Structure fields in UADP. The members of a structure type are turned once, when
// the field records are made, into a flat program of steps (member kind, place in
// the image, element count), checked against the structure's size, so that writing
// and reading a structure in the cyclic path needs neither the type information
// nor a bounds check of the image. On the wire a structure is an ExtensionObject
// (its encoding NodeId, encoding byte 1, the body length) around its members in
// the order of the type: nested structures inline, member arrays with their Int32
// element count. In the RawData field encoding the members stand alone.
#pragma once
#include <cstdint>

#include "pubsub/type_descriptor.h"
#include "pubsub/uadp_value.h"

// One member (or a nested structure with its members after it).
struct UadpMemberStep {
  UadpConversion conversion = UadpConversion::Copy;  // Structure: a nested structure
  uint8_t builtInType = 0;
  uint8_t bit = 0;    // a bit member: Boolean from one bit of the image
  uint8_t array = 0;  // the member has bounds: an element count precedes the elements
  uint32_t offset = 0;       // from the structure's first byte (bits for a bit member)
  uint32_t elementSize = 0;  // image bytes of one element (bits for a bit member)
  uint32_t count = 1;        // elements
  uint32_t children = 0;     // nested structure: the steps of its members, right after it
};

struct UadpStructure {
  const UadpMemberStep* steps = nullptr;
  uint32_t stepCount = 0;
  const uint8_t* typeId = nullptr;  // the encoding NodeId in its binary form
  uint32_t typeIdLength = 0;
  bool numericTypeId = false;  // then also as namespace and number (peers may pick another form)
  uint16_t typeNamespace = 0;
  uint32_t typeNumeric = 0;
  uint64_t maxMembersSize = 0;  // largest encoded size of the members
};

// Builds the structure of a field described by desc (a structure: LnkIsStructure)
// into place, capacity bytes aligned to 8; with a null place only *needed is set.
// *structure (when given) points into place. Results: 0; 0x98110701 for a member
// without an OPC UA form here (NodeId, LocalizedText, XmlElement, any value); the
// failures of the member walk (entries that do not fit, depth, unresolved types);
// 0x98110706 for a member that does not lie inside its structure; MX_E_SIZE when
// capacity is too small.
MxResult UadpBuildStructure(const OpcUaFieldTypeDesc& desc, void* place, uint32_t capacity,
                            uint32_t* needed, const UadpStructure** structure);

// Largest encoded size of one element in its ExtensionObject form.
uint64_t UadpStructureMaxSize(const UadpStructure& s);

// One element of a structure field (raw: the members alone). Decoding: a TypeId
// other than the structure's gives 0x9811070E, an encoding other than a binary
// body, a body that is not inside the message or a member array whose count is
// not the declared one 0x98110706.
MxResult UadpEncodeStructure(const UadpField& field, const uint8_t* element, UadpWriteCursor& out,
                             bool raw);
MxResult UadpDecodeStructure(const UadpField& field, UadpReadCursor& in, bool raw, uint8_t* element);
