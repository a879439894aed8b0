// Binary codec conventions shared by every OPC UA value, structure and array class.
//
//   MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
//   MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
//                   OpcUaDecodeContext* ctx = nullptr);
//
// Little-endian, no padding. Every field is checked (offset + n <= size, formed in
// 64 bits) before it is read or written; a field that does not fit stops the codec
// with kOpcUaBadData and leaves the offset at the start of that field. Composite
// codecs return the first failure with the offset where the failing part stopped.
// Encode with a null buffer measures: nothing is written, the offset advances and
// the checks still run (pass kOpcUaMeasureUnbounded as size to measure freely).
// Decode with a null buffer only checks and steps fixed-size fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "os/le_bytes.h"
#include "os/mx_guid.h"
#include "os/mx_os.h"
#include "os/mx_result.h"

// Hot decode paths that must be inlined into their (generated) callers whatever
// the compiler's size heuristics say.
#define OPCUA_HOT_INLINE [[gnu::always_inline]] inline

// Result codes of the codecs.
constexpr MxResult kOpcUaBadData = MxModuleError(LnkErr::DataInvalid);    // 0x98110706
constexpr MxResult kOpcUaNoMemory = MxModuleError(LnkErr::NoMemory);      // 0x9811070A
constexpr MxResult kOpcUaBadString = MxModuleError(LnkErr::Aborted);      // 0x9811071F

// Size argument for a measuring pass without a limit.
constexpr uint32_t kOpcUaMeasureUnbounded = 0xFFFFFFFFu;
// Longest String (bytes) a decoder accepts.
constexpr int32_t kOpcUaMaxStringLength = 1023;
// Nesting limit of decoding (Variant, DataValue, DiagnosticInfo, ExtensionObject
// bodies and anything reached through them).
constexpr uint32_t kOpcUaMaxDecodeDepth = 32;
// Decoding may allocate at most this many bytes per input byte, plus the floor
// (the largest ratio of in-memory to wire size of one value is about 140: an
// empty DataValue is 1 byte on the wire).
constexpr uint64_t kOpcUaDecodeBudgetFactor = 256;
constexpr uint64_t kOpcUaDecodeBudgetFloor = 64 * 1024;

// Stand-in of the JSON writer interface; the JSON encoding defines it.
class IJsonSaxWriter;

// State carried through one decode call tree: nesting depth and the allocation
// budget. A decoder given a null context makes its own for the input it was
// given (OPCUA_ENSURE_DECODE_CONTEXT) and passes its address on, so one top-level
// Decode shares a single budget and depth count with everything below it.
// The block of an earlier arena kept for the next decode of the same holder: its
// memory (record head and arena) and the arena bytes it has room for.
struct OpcUaArenaSpare {
  void* block = nullptr;
  uint32_t capacity = 0;
};

// Where a failed decode stopped, for a line that says so: the innermost structure
// whose decode failed and the offset its encoding began at (the decode's offset tells
// where it stopped). Filled once, by the first structure that fails. bodyEnd is set
// when that structure is an ExtensionObject body that its fields end short of: the
// offset at which the body's length says it ends (0 otherwise).
struct OpcUaDecodeFailure {
  const char* structure = nullptr;
  uint32_t structureAt = 0;
  uint32_t bodyEnd = 0;
};

struct OpcUaDecodeContext {
  uint32_t depth = 0;
  uint32_t maxDepth = kOpcUaMaxDecodeDepth;
  uint64_t allocated = 0;
  uint64_t allocLimit = ~0ull;
  // Arena of a top-level structure decode: element blocks, value objects, bodies
  // and texts of everything decoded into the structure are carved from one block
  // that arenaOwner keeps and frees (makeArena makes it on first use). Its size was
  // measured beforehand: objects (8-byte aligned pieces) at the front, the bytes of
  // Strings and ByteStrings behind them. A piece that does not fit any more (or a
  // decode without arena: both sizes 0) gets an allocation of its own.
  uint8_t* arena = nullptr;
  uint32_t arenaObjects = 0;
  uint32_t arenaTexts = 0;
  uint32_t objectsUsed = 0;
  uint32_t textsUsed = 0;
  void* arenaOwner = nullptr;
  uint8_t* (*makeArena)(OpcUaDecodeContext* ctx, uint32_t size) = nullptr;
  // A holder that decodes message after message keeps the block of the arena before
  // last here, so that the next decode of the same size takes no allocation.
  OpcUaArenaSpare* spare = nullptr;
  // The owner's arena of its previous contents while it is decoded again: freed
  // when the decode succeeds (every piece then replaced), kept when it fails.
  void* arenaRetired = nullptr;
  // Given by a caller that reports where a failed decode stopped; null otherwise.
  OpcUaDecodeFailure* failure = nullptr;

