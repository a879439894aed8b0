// The SAX handler of JSON symbol access (index group 0xF070) and of WriteJsonValue:
// its state, its frames of stored values and its method and property symbols. The
// request side is lnk_json_access.cpp, the method calls lnk_json_method.cpp, and what
// runs once the request is good (task code, stored values, answers) lnk_json_commit.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_json_out.h"
#include "watchserver/lnk_json_rapid.h"
#include "watchserver/lnk_json_text.h"
#include "watchserver/lnk_json_value.h"
#include "watchserver/lnk_watch_server.h"

namespace lnkjson {
constexpr uint32_t kMaxDepth = 32;
constexpr size_t kMaxKey = 255;
constexpr int kMaxAliasSteps = 8;
// Parameter values of one method call are bounded; a larger method is refused (0x705).
constexpr uint64_t kMaxParamBytes = 1u << 20;
constexpr uint32_t kOtherTypeId = 65;

// Parameter record: size, element size, data type id, flags, type GUID, the number of
// the count parameter, then the lengths and texts of name and type.
struct ParamRecord {
  const uint8_t* p;
  uint32_t Size() const { return lnkrec::U32(p, 4); }
  uint32_t ElementSize() const { return lnkrec::U32(p, 8) != 0 ? lnkrec::U32(p, 8) : Size(); }
  uint16_t CountParam() const { return lnkrec::U16(p, 36); }
  // Dimensions whose bounds travel in front of the elements (bits 4..5 of the flags).
  uint32_t Dims() const { return (Flags() >> 4) & 3; }
  // The element count or the bounds travel in the input: its length is the input's.
  bool Varies() const { return (Flags() & 0x4) != 0 || Dims() != 0; }
  uint32_t TypeId() const { return lnkrec::U32(p, 12); }
  uint32_t Flags() const { return lnkrec::U32(p, 16); }
  const uint8_t* Guid() const { return p + 20; }
  uint16_t NameLength() const { return lnkrec::U16(p, 38); }
  uint16_t TypeLength() const { return lnkrec::U16(p, 40); }
  const char* Name() const { return reinterpret_cast<const char*>(p) + 44; }
  const char* TypeName() const { return Name() + NameLength() + 1; }
};
}  // namespace lnkjson

// Room for one more item in a list of plain records on the runtime allocator (doubled
// as it fills, from `first`); false when memory runs out (the list as it was).
template <typename T>
bool LnkJsonRoomForOneMore(T** items, uint32_t count, uint32_t* room, uint32_t first) {
  if (count < *room) return true;
  const uint32_t more = *room == 0 ? first : *room * 2;
  auto* grown = static_cast<T*>(ModuleMemAlloc(sizeof(T) * more));
  if (grown == nullptr) return false;
  if (count != 0) std::memcpy(grown, *items, sizeof(T) * count);
  ModuleMemFree(*items);
  *items = grown;
  *room = more;
  return true;
}

// The SAX handler of one request (see the top of this file).
class LnkJsonHandler : private ILnkJsonGetters {
 public:
  LnkJsonHandler(CLnkWatchServerR0& server, CLnkSymbolData* data, CLnkJsonOut& reply, const char* text,
                 const LnkJsonInsituStream& stream)
      : m_server(server), m_data(data), m_reply(reply), m_text(text), m_stream(stream) {}
  ~LnkJsonHandler() {
    Unlock();
    FreeMethod();
    FreeCalls(0);
    FreeValues();
    for (uint32_t i = 0; i < m_writeCount; ++i) ModuleMemFree(m_writes[i].value);
    ModuleMemFree(m_writes);
    ModuleMemFree(m_steps);
    for (uint32_t i = 0; i < m_setterCount; ++i) {
      ModuleMemFree(m_setters[i].value);
      if (m_setters[i].ownsHandle)
        MxIgnore(m_server.ReleaseHandle(m_setters[i].handle),
                 "a handle already gone leaves nothing to undo");
    }
    ModuleMemFree(m_setters);
    ModuleMemFree(m_answers.text);
  }
  LnkJsonHandler(const LnkJsonHandler&) = delete;
  LnkJsonHandler& operator=(const LnkJsonHandler&) = delete;

