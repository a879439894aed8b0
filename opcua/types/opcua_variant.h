// OPC UA Variant and DataValue.
#pragma once
#include <cstdint>

#include "opcua/types/opcua_nodeid.h"

class OpcUaExtensionObject;
class OpcUaDataValue;

// Built-in type ids (low 6 bits of a Variant's encoding byte).
enum : uint8_t {
  kOpcUaTypeNull = 0,
  kOpcUaTypeBoolean = 1,
  kOpcUaTypeSByte = 2,
  kOpcUaTypeByte = 3,
  kOpcUaTypeInt16 = 4,
  kOpcUaTypeUInt16 = 5,
  kOpcUaTypeInt32 = 6,
  kOpcUaTypeUInt32 = 7,
  kOpcUaTypeInt64 = 8,
  kOpcUaTypeUInt64 = 9,
  kOpcUaTypeFloat = 10,
  kOpcUaTypeDouble = 11,
  kOpcUaTypeString = 12,
  kOpcUaTypeDateTime = 13,
  kOpcUaTypeGuid = 14,
  kOpcUaTypeByteString = 15,
  kOpcUaTypeXmlElement = 16,
  kOpcUaTypeNodeId = 17,
  kOpcUaTypeExpandedNodeId = 18,
  kOpcUaTypeStatusCode = 19,
  kOpcUaTypeQualifiedName = 20,
  kOpcUaTypeLocalizedText = 21,
  kOpcUaTypeExtensionObject = 22,
  kOpcUaTypeDataValue = 23,
  kOpcUaTypeVariant = 24,
  kOpcUaTypeDiagnosticInfo = 25,
};

// Variant. Scalars of types 1-11, 13 and 14 live in the value field; the others are
// value objects (OpcUaString for 12 and 16, OpcUaByteString, OpcUaNodeId, ...,
// OpcUaExtensionObject for 22, OpcUaDataValue, OpcUaVariant, OpcUaDiagnosticInfo).
//
// Arrays come only from Decode and are not materialised: RawValue()/RawValueLength()
// delimit the Int32 length and the elements in the input, and Encode writes those
// bytes again. The input must outlive the Variant (and its copies). A Variant whose
// decode failed (and its copies) is refused by Encode, whatever it holds.
//
// Ownership: value objects that Decode creates are owned and freed with the
// Variant; copies share them without owning, so a copy must not outlive its source.
class OpcUaVariant final {
  friend class OpcUaDataValue;
  friend struct OpcUaTypeProbe;  // the tests' views (tests/support)

 public:
  static constexpr uint8_t kTypeMask = 0x3F;
  static constexpr uint8_t kHasDimensions = 0x40;
  static constexpr uint8_t kIsArray = 0x80;

  OpcUaVariant() { m_value.u64[0] = m_value.u64[1] = 0; }
  OpcUaVariant(const OpcUaVariant& other) { CopyFrom(other); }
  OpcUaVariant& operator=(const OpcUaVariant& other) {
    if (this != &other) {
      ReleaseValue();
      CopyFrom(other);
    }
    return *this;
  }
  ~OpcUaVariant() {
    if (m_ownsValue != 0) ReleaseValue();
    if (m_ownsDimensions != 0) ReleaseDimensions();
  }

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;
  virtual bool IsEmpty() const { return Type() == kOpcUaTypeNull; }
  // Inline scalars and values in the input: the destructor releases nothing.
  bool HoldsNothingToRelease() const { return (m_ownsValue | m_ownsDimensions | m_holdsDimensions) == 0; }
  // Encoded size of the array element at offset (0 when it does not fit or the
  // type has no element form).
  virtual uint32_t EncodedElementSize(const uint8_t* buffer, uint32_t offset, uint32_t size) const;

  // Back to the empty Variant (owned value objects freed, dimensions dropped).
  void Clear();

  uint8_t Type() const { return m_encoding & kTypeMask; }
  bool IsArray() const { return (m_encoding & kIsArray) != 0; }
  bool HasDimensions() const { return (m_encoding & kHasDimensions) != 0; }
  int32_t DimensionCount() const { return m_holdsDimensions != 0 ? m_ref.dims->dims.Count() : 0; }
  // The dimensions (an empty array when there are none).
  const OpcUaUInt32Array& Dimensions() const;
  const uint8_t* RawValue() const { return m_holdsDimensions != 0 ? m_ref.dims->raw : m_ref.raw; }
  uint32_t RawValueLength() const { return IsArray() ? m_value.array.rawLength : uint32_t(m_length); }

  // The value field: a scalar of types 1-11, 13, 14 (read as T), or the object
  // pointer (null for an array).
  template <typename T>
  T Scalar() const {
    static_assert(sizeof(T) <= 16, "value field is 16 bytes");
    if constexpr (le::kWord<T>) {
      return le::Get<T>(m_value.bytes);  // a number as the wire carries it
    } else {
      T v;  // a Guid or a run of bytes, kept as it is
      std::memcpy(&v, m_value.bytes, sizeof(T));
      return v;
    }
  }
  void* Object() const { return m_value.ptr; }