  static OpcUaDecodeContext ForInput(uint32_t size) {
    OpcUaDecodeContext c;
    c.allocLimit = kOpcUaDecodeBudgetFloor + kOpcUaDecodeBudgetFactor * uint64_t(size);
    return c;
  }
  // Books bytes against the budget; false when they would exceed it.
  bool Charge(uint64_t bytes) {
    if (bytes > allocLimit - allocated) return false;
    allocated += bytes;
    return true;
  }
  // Enter one nesting level; false (and nothing entered) when the limit is reached.
  bool Enter() {
    if (depth >= maxDepth) return false;
    ++depth;
    return true;
  }
  void Leave() { --depth; }
};

// A decoder given no context runs itself (the same class's decoder, not an
// override) with a context of its own for the input; nested calls go straight on.
// Needs the parameters named buffer, offset and size.
#define OPCUA_ENSURE_DECODE_CONTEXT(ctx, size)                                              \
  if ((ctx) == nullptr) {                                                                   \
    using OpcUaDecodingClass_ = std::remove_pointer_t<decltype(this)>;                      \
    OpcUaDecodeContext opcuaLocalDecodeContext_ = OpcUaDecodeContext::ForInput(size);       \
    return this->OpcUaDecodingClass_::Decode(buffer, offset, size, &opcuaLocalDecodeContext_); \
  }

// The decode of a structure that began at `at` failed: the first (innermost) one is
// noted in the context's failure record, when it has one.
[[gnu::cold, gnu::noinline]] inline void OpcUaNoteDecodeFailure(OpcUaDecodeContext* ctx, const char* structure,
                                                                uint32_t at) {
  if (ctx == nullptr || ctx->failure == nullptr || ctx->failure->structure != nullptr) return;
  ctx->failure->structure = structure;
  ctx->failure->structureAt = at;
}
// A structure body that began at `at` ended before `bodyEnd`, where its length says
// it ends: noted as the failure, when none is noted yet.
[[gnu::cold, gnu::noinline]] inline void OpcUaNoteShortBody(OpcUaDecodeContext* ctx, const char* structure,
                                                            uint32_t at, uint32_t bodyEnd) {
  if (ctx == nullptr || ctx->failure == nullptr || ctx->failure->structure != nullptr) return;
  OpcUaNoteDecodeFailure(ctx, structure, at);
  ctx->failure->bodyEnd = bodyEnd;
}
// The failure branch of a generated structure decoder: notes the structure (its
// encoding began at *offset), leaves the offset where the failing field stopped
// (at) and gives the field's result back.
[[gnu::cold, gnu::noinline]] inline MxResult OpcUaStructureDecodeFailed(OpcUaDecodeContext* ctx, const char* structure,
                                                                        uint32_t* offset, uint32_t at, MxResult r) {
  OpcUaNoteDecodeFailure(ctx, structure, *offset);
  *offset = at;
  return r;
}

// Leaves one nesting level when it goes out of scope (after a successful Enter).
class OpcUaDepthGuard {
 public:
  explicit OpcUaDepthGuard(OpcUaDecodeContext* ctx) : m_ctx(ctx), m_entered(ctx->Enter()) {}
  ~OpcUaDepthGuard() {
    if (m_entered) m_ctx->Leave();
  }
  bool Ok() const { return m_entered; }
  OpcUaDepthGuard(const OpcUaDepthGuard&) = delete;
  OpcUaDepthGuard& operator=(const OpcUaDepthGuard&) = delete;