  // Why the handler stopped the parse (0: it did not).
  LnkError Error() const { return m_error; }
  // The table the request was answered from: the one it was given, or the one that
  // replaced it when a name met an online change (the caller's reference moves along).
  CLnkSymbolData* Data() const { return m_data; }
  // Runs what the request staged once the whole document is good: first the checks,
  // which refuse the request before anything runs (0x705 when even the shortest
  // answers would not fit `room`; the error of a property setter whose object is not
  // there), then every item in the order of the request: a stored value writes the
  // bits it names, a method call, getter, setter or read of a value runs when its
  // turn comes and sees what the items before it did. The answers take their places in
  // the reply. Code that fails once the first has run answers what it did (a call
  // nothing, a getter null); the request is not refused then, unless the reply with
  // the real answers does not fit `room` (0x705, logged: the items ran). An error
  // number.
  LnkError Commit(uint64_t room);

  // SAX callbacks of the reader (defined with the scalars in lnk_json_access.cpp).
  bool Null();
  bool Bool(bool b);
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i);
  bool Uint64(uint64_t u);
  bool Double(double d);
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Stop(LnkErr::General); }
  bool String(const char* text, rapidjson::SizeType length, bool);
  bool StartObject() { return Start(true); }
  bool StartArray() { return Start(false); }
  bool EndObject(rapidjson::SizeType) { return End(true); }
  bool EndArray(rapidjson::SizeType) { return End(false); }
  bool Key(const char* key, rapidjson::SizeType length, bool);

 protected:
  // Value mode (LnkJsonValueHandler): every value of the text goes into target.
  void StoreInto(const LnkJsonTarget& target) {
    m_valueMode = true;
    m_storing = true;
    m_pending = target;
  }

 private:
  enum class State { Top, SymbolName, Symbol, Parameter, TypeName, Answered, Copy };
  // Params: the object of method parameters, each key names one.
  // Run: an array of a parameter whose length travels in the input (see RunArray).
  enum class FrameKind : uint8_t { Ignore, Struct, Array, Params, Run };
  // A container of a value being stored (or passed over).
  struct Frame {
    FrameKind kind;
    LnkJsonTarget target;  // the whole container value
    // Struct: the member that the last key named (a null target when none).
    LnkJsonTarget member;
    // Array: dimension, cursor, span of one step of this dimension, element type/size.
    uint32_t dim;
    uint64_t pos;
    uint64_t span;
    LnkJsonType element;
    uint64_t elementSize;
    // What the enclosing array cursor moves by when this frame ends.
    uint64_t advance;
    // The object of method parameters (its first key is answered).
    bool parameters;
    // Run: the dimension of the array (0 the outermost); dim is the parameter's number.
    uint32_t level;
    // Params: the parameter named last takes an array whose length travels in the input.
    bool runMember;
  };
  // A parameter whose element count or array bounds travel in the input: its elements
  // as the JSON arrays give them, in a zeroed block that grows with them. The shape of
  // the array is its outer length and, for each inner dimension, the length of the
  // first array of that dimension; longer arrays are cut to it, shorter ones filled
  // with zeros. After the call the block holds what the answer gave.
  struct RunArray {
    uint8_t* data;
    uint64_t room;
    uint64_t used;
    uint64_t elementSize;
    LnkJsonType element;
    uint32_t dims;  // 1 for an element count
    uint32_t length[3];
    bool known[3];
    uint32_t index[3];
  };

  struct StagedCall;
  struct StagedValue;
  struct Setter;
  struct StagedWrite;

  bool Stop(LnkError error) {
    if (m_error == LnkErr::None) m_error = error;
    return false;
  }
  bool Check(MxResult r) { return MxSucceeded(r) || Stop(r == MX_E_NO_MEMORY ? LnkErr::NoMemory : LnkErr::General); }
  void Lock() {
    if (m_locks++ == 0) m_server.LockSymbolData();
  }
  void Unlock() {
    if (m_locks != 0) {
      m_locks = 0;
      m_server.UnlockSymbolData();
    }
  }

  template <typename Mirror>
  bool Scalar(const LnkJsonScalar& v, Mirror mirror);
  bool Start(bool object);
  bool End(bool object);
  // The "value" of a plain symbol: a block that takes the value and marks the bits it
  // stores; they reach the symbol's memory in their turn (Commit).
  bool StageWrite();
  // The next item of the request, once its record is there (room made by RoomForStep).
  enum class StepKind : uint8_t { Write, Call, Value, Setter };
  bool RoomForStep();
  void AddStep(StepKind kind, uint32_t index);
  // The target of the next value of a stored value, and the step after it.
  LnkJsonTarget NextTarget();
  void Consumed(uint64_t advance);
  bool Push(FrameKind kind, const LnkJsonTarget& target, uint64_t advance);
  bool PushArray(const LnkJsonType& type, uint8_t* p, uint64_t n, uint32_t dim, uint64_t advance);
  // Passes over the value that follows (a null target takes nothing).
  void SkipValue() {
    m_storing = true;
    m_pending = LnkJsonTarget{};
  }

  bool SymbolName(const char* name, size_t length);
  bool TypeName(const char* name, size_t length);
  bool ResolveSymbol(const char* name, size_t length);
  bool Unknown(const char* name, size_t length);
  bool ValueReply();
  bool Answer(const char* key, size_t length);
  bool WriteSymbols();
  bool WriteTimestamp();
  bool WriteInfo();
  // Method symbols: the parameter slots, the call and its answer.
  bool PrepareMethod(uint32_t handle, const uint8_t* method);
  void FreeMethod();
  bool ParameterKey(Frame& f, const char* key, size_t length);
  bool MethodReply();
  // Run arrays of parameters (lnk_json_method.cpp).
  bool StartRun(uint32_t param, uint32_t level);
  void EndRun(const Frame& f);
  LnkJsonTarget RunElement(const Frame& f);
  bool GrowRun(RunArray& run, uint64_t bytes);
  // Elements of a varying parameter: its element count (from its count parameter's
  // value or its shape); false when an input has no usable value.
  bool RunCount(uint32_t param, const lnkjson::ParamRecord& q, uint64_t* count) const;
  bool WriteRun(CLnkJsonOut& out, uint32_t param, const lnkjson::ParamRecord& q, uint64_t count);
  bool WriteRunDim(CLnkJsonOut& out, const RunArray& run, uint32_t d, const uint8_t*& p, uint64_t* left);
  bool BuildInput(uint8_t* input);
  // The parameters of m_method in a block laid out as PrepareMethod lays it out.
  void PointInto(uint8_t* block, uint32_t params);
  // A method call staged until the whole request is good; its answer's place.
  bool StageCall(uint64_t inBytes, uint64_t room);
  // Runs staged call i (Commit): its answer goes to the answers, unless it fails.
  void RunCall(uint32_t i);
  // Gives back what a staged call holds, and what those from `first` on hold.
  void FreeCall(StagedCall& c);
  void FreeCalls(uint32_t first);
  bool AnswerCall(CLnkJsonOut& out, const uint8_t* answer, uint32_t length, const uint32_t* places);
  // Property symbols: a value buffer that the JSON value fills (and the getter, at
  // Commit, where it did not) and the setter takes.
  bool PrepareProperty(uint32_t handle, const LnkDynSymbolArrayEntry* entry);
  bool FlushProperty();
  // The reply's value of a symbol: a null until its turn at Commit gives the value
  // (the getter's answer for a property; lnk_json_commit.cpp).
  bool PlainValueReply();
  bool PropertyValueReply();
  // The bits of the block being filled (m_storeValue) that a stored value wrote.
  void MarkStored(const LnkJsonTarget& target);
  // A getter of a property inside a value that a read writes (Commit).
  MxResult WriteGetterAnswer(IJsonSaxWriter* w, const uint8_t* getter, uint8_t* object, const LnkJsonType& type,
                             uint32_t size) override;
  bool StageValue(const StagedValue& v);
  void FreeValues();
  void RunValue(StagedValue& v);
  void RunSetter(Setter& s);
  void RunWrite(const StagedWrite& w);
  // The most an answer may take of the reply's room (it stands in the place of
  // `replaced` bytes), and its length counted; false once the reply is too long.
  size_t AnswerLimit(size_t replaced) const;
  void CountAnswer(size_t length, size_t replaced, const CLnkJsonOut& out);
  // An answer's text (`lead`, then `length` bytes of `text`) kept for the splice: its
  // offset and length in m_answers; false when memory runs out.
  bool KeepAnswer(const char* lead, const char* text, size_t length, size_t* at, size_t* kept);
  // The answers in their places (Commit).
  void SpliceAnswers();
  bool WriteTyped(CLnkJsonOut& out, const char* name, size_t length, uint32_t id, const uint8_t* guid,
                  const uint8_t* p, uint64_t n);

  CLnkWatchServerR0& m_server;
  CLnkSymbolData* m_data;
  CLnkJsonOut& m_reply;
  const char* m_text;
  const LnkJsonInsituStream& m_stream;
  LnkError m_error;
  bool m_valueMode = false;
  State m_state = State::Top;
  uint32_t m_depth = 0;      // open containers of the request
  uint32_t m_baseDepth = 0;  // depth of the request object that named the symbol
  uint32_t m_copyDepth = 0;  // depth of the key whose value is copied
  uint32_t m_locks = 0;
  uint64_t m_mirrored = 0;  // bit d: the container at depth d + 1 was copied into the reply
  // The resolved symbol.
  const LnkSymbolEntry* m_symbol = nullptr;  // null for a symbol reached by a path
  bool m_readOnly = false;
  LnkJsonTarget m_symbolTarget;
  uint8_t* m_symbolMemory = nullptr;  // the symbol's own bytes (m_symbolTarget.p: where a value goes)
  const char* m_typeName = nullptr;
  size_t m_typeNameLength = 0;
  // A stored (or passed over) value in progress.
  bool m_storing = false;
  LnkJsonTarget m_pending;
  Frame m_stack[lnkjson::kMaxDepth];
  uint32_t m_frames = 0;
  // A method symbol: its handle (held to the end of the request object), its record,
  // and per parameter a zeroed slot of the parameter's size and whether it was given.
  uint32_t m_methodHandle = 0;
  const uint8_t* m_method = nullptr;
  uint8_t* m_paramBlock = nullptr;
  uint64_t m_paramBytes = 0;  // of m_paramBlock
  uint64_t* m_paramAt = nullptr;
  uint8_t* m_paramGiven = nullptr;
  uint8_t* m_paramSlots = nullptr;
  RunArray* m_runs = nullptr;  // per parameter (elementSize 0: a fixed one)
  alignas(8) uint8_t m_localBlock[256];  // the parameters of most methods
  // A property symbol (its handle is m_methodHandle): the getter and setter, the value
  // buffer behind m_symbolTarget, and a stored value the setter has not yet taken.
  const uint8_t* m_getter = nullptr;
  const uint8_t* m_setter = nullptr;
  uint8_t* m_propertyValue = nullptr;
  bool m_propertyStored = false;
  bool m_handleKept = false;   // m_methodHandle is held by a waiting setter or getter
  // Values for setters, called when the whole request is good: `length` bytes of the
  // value, then as many of the mask of the bits the request wrote (the getter gives the
  // others at Commit).
  struct Setter {
    uint32_t handle;
    uint8_t* value;
    uint32_t length;
    bool ownsHandle;
    bool getter;
  };
  uint8_t* m_propertyMask = nullptr;  // the mask beside m_propertyValue
  // The block a stored value fills now (a property's value or a StagedWrite) and the
  // mask of the bits it wrote; null when none.
  uint8_t* m_storeValue = nullptr;
  uint8_t* m_storeMask = nullptr;
  uint64_t m_storeBytes = 0;
  Setter* m_setters = nullptr;
  uint32_t m_setterCount = 0;
  uint32_t m_setterRoom = 0;
  // Method calls, made when the whole request is good: what each takes along (its
  // handle, its table's reference, its parameters and its call buffer: answer places,
  // input, room for the answer) and where its answer goes in the reply.
  struct StagedCall {
    uint32_t handle;
    const uint8_t* method;
    CLnkSymbolData* table;
    uint8_t* params;
    uint8_t* call;
    uint64_t inBytes;
    uint64_t room;
    size_t at;
    // Its answer (Commit): bytes of m_answers.text, none when the call failed.
    size_t answerAt;
    size_t answerLength;
  };
  StagedCall* m_calls = nullptr;
  uint32_t m_callCount = 0;
  uint32_t m_callRoom = 0;
  // A value of the reply read at Commit: the null at `at` in the reply gives way to
  // it. A property's getter by its handle, or the value of a plain symbol in memory.
  struct StagedValue {
    enum class Kind : uint8_t { Getter, Read } kind;
    size_t at;
    uint32_t handle;         // Getter: the property's handle (released when owned)
    bool ownsHandle;
    const uint8_t* method;   // Getter: the getter
    uint8_t* memory;         // Read: the symbol's bytes, from bit `bit` for a bit field
    int32_t bit;
    CLnkSymbolData* table;   // a reference: the types below are its records
    LnkJsonType type;
    uint64_t size;           // bytes, or the bits of a bit field
    bool enumName;           // an enumeration names the value ("enum")
    size_t answerAt;
    size_t answerLength;
  };
  StagedValue* m_values = nullptr;
  uint32_t m_valueCount = 0;
  uint32_t m_valueRoom = 0;
  // The answers' texts, one after another, until they go into the reply.
  struct Answers {
    char* text;
    size_t used;
    size_t room;
  };
  Answers m_answers{};
  // Stored values of plain symbols (StageWrite): `bytes` of the value, then as many
  // of the mask of the bits it names, in one block.
  struct StagedWrite {
    uint8_t* memory;
    uint8_t* value;
    uint64_t bytes;
  };
  StagedWrite* m_writes = nullptr;
  uint32_t m_writeCount = 0;
  uint32_t m_writeRoom = 0;
  // The items in the order of the request: what runs at Commit, one after another.
  struct Step {
    StepKind kind;
    uint32_t index;
  };
  Step* m_steps = nullptr;
  uint32_t m_stepCount = 0;
  uint32_t m_stepRoom = 0;
  // Commit: the reply's room, its length with the answers so far, and whether an
  // answer did not fit.
  uint64_t m_room = 0;
  uint64_t m_replyLength = 0;
  bool m_tooLong = false;
};

// The handler that stores the one JSON value of a text into a target (WriteJsonValue):
// a member key is compared up to the first of ".[^#<"; an unknown member, a value past
// the end of its container or a value that the target's type does not take ends the
// parse.
class LnkJsonValueHandler : public LnkJsonHandler {
 public:
  LnkJsonValueHandler(CLnkWatchServerR0& server, CLnkSymbolData* data, CLnkJsonOut& reply, const char* text,
                      const LnkJsonInsituStream& stream, const LnkJsonTarget& target)
      : LnkJsonHandler(server, data, reply, text, stream) {
    StoreInto(target);
  }
};
