// JSON forms of symbol values: the recursive value writer behind the replies of index
// group 0xF070 and the value export, the data-type description of a "datatype"
// request, and the storing of one JSON scalar into a value of a data type.
//
// A value is seen through LnkJsonType: the data-type entry of the installed table (or
// none for a plain type such as DINT), the device-messaging data type id and the type
// GUID that marks the time types. Every read and write stays inside the value's bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "opcua/json/json_sax_writer.h"
#include "watchserver/lnk_symbol_data.h"

class CLnkWatchServerR0;

namespace LnkTypeId {
constexpr uint32_t None = 0;
constexpr uint32_t Int16 = 2;
constexpr uint32_t Int32 = 3;
constexpr uint32_t Real32 = 4;
constexpr uint32_t Real64 = 5;
constexpr uint32_t Int8 = 16;
constexpr uint32_t UInt8 = 17;
constexpr uint32_t UInt16 = 18;
constexpr uint32_t UInt32 = 19;
constexpr uint32_t Int64 = 20;
constexpr uint32_t UInt64 = 21;
constexpr uint32_t String = 30;
constexpr uint32_t Bit = 33;
}  // namespace LnkTypeId

// Data-type flag of a type or member that holds a pointer.
constexpr uint32_t kLnkTypeFlagPointer = 0x4;
// Sub-item flag of a property: no bytes of its own, reached through its accessors.
constexpr uint32_t kLnkItemProperty = 0x40;

struct LnkJsonType {
  const LnkDataTypeEntry* type = nullptr;
  uint32_t id = 0;
  const uint8_t* guid = nullptr;
  const char* name = "";
  size_t nameLength = 0;
};

// The form of a data-type entry (its own id, GUID and name).
LnkJsonType LnkJsonTypeOf(const LnkDataTypeEntry* type);
// The form of a type name: the table's entry of that name, else a plain type with
// `id` (0: the id of the plain name) and `guid`.
LnkJsonType LnkJsonTypeOfName(const CLnkSymbolData* data, const char* name, size_t length, uint32_t id,
                              const uint8_t* guid);
// The form of a symbol's value: the entry named by its type name, else the symbol's
// own id and type GUID.
LnkJsonType LnkJsonTypeOfSymbol(const CLnkSymbolData* data, const LnkSymbolEntry* symbol);

// Time types recognised by their type GUID.
enum class LnkTimeKind { None, Seconds, Nanoseconds, Ticks };
LnkTimeKind LnkJsonTimeKind(const uint8_t* guid);

// Answers the getters of the properties inside a value: the writer hands each over
// with the object it is called on. Without one the writer answers properties null
// (a copy of a value holds no object).
class ILnkJsonGetters {
 public:
  // Writes the answer of `getter` (`size` bytes, written as `type`) called on the
  // object at `object`, or null when the call fails.
  virtual MxResult WriteGetterAnswer(IJsonSaxWriter* w, const uint8_t* getter, uint8_t* object, const LnkJsonType& type,
                                     uint32_t size) = 0;

 protected:
  ~ILnkJsonGetters() = default;
};

// The name of the enumeration value held in the size bytes at value; null when the type
// is no enumeration, is larger than size, or names no such value.
const char* LnkJsonEnumName(const LnkDataTypeEntry* type, const uint8_t* value, uint64_t size);

class CLnkJsonValueWriter {
 public:
  // realAsDouble: REAL values go out through Double (the replies of 0xF070), else
  // through Float (the export).
  CLnkJsonValueWriter(const CLnkSymbolData* data, CLnkWatchServerR0* server, bool realAsDouble)
      : m_data(data), m_server(server), m_realAsDouble(realAsDouble) {}
  // The value of n bytes at p (null: null); a failure of the writer, or a type that
  // does not hold together (a member type missing, nesting past the bound), fails.
  MxResult Write(IJsonSaxWriter* w, const LnkJsonType& type, const uint8_t* p, uint64_t n) {
    return WriteAt(w, type, p, n, 0, 0);
  }
  // Values in the task's own memory: a property inside a structure is answered by
  // `getters`, called on the structure.
  void CallGettersThrough(ILnkJsonGetters* getters) { m_getters = getters; }
  // Objects inside the n bytes at `copy` live at the same place in `memory`: their
  // getters are called there.
  void ObjectsAt(const uint8_t* copy, uint8_t* memory, uint64_t n) {
    m_copy = copy;
    m_memory = memory;
    m_copyLength = n;
  }
  // A bit field of `bits` bits (at most 64) from bit `bit` of p: one bit as true or
  // false, more as an unsigned number.
  static MxResult WriteBits(IJsonSaxWriter* w, const uint8_t* p, uint64_t bit, uint64_t bits);