 private:
  OpcUaDecodeContext* m_ctx;
  bool m_entered;
};

// ---- field checks and scalar codecs ---------------------------------------------

inline bool OpcUaFits(uint32_t offset, uint64_t n, uint32_t size) { return uint64_t(offset) + n <= uint64_t(size); }

// Raw bytes (a Guid in wire order, a String's text ...).
inline MxResult OpcUaEncodeBytes(const void* data, uint32_t n, uint8_t* buffer, uint32_t* offset,
                                 uint32_t size) {
  if (!OpcUaFits(*offset, n, size)) return kOpcUaBadData;
  if (buffer != nullptr && n != 0) std::memcpy(buffer + *offset, data, n);
  *offset += n;
  return MX_OK;
}
inline MxResult OpcUaDecodeBytes(void* data, uint32_t n, const uint8_t* buffer, uint32_t* offset,
                                 uint32_t size) {
  if (!OpcUaFits(*offset, n, size)) return kOpcUaBadData;
  if (buffer != nullptr && n != 0) std::memcpy(data, buffer + *offset, n);
  *offset += n;
  return MX_OK;
}

// Any 1, 2, 4 or 8-byte arithmetic value, little-endian.
template <typename T>
inline MxResult OpcUaEncodeScalar(T value, uint8_t* buffer, uint32_t* offset, uint32_t size) {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "scalar codec for numbers only");
  if (!OpcUaFits(*offset, sizeof(T), size)) return kOpcUaBadData;
  if (buffer != nullptr) le::Put<T>(buffer + *offset, value);
  *offset += sizeof(T);
  return MX_OK;
}
template <typename T>
inline MxResult OpcUaDecodeScalar(T* value, const uint8_t* buffer, uint32_t* offset, uint32_t size) {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "scalar codec for numbers only");
  if (!OpcUaFits(*offset, sizeof(T), size)) return kOpcUaBadData;
  if (buffer != nullptr) *value = le::Get<T>(buffer + *offset);
  *offset += sizeof(T);
  return MX_OK;
}

// Named forms, for the fields the module reads and writes by name (the generated
// structures write other numbers through the scalar forms above). A Boolean is one
// byte, kept in memory as it came (2 stays 2) and always written as 0 or 1.
inline MxResult OpcUaEncodeBoolean(uint8_t v, uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaEncodeScalar<uint8_t>(v != 0 ? 1 : 0, b, o, s);
}
inline MxResult OpcUaEncodeByte(uint8_t v, uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaEncodeScalar(v, b, o, s);
}
inline MxResult OpcUaDecodeByte(uint8_t* v, const uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaDecodeScalar(v, b, o, s);
}
inline MxResult OpcUaEncodeUInt16(uint16_t v, uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaEncodeScalar(v, b, o, s);
}
inline MxResult OpcUaDecodeUInt16(uint16_t* v, const uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaDecodeScalar(v, b, o, s);
}
inline MxResult OpcUaEncodeInt32(int32_t v, uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaEncodeScalar(v, b, o, s);
}
inline MxResult OpcUaDecodeInt32(int32_t* v, const uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaDecodeScalar(v, b, o, s);
}
inline MxResult OpcUaEncodeUInt32(uint32_t v, uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaEncodeScalar(v, b, o, s);
}
inline MxResult OpcUaDecodeUInt32(uint32_t* v, const uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaDecodeScalar(v, b, o, s);
}
// DateTime: Int64 of 100-ns ticks since 1601.
inline MxResult OpcUaEncodeDateTime(int64_t v, uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaEncodeScalar(v, b, o, s);
}
inline MxResult OpcUaDecodeDateTime(int64_t* v, const uint8_t* b, uint32_t* o, uint32_t s) {
  return OpcUaDecodeScalar(v, b, o, s);
}
// Guid: 16 bytes, Data1 UInt32, Data2 and Data3 UInt16 (little-endian), Data4.
inline MxResult OpcUaEncodeGuid(const MxGuid& g, uint8_t* b, uint32_t* o, uint32_t s) {
  if (!OpcUaFits(*o, 16, s)) return kOpcUaBadData;
  if (b != nullptr) g.Store(b + *o);
  *o += 16;
  return MX_OK;
}
inline MxResult OpcUaDecodeGuid(MxGuid* g, const uint8_t* b, uint32_t* o, uint32_t s) {
  if (!OpcUaFits(*o, 16, s)) return kOpcUaBadData;
  if (b != nullptr) *g = MxGuid::Load(b + *o);
  *o += 16;
  return MX_OK;
}

