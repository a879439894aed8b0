// Type descriptor of a dataset field: what the process-image value behind a field
// is (device-messaging data type, runtime type GUID, OPC UA built-in type, array
// dimensions, sizes) and where its type information lives. Filled from the
// device-messaging data-type entry of the symbol by LnkTypeToTypeDesc; read by the
// dataset records, the UADP and JSON value writers and the subscriber.
#pragma once
#include <cstdint>

#include "os/mx_guid.h"
#include "os/mx_result.h"
#include "pubsub/type_lookup.h"

class OpcUaNodeId;

// Device-messaging data type ids.
namespace LnkType {
constexpr uint32_t Void = 0;
constexpr uint32_t Int = 2;     // INT, 16 bits
constexpr uint32_t DInt = 3;    // DINT
constexpr uint32_t Real = 4;    // REAL
constexpr uint32_t LReal = 5;   // LREAL
constexpr uint32_t SInt = 16;   // SINT
constexpr uint32_t USInt = 17;  // USINT
constexpr uint32_t UInt = 18;   // UINT
constexpr uint32_t UDInt = 19;  // UDINT
constexpr uint32_t LInt = 20;   // LINT
constexpr uint32_t ULInt = 21;  // ULINT
constexpr uint32_t String = 30;
constexpr uint32_t WString = 31;
constexpr uint32_t LReal2 = 32;  // a second 64-bit real id
constexpr uint32_t Bool = 33;    // BOOL and bit
constexpr uint32_t Named = 65;   // structures and other named types
constexpr uint32_t Max = 65;
}  // namespace LnkType

// Data-type entry flags read here.
constexpr uint32_t kLnkTypeFlagBitType = 0x20;        // sizes count bits
constexpr uint32_t kLnkTypeFlagGuid = 0x80;           // a type GUID follows the sub-items
constexpr uint32_t kLnkTypeFlagEnum = 0x2000;         // an enumeration
constexpr uint32_t kLnkTypeFlagMarked = 0x10000000;   // bit 28: the type is marked

// Runtime type GUIDs that refine a data type id: {18071995-0000-0000-0000-0000000000xx}.
constexpr MxGuid LnkRuntimeGuid(uint8_t last) {
  return MxGuid{0x18071995, 0, 0, {0, 0, 0, 0, 0, 0, 0, last}};
}
namespace LnkGuid {
constexpr MxGuid Bit = LnkRuntimeGuid(0x10);          // BOOL: a single bit
constexpr MxGuid Guid = LnkRuntimeGuid(0x21);         // 16-byte Guid
constexpr MxGuid ByteBool = LnkRuntimeGuid(0x30);     // BOOL: a byte holding a boolean
constexpr MxGuid DateTime64 = LnkRuntimeGuid(0x46);   // LINT holding DateTime ticks
constexpr MxGuid UDIntText = LnkRuntimeGuid(0x48);    // UDINT carried as Int64 (decimal text in JSON)
constexpr MxGuid UnixTime = LnkRuntimeGuid(0x49);     // UDINT seconds since 1970
constexpr MxGuid Time1601 = LnkRuntimeGuid(0x4A);     // UDINT seconds since 1601
constexpr MxGuid UnixDate = LnkRuntimeGuid(0x4C);     // UDINT seconds since 1970
constexpr MxGuid UnixTimeOfDay = LnkRuntimeGuid(0x4D);  // UDINT seconds since 1970
constexpr MxGuid Int64Named = LnkRuntimeGuid(0x4E);   // named 64-bit integer
constexpr MxGuid BaseData = LnkRuntimeGuid(0x5E);     // any value (BaseDataType)
// Wide characters for STRING and WSTRING.
constexpr MxGuid WideChars = MxGuid{0x18071995, 0, 0, {0, 0, 0, 0x02, 0, 0, 0, 0}};
// OPC UA types held by the runtime: {6F706300-0000-0000-0000-00kk00000000}.
constexpr MxGuid UaNodeId = MxGuid{0x6F706300, 0, 0, {0, 0, 0, 0x00, 0, 0, 0, 0}};
constexpr MxGuid UaByteString = MxGuid{0x6F706300, 0, 0, {0, 0, 0, 0x01, 0, 0, 0, 0}};
constexpr MxGuid UaLocalizedText = MxGuid{0x6F706300, 0, 0, {0, 0, 0, 0x02, 0, 0, 0, 0}};
constexpr MxGuid UaXmlElement = MxGuid{0x6F706300, 0, 0, {0, 0, 0, 0x04, 0, 0, 0, 0}};
}  // namespace LnkGuid