 private:
  MxResult WriteAt(IJsonSaxWriter* w, const LnkJsonType& type, const uint8_t* p, uint64_t n,
                   uint32_t dim, int depth);
  MxResult WritePlain(IJsonSaxWriter* w, const LnkJsonType& type, const uint8_t* p, uint64_t n);
  MxResult WritePointer(IJsonSaxWriter* w, const LnkJsonType& pointer, const uint8_t* p, uint64_t n,
                        int depth);
  MxResult WriteStruct(IJsonSaxWriter* w, const LnkDataTypeEntry* type, const uint8_t* p, uint64_t n,
                       int depth);
  MxResult WriteProperty(IJsonSaxWriter* w, const LnkDataTypeEntry* type, const LnkDataTypeEntry* item,
                         const uint8_t* object, uint64_t n);
  // The type a pointer of `pointer`'s type points to and its size; false when its name
  // does not tell.
  bool PointeeOf(const LnkJsonType& pointer, LnkJsonType* to, uint64_t* size) const;
  uint8_t* ObjectAt(const uint8_t* p) const {
    if (m_copy != nullptr && p >= m_copy && p < m_copy + m_copyLength) return m_memory + (p - m_copy);
    return const_cast<uint8_t*>(p);
  }

  const CLnkSymbolData* m_data;
  CLnkWatchServerR0* m_server;
  bool m_realAsDouble;
  ILnkJsonGetters* m_getters = nullptr;
  const uint8_t* m_copy = nullptr;
  uint8_t* m_memory = nullptr;
  uint64_t m_copyLength = 0;
};

// The description of a data type for a "datatype" request: name, type, comment,
// array bounds, items, enum values, size, attributes.
MxResult LnkJsonDescribeType(IJsonSaxWriter* w, const LnkDataTypeEntry* type);

// An "attributes" array of {"name", "value"} objects ("value" only when there is one);
// get(owner, k, out) gives attribute k.
MxResult LnkJsonWriteAttributes(IJsonSaxWriter* w, uint32_t count,
                                bool (*get)(const void*, uint32_t, LnkAttribute*), const void* owner);

// A JSON scalar on its way into a value.
struct LnkJsonScalar {
  enum Kind { Null, Bool, Signed, Unsigned, Real, Text } kind = Null;
  int64_t i = 0;   // Signed (always negative), Bool 0/1
  uint64_t u = 0;  // Unsigned
  double d = 0;    // Real
  const char* text = nullptr;  // Text: NUL-terminated after its length
  size_t length = 0;
};

// Where a scalar goes: n bytes at p, or with bit >= 0 a field of n bits from bit
// `bit` of p. A null p takes nothing.
struct LnkJsonTarget {
  LnkJsonType type;
  uint8_t* p = nullptr;
  uint64_t n = 0;
  int32_t bit = -1;
};

// Stores a scalar by the target's type: 0 stored or passed over (a kind that the
// type does not take, a text of the wrong length; *taken tells which),
// LnkErr::DataInvalid for a number outside the type's range or a date-time text that
// does not read.
LnkError LnkJsonStore(const LnkJsonTarget& target, const LnkJsonScalar& value, bool* taken = nullptr);

// The member `name` of a structure type, names compared case-folded; with `cut` only
// the text up to the first of ".[^#<" is compared. Null when none.
const LnkDataTypeEntry* LnkJsonFindMember(const LnkDataTypeEntry* type, const char* name, size_t length, bool cut);