// Reads an Int32 length or count and checks it: -1 (null) passes, any other
// negative value is refused, a non-negative value must leave count * minElement
// bytes in the input (checked in 64 bits). The offset stays at the field on failure.
OPCUA_HOT_INLINE MxResult OpcUaDecodeLength(int32_t* length, uint32_t minElement, const uint8_t* buffer,
                                            uint32_t* offset, uint32_t size) {
  if (!OpcUaFits(*offset, 4, size)) return kOpcUaBadData;
  int32_t n = 0;
  if (buffer != nullptr) n = le::Get<int32_t>(buffer + *offset);
  if (n < -1) return kOpcUaBadData;
  if (n > 0 && uint64_t(*offset) + 4 + uint64_t(n) * minElement > uint64_t(size)) return kOpcUaBadData;
  *length = n;
  *offset += 4;
  return MX_OK;
}

// Allocation of a decoder, booked against the context's budget. Null when the
// budget or the allocator refuses; *result tells which (bad data or no memory).
inline void* OpcUaDecodeAllocate(OpcUaDecodeContext* ctx, uint64_t bytes, MxResult* result) {
  if (bytes > 0xFFFFFFFFull || (ctx != nullptr && !ctx->Charge(bytes))) {
    *result = kOpcUaBadData;
    return nullptr;
  }
  void* p = MxMemAllocate(static_cast<size_t>(bytes == 0 ? 1 : bytes), nullptr, 0);
  *result = p != nullptr ? MX_OK : kOpcUaNoMemory;
  return p;
}

// Copies the n bytes of a decoded text with fixed-size moves: a copy whose length
// the compiler knows to be bounded is otherwise made a slow string instruction.
OPCUA_HOT_INLINE void OpcUaCopyText(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) std::memcpy(to + i, from + i, 16);
    if (i < n) std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Makes the context's arena on its first use; false (no arena from now on, *result
// kOpcUaNoMemory) when it cannot be made.
inline bool OpcUaEnsureArena(OpcUaDecodeContext* ctx, MxResult* result) {
  if (ctx->arena != nullptr) return true;
  ctx->arena = ctx->makeArena(ctx, ctx->arenaObjects + ctx->arenaTexts);
  if (ctx->arena != nullptr) return true;
  ctx->arenaObjects = 0;
  ctx->arenaTexts = 0;
  *result = kOpcUaNoMemory;
  return false;
}

// Where a decoded object lives: 1 in an allocation of its own (freed by its holder),
// 2 in the arena of the decode (destroyed by its holder, its memory goes with the
// arena).
constexpr uint8_t kOpcUaOwnAllocation = 1;
constexpr uint8_t kOpcUaInArena = 2;

// Room for a decoded object (element block, value object, body) of the given
// size: from the arena when it has room, else an allocation of its own. Booked
// against the budget either way; *where tells which.
inline void* OpcUaDecodeNew(OpcUaDecodeContext* ctx, uint64_t bytes, MxResult* result, uint8_t* where) {
  *where = kOpcUaOwnAllocation;
  if (ctx != nullptr && ctx->arenaObjects != 0) {
    const uint64_t rounded = (bytes + 7) & ~uint64_t(7);
    if (rounded <= uint64_t(ctx->arenaObjects - ctx->objectsUsed)) {
      if (!ctx->Charge(bytes)) {
        *result = kOpcUaBadData;
        return nullptr;
      }
      if (!OpcUaEnsureArena(ctx, result)) return nullptr;
      void* p = ctx->arena + ctx->objectsUsed;
      ctx->objectsUsed += uint32_t(rounded);
      *where = kOpcUaInArena;
      *result = MX_OK;
      return p;
    }
  }
  return OpcUaDecodeAllocate(ctx, bytes, result);
}