  // Steps over one encoded value of a built-in type (scalar form) without
  // allocating; nested types count against the context's depth.
  static MxResult SkipBuiltIn(uint8_t type, const uint8_t* buffer, uint32_t* offset, uint32_t size,
                              OpcUaDecodeContext* ctx);
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);

 private:
  // Decodes a scalar of a fixed-size type at once; false (nothing read) for any
  // other value, which Decode then reads.
  bool DecodeFixedScalar(const uint8_t* buffer, uint32_t* offset, uint32_t size, const OpcUaDecodeContext* ctx);
  // A decoded scalar of fixed size n (types 1-11, 13) at raw.
  void SetDecodedFixed(uint8_t type, const uint8_t* raw, uint32_t n);
  // Decode without the record of its outcome (Decode keeps it).
  MxResult DecodeValue(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx);
  void ReleaseValue();
  void ReleaseDimensions();
  void CopyFrom(const OpcUaVariant& other);

  // Dimensions (rare) in a block of their own that also takes over the raw value
  // pointer, so that a Guid scalar with dimensions still has room for everything.
  struct DimensionsBlock {
    OpcUaUInt32Array dims;
    const uint8_t* raw = nullptr;
  };
  void AttachDimensions(void* block, uint8_t where);

  // Laid out small (a DataValue array of a read answer holds one per value): a
  // decoded array needs no scalar storage, so its raw value length lives there.
  union {
    uint8_t bytes[16];
    uint64_t u64[2];
    void* ptr;  // value object
    struct {
      const void* object;  // null: an array holds no value object
      uint32_t rawLength;
    } array;
  } m_value;
  // The raw value in the input, or (m_holdsDimensions) the dimensions block that
  // carries it.
  union {
    const uint8_t* raw;
    DimensionsBlock* dims;
  } m_ref = {nullptr};
  int32_t m_length = 0;  // arrays: the element count; scalars: the raw value length
  uint8_t m_encoding = 0;
  // One byte, so that a DataValue can put its mask into the Variant's tail padding.
  uint8_t m_ownsValue : 2 = 0;       // the value object is freed (1) or goes with the arena (2)
  uint8_t m_ownsDimensions : 2 = 0;  // the same for the dimensions block
  uint8_t m_holdsDimensions : 1 = 0;
  // The last decode failed: the Variant holds part of a value at most and is not
  // written (until a value is set or decoded again).
  uint8_t m_decodeFailed : 1 = 0;
};

static_assert(sizeof(OpcUaVariant) == 40, "a Variant is held once per decoded value: keep it small");

// DataValue: the mask (0x01 Value, 0x02 StatusCode, 0x04 SourceTimestamp,
// 0x08 ServerTimestamp, 0x10 SourcePicoseconds, 0x20 ServerPicoseconds) is written
// as stored; whoever fills the value sets the bits.
class OpcUaDataValue final {
 public:
  static constexpr uint8_t kValue = 0x01;
  static constexpr uint8_t kStatusCode = 0x02;
  static constexpr uint8_t kSourceTimestamp = 0x04;
  static constexpr uint8_t kServerTimestamp = 0x08;
  static constexpr uint8_t kSourcePicoseconds = 0x10;
  static constexpr uint8_t kServerPicoseconds = 0x20;

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);
  // Runs over the n elements of an array (OpcUaArray uses them): the same results
  // as one call per element, without the calls. *bare tells whether no element
  // came to hold anything that its destructor releases.
  static MxResult DecodeArray(OpcUaDataValue* elements, int32_t n, const uint8_t* buffer,
                              uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx, bool* bare);
  bool HoldsNothingToRelease() const { return value.HoldsNothingToRelease(); }
  static bool MeasureArenaArray(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m,
                                int32_t n);

  // Ordered so that no padding is wasted: the mask and the picoseconds fill the
  // tail padding of the Variant and of the status (both may overlap it).
  [[no_unique_address]] OpcUaVariant value;
  uint8_t mask = 0;
  [[no_unique_address]] OpcUaStatusCode status;
  uint16_t sourcePicoseconds = 0;
  uint16_t serverPicoseconds = 0;
  int64_t sourceTimestamp = 0;
  int64_t serverTimestamp = 0;

 private:
  void ReadFixedFields(uint8_t bits, const uint8_t* p);
  uint32_t DecodeUsual(const uint8_t* buffer, uint32_t at, uint32_t size, const OpcUaDecodeContext* ctx);
  MxResult DecodeFields(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                        OpcUaDecodeContext* ctx);
  static bool MeasureFields(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);
};

static_assert(sizeof(OpcUaDataValue) == 80, "a DataValue is held once per read value: keep it small");
