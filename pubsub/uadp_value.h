// Field records and the conversion of one process-image value to and from its
// OPC UA binary form, as a Variant or as raw data.
#pragma once
#include <cstdint>

#include "os/mx_result.h"
#include "pubsub/uadp_wire.h"

// OPC UA built-in type ids carried by fields.
constexpr uint8_t kUaBoolean = 1, kUaSByte = 2, kUaByte = 3, kUaInt16 = 4, kUaUInt16 = 5, kUaInt32 = 6,
                  kUaUInt32 = 7, kUaInt64 = 8, kUaUInt64 = 9, kUaFloat = 10, kUaDouble = 11, kUaString = 12,
                  kUaDateTime = 13, kUaGuid = 14, kUaByteString = 15, kUaStatusCode = 19,
                  kUaExtensionObject = 22;

// How an element's image form becomes its OPC UA form.
enum class UadpConversion : uint8_t {
  Copy,             // same bytes (the element size is the OPC UA width)
  UnixSeconds,      // image UInt32 seconds since 1970 <-> DateTime
  DurationSeconds,  // image UInt32 seconds <-> 64-bit 100-ns ticks
  Widen32,          // image 32-bit value carried as a 64-bit one
  String,           // image fixed text buffer of elementSize bytes <-> String
  ByteString,       // image UInt32 length + (elementSize - 4) bytes <-> ByteString
  WideString,       // image fixed buffer of 16-bit characters (elementSize bytes) <-> String (UTF-8)
  Enumeration,      // image signed integer of elementSize (1, 2, 4) bytes <-> Int32
  Structure,        // image structure <-> its members (UadpStructure), in an ExtensionObject
};

struct UadpStructure;

// One dataset field.
struct UadpField {
  uint8_t builtInType = 0;
  UadpConversion conversion = UadpConversion::Copy;
  uint32_t dimensionCount = 0;  // 0 scalar, at most 3
  uint32_t dimensions[3] = {};
  uint32_t elementSize = 0;  // image bytes of one element
  uint32_t totalSize = 0;    // image bytes of the field
  uint8_t* image = nullptr;  // the field's place in the process image (totalSize bytes)
  uint8_t* lastSent = nullptr;  // publisher: copy of the value last sent (totalSize bytes)
  const UadpStructure* structure = nullptr;  // Structure: its members and encoding NodeId
};

// Width on the wire of a fixed-size built-in type, 0 for variable-size or unknown ones.
uint32_t UadpBuiltInWidth(uint8_t type);
// Elements of a field: 1 for a scalar, else the product of its non-zero dimensions.
uint32_t UadpFieldCapacity(const UadpField& field);
// Largest OPC UA binary size of one element of the field.
uint64_t UadpMaxElementSize(const UadpField& field);
// Largest size of the field's Variant form (the raw form is never larger).
uint64_t UadpMaxVariantSize(const UadpField& field);
// Checks a field record: type, conversion, sizes and dimensions agree.
MxResult UadpCheckField(const UadpField& field);

// One element between its image form and its OPC UA form. wireType is the type on
// the wire (a reader accepts a few types besides the field's own).
MxResult EncodeProcessValue(const UadpField& field, const uint8_t* element, UadpWriteCursor& out);
MxResult DecodeProcessValue(const UadpField& field, uint8_t wireType, UadpReadCursor& in,
                            uint8_t* element);

// The whole field from its image place (Variant or raw form).
MxResult EncodeField(const UadpField& field, UadpWriteCursor& out, bool raw);
// Decodes into work (totalSize bytes), then copies work into the field's image place.
MxResult DecodeField(const UadpField& field, UadpReadCursor& in, bool raw, uint8_t* work);