// Room for the n bytes of a decoded String or ByteString: from the arena's text
// part when it has room (*inBlock set: the value must not free it), else an
// allocation of its own. Booked against the budget either way.
inline void* OpcUaDecodeText(OpcUaDecodeContext* ctx, uint64_t n, MxResult* result, bool* inBlock) {
  *inBlock = false;
  if (ctx != nullptr && ctx->arenaTexts != 0 && n <= uint64_t(ctx->arenaTexts - ctx->textsUsed)) {
    if (!ctx->Charge(n)) {
      *result = kOpcUaBadData;
      return nullptr;
    }
    if (!OpcUaEnsureArena(ctx, result)) return nullptr;
    void* p = ctx->arena + ctx->arenaObjects + ctx->textsUsed;
    ctx->textsUsed += uint32_t(n);
    *inBlock = true;
    *result = MX_OK;
    return p;
  }
  return OpcUaDecodeAllocate(ctx, n, result);
}

// The fast form of OpcUaDecodeText for a decode whose arena is made already: n
// bytes of its text part when they fit and the budget allows them (booked), else
// null (the caller then takes the general way, which gives the same answer).
OPCUA_HOT_INLINE void* OpcUaArenaTextFast(OpcUaDecodeContext* ctx, uint32_t n) {
  if (ctx->arena == nullptr || n > ctx->arenaTexts - ctx->textsUsed || n > ctx->allocLimit - ctx->allocated)
    return nullptr;
  ctx->allocated += n;
  void* p = ctx->arena + ctx->arenaObjects + ctx->textsUsed;
  ctx->textsUsed += n;
  return p;
}

// What the arena of a decode needs, found by walking the input before decoding:
// the objects' bytes (each rounded to 8) and the texts' bytes. The walk keeps its
// own depth count in walk (the decode's limits); a walk that finds the input
// malformed gives up, and the decode then runs without arena to report the fault.
struct OpcUaArenaMeasure {
  uint64_t objects = 0;
  uint64_t texts = 0;
  OpcUaDecodeContext walk;
  void Object(uint64_t bytes) { objects += (bytes + 7) & ~uint64_t(7); }
};
using OpcUaArenaMeasureFn = bool (*)(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);

// Steps over n fixed bytes of the walk.
OPCUA_HOT_INLINE bool OpcUaArenaStep(uint32_t* offset, uint64_t n, uint32_t size) {
  if (!OpcUaFits(*offset, n, size)) return false;
  *offset += uint32_t(n);
  return true;
}
// A String (1023-byte limit) or ByteString: n + 1 text bytes when n > 0.
OPCUA_HOT_INLINE bool OpcUaArenaString(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m,
                             bool isString) {
  const uint32_t at = *offset;
  if (buffer == nullptr || !OpcUaFits(at, 4, size)) return false;
  const int32_t n = le::Get<int32_t>(buffer + at);
  if (n < -1 || (isString && n > kOpcUaMaxStringLength)) return false;
  if (n > 0) {
    if (!OpcUaFits(at + 4, uint64_t(n), size)) return false;
    m->texts += uint64_t(n) + 1;
    *offset = at + 4 + uint32_t(n);
  } else {
    *offset = at + 4;
  }
  return true;
}

// Steps over a length-prefixed String (isString: the 1023-byte limit applies, and
// a text running past the input is kOpcUaBadString) or ByteString, without copying.
inline MxResult OpcUaSkipLengthPrefixed(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                        bool isString) {
  uint32_t at = *offset;
  if (buffer == nullptr || !OpcUaFits(at, 4, size)) return kOpcUaBadData;
  const int32_t n = le::Get<int32_t>(buffer + at);
  if (n < -1) return kOpcUaBadData;
  if (isString && n > kOpcUaMaxStringLength) return kOpcUaBadString;
  if (n > 0 && !OpcUaFits(at + 4, uint64_t(n), size)) return isString ? kOpcUaBadString : kOpcUaBadData;
  *offset = at + 4 + uint32_t(n > 0 ? n : 0);
  return MX_OK;
}