// A UDINT that holds a date or time in seconds (since 1970 or 1601).
inline bool LnkIsDateGuid(const MxGuid& g) {
  return g == LnkGuid::UnixTime || g == LnkGuid::Time1601 || g == LnkGuid::UnixDate || g == LnkGuid::UnixTimeOfDay;
}

// The first 12 bytes of two GUIDs (Data1 to Data3 and the first four bytes of
// Data4) are equal: the byte-string GUID carries more in its last four bytes.
inline bool LnkGuidHeadEquals(const MxGuid& a, const MxGuid& b) {
  return a.d1 == b.d1 && a.d2 == b.d2 && a.d3 == b.d3 && a.d4[0] == b.d4[0] && a.d4[1] == b.d4[1] &&
         a.d4[2] == b.d4[2] && a.d4[3] == b.d4[3];
}

// Structures may nest this deep (a member of a member ... of the top structure);
// a type table whose structures contain themselves is refused at this depth.
constexpr uint32_t kLnkMaxStructDepth = 20;

struct OpcUaFieldTypeDesc {
  // OPC UA built-in type id; -1 when unknown.
  int32_t dataType = -1;
  // -1 for a scalar, else the number of array dimensions (1 to 3).
  int32_t valueRank = -1;
  // Element counts of the dimensions.
  uint32_t dimensions[3] = {0, 0, 0};
  // The three size words. elementSize: image bytes of one value (bits for a bit),
  // by which a value writer steps. copySize: the bytes (bits) that make up the
  // value, as LnkTypeToTypeDesc adjusts them: a STRING without its terminator, 8
  // for a DateTime held as seconds, 4 for an enumeration; for the whole field
  // until the caller divides it by the element count. totalSize: the whole field.
  uint32_t elementSize = 0;
  uint32_t copySize = 0;
  uint32_t totalSize = 0;
  // Symbol handle at the symbol server (0: none).
  uint32_t symbolHandle = 0;
  // The runtime's type identifier of the data type.
  MxGuid typeGuid{};
  // Device-messaging data type id (0 to 65).
  uint32_t lnkTypeId = 0;
  // Cleared for string types.
  uint32_t stringWord = 0;
  // The lookup of named types (the field's namespace provider; not owned).
  ILnkTypeLookup* types = nullptr;
  // The data-type entry of the type (for a bit, the member's own entry, whose
  // offset word is the bit position) and the bytes readable there.
  const uint8_t* entry = nullptr;
  uint32_t entryLength = 0;
  // Structures: the NodeId of the binary encoding (null when none).
  const OpcUaNodeId* encodingId = nullptr;
  // 0 for a top-level value, the nesting depth for a structure member.
  uint32_t nested = 0;
  // 1 when the structure or type is marked (entry flag bit 28, or BaseDataType).
  uint32_t flags = 0;
};

// Fills desc from a device-messaging data-type entry and up to three array
// dimensions, given as (lower bound, element count) pairs of which the counts are
// taken. The caller has set the size words (from the symbol's byte size) and the
// type GUID; the entry's type id and flags refine the data type and the byte size.
// A structure (type 65 not matched by its GUID) is resolved through the type
// lookup: every member must resolve (0x9811071F otherwise), its encoding NodeId is
// looked up by the type name; without a lookup the data type stays as it was.
// Results: 0; 0x98110701 for more than three dimensions or a type id without an
// OPC UA form (data type -1); 0x98110706 for an entry that does not fit its bytes
// or sizes that do not fit 32 bits; MX_E_POINTER for a missing descriptor or entry.
MxResult LnkTypeToTypeDesc(ILnkTypeLookup* types, OpcUaFieldTypeDesc* desc, const uint8_t* entry,
                           uint32_t entryLength, uint32_t dimensionCount,
                           const uint32_t* dimensionPairs);
// The same with the entry bounded by its own length word.
// Kept because the dataset type interface names it; nothing in the module calls it.
MxResult LnkTypeToTypeDesc(ILnkTypeLookup* types, OpcUaFieldTypeDesc* desc, const uint8_t* entry,
                           uint32_t dimensionCount, const uint32_t* dimensionPairs);

// The element count of the descriptor: the first dimension times every further
// non-zero one; 1 for a scalar. In 64 bits, so that no product wraps.
uint64_t OpcUaFieldTypeDescElementCount(const OpcUaFieldTypeDesc& desc);

// The OPC UA data type of a named type (type id 65) by its type GUID: Guid,
// ByteString, XmlElement, NodeId, LocalizedText, BaseDataType (*flags set to 1) or
// Int64; -1 for any other GUID, which makes the type a structure.
int32_t LnkNamedTypeDataType(const MxGuid& guid, uint32_t* flags);

// Bytes of one value of an OPC UA data type in the dataset records: 1 for Boolean,
// SByte, Byte; 2 for Int16, UInt16; 4 for Int32, UInt32, Float, StatusCode; 8 for
// Int64, UInt64, Double, DateTime; a String's length word plus 4; 16 for a Guid;
// 0 for anything else.
uint32_t LnkValueSizeOfDataType(int32_t dataType, uint32_t stringLength);

// The element type name inside an array type name: the text after the last " OF "
// ("ARRAY [1..3] OF ST_Motor" gives "ST_Motor"), the whole name when there is none.
// Copied into buffer (size bytes with the NUL); false when it does not fit, which
// refuses the name rather than cutting it to another name.
bool LnkElementTypeName(const char* typeName, uint32_t typeNameLength, char* buffer, uint32_t size);

// ---- fields of a data-type entry (checked against the entry's bytes) ----------------

// Readable view of one data-type entry: the header fields, the name texts and
// where the optional parts lie. Valid() is false when the entry does not fit the
// bytes it claims.
struct LnkTypeEntryView {
  const uint8_t* entry = nullptr;
  uint32_t length = 0;  // min(entry length word, bytes available)
  uint32_t size = 0;
  uint32_t offset = 0;
  uint32_t typeId = 0;
  uint32_t flags = 0;
  const char* name = nullptr;  // NUL-terminated inside the entry
  uint16_t nameLength = 0;
  const char* typeName = nullptr;
  uint16_t typeNameLength = 0;
  uint16_t dimensionCount = 0;
  const uint8_t* dimensionPairs = nullptr;  // dimensionCount (lower bound, count) pairs
  uint16_t subItemCount = 0;
  bool hasGuid = false;
  MxGuid guid{};  // valid when hasGuid

  bool Valid() const { return entry != nullptr; }
};
// Reads the entry at entry (at most available bytes). The texts must end with
// their NULs inside the entry and the dimension pairs must lie inside it; with a
// type GUID (flag 0x80) the sub-items and the GUID after them too; otherwise the
// view is not valid. Without a GUID the sub-items are checked one by one as they
// are read (LnkSubItemCursor).
LnkTypeEntryView LnkReadTypeEntry(const uint8_t* entry, uint32_t available);
// LnkTypeToTypeDesc on an entry already read.
MxResult LnkTypeToTypeDesc(ILnkTypeLookup* types, OpcUaFieldTypeDesc* desc,
                           const LnkTypeEntryView& view, uint32_t dimensionCount,
                           const uint32_t* dimensionPairs);
// Element count u32 of dimension pair i (the caller keeps i below dimensionCount).
uint32_t LnkDimensionCount(const LnkTypeEntryView& view, uint32_t i);
