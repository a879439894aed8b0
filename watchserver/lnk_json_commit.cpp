// The end of a JSON symbol request (index group 0xF070): what it staged runs once the
// whole document is good. The task's code (method calls, property getters and setters)
// has effects of its own, so it runs only after every check that may refuse the
// request: even the shortest answers must fit the read length, and every property
// setter's object must be there. Then the items act one after another in the order of
// the request, as if each ran when the reader met it: a stored value writes the bits
// it names, a call, getter, setter or read sees every item before it. Where the reply
// waits for an answer it holds a null (a value) or nothing (a call's members) until
// the answers are spliced in, in one pass.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_json_handler.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_path_parser.h"
#include "watchserver/lnk_symbol_values.h"

namespace {
constexpr size_t kNullText = 4;  // the placeholder "null" of a staged value
const char kEnumKey[] = ",\"enum\":";
constexpr char kReplyTooLong[] =
    "JSON request answered 0x705 after its items ran (values written, methods, getters and setters called): %s";
}  // namespace

// ---- staging ---------------------------------------------------------------------------------

bool LnkJsonHandler::RoomForStep() { return LnkJsonRoomForOneMore(&m_steps, m_stepCount, &m_stepRoom, 8); }

void LnkJsonHandler::AddStep(StepKind kind, uint32_t index) { m_steps[m_stepCount++] = Step{kind, index}; }

// The bits of the block being filled that the stored scalar wrote: only they reach the
// symbol (or the setter, the getter's answer giving the others).
void LnkJsonHandler::MarkStored(const LnkJsonTarget& target) {
  const uint64_t n = m_storeBytes;
  if (target.p < m_storeValue || target.p >= m_storeValue + n) return;
  const uint64_t at = static_cast<uint64_t>(target.p - m_storeValue);
  if (target.bit < 0) {
    std::memset(m_storeMask + at, 0xFF, target.n <= n - at ? target.n : n - at);
    return;
  }
  for (uint64_t b = at * 8 + uint64_t(target.bit), end = b + target.n; b < end && b < n * 8; ++b)
    m_storeMask[b / 8] |= uint8_t(1u << (b % 8));
}

// A symbol without a place in memory takes nothing: its value is passed over.
bool LnkJsonHandler::StageWrite() {
  LnkJsonTarget& t = m_symbolTarget;
  m_storeValue = m_storeMask = nullptr;
  m_storeBytes = 0;
  if (m_symbolMemory == nullptr) return true;
  const uint64_t bytes = t.bit >= 0 ? (uint64_t(t.bit) + t.n + 7) / 8 : t.n;
  if (bytes == 0) return true;
  if (!RoomForStep() || !LnkJsonRoomForOneMore(&m_writes, m_writeCount, &m_writeRoom, 4))
    return Stop(LnkErr::NoMemory);
  auto* block = static_cast<uint8_t*>(ModuleMemAlloc(2 * bytes));
  if (block == nullptr) return Stop(LnkErr::NoMemory);
  std::memset(block, 0, 2 * bytes);
  AddStep(StepKind::Write, m_writeCount);
  m_writes[m_writeCount++] = StagedWrite{m_symbolMemory, block, bytes};
  t.p = block;
  m_storeValue = block;
  m_storeMask = block + bytes;
  m_storeBytes = bytes;
  return true;
}

bool LnkJsonHandler::StageValue(const StagedValue& v) {
  if (!RoomForStep() || !LnkJsonRoomForOneMore(&m_values, m_valueCount, &m_valueRoom, 4))
    return Stop(LnkErr::NoMemory);
  v.table->AddRef();
  AddStep(StepKind::Value, m_valueCount);
  m_values[m_valueCount++] = v;
  return true;
}

// The value of a plain symbol as memory holds it in the request's turn; a symbol
// without a place answers null.
bool LnkJsonHandler::PlainValueReply() {
  if (!Check(m_reply.Key("value")) || !Check(m_reply.Null())) return false;
  if (m_symbolMemory == nullptr) return true;
  const LnkJsonTarget& t = m_symbolTarget;
  StagedValue v{};
  v.kind = StagedValue::Kind::Read;
  v.at = m_reply.Length() - kNullText;
  v.memory = m_symbolMemory;
  v.bit = t.bit;
  v.table = m_data;
  v.type = t.type;
  v.size = t.n;
  v.enumName = t.bit < 0;
  return StageValue(v);
}

// The getter answers the value, also after a value this request gave the property: a
// setter may take another value than it was given. A property without getter
// answers null.
bool LnkJsonHandler::PropertyValueReply() {
  if (!Check(m_reply.Key("value")) || !Check(m_reply.Null())) return false;
  if (m_getter == nullptr) return true;
  StagedValue v{};
  v.kind = StagedValue::Kind::Getter;
  v.at = m_reply.Length() - kNullText;
  v.handle = m_methodHandle;
  v.method = m_getter;
  v.ownsHandle = !m_handleKept;
  v.table = m_data;
  v.type = m_symbolTarget.type;
  v.size = m_symbolTarget.n;
  v.enumName = true;
  if (!StageValue(v)) return false;
  m_handleKept = true;
  return true;
}

void LnkJsonHandler::FreeValues() {
  for (uint32_t i = 0; i < m_valueCount; ++i) {
    if (m_values[i].ownsHandle)
      MxIgnore(m_server.ReleaseHandle(m_values[i].handle), "a handle already gone leaves nothing to undo");
    m_values[i].table->Release();
  }
  ModuleMemFree(m_values);
  m_values = nullptr;
  m_valueCount = m_valueRoom = 0;
}

// ---- running ---------------------------------------------------------------------------------

bool LnkJsonHandler::KeepAnswer(const char* lead, const char* text, size_t length, size_t* at, size_t* kept) {
  const size_t leadLength = std::strlen(lead);
  const size_t need = m_answers.used + leadLength + length;
  if (need > m_answers.room) {
    size_t room = m_answers.room < 256 ? 256 : m_answers.room;
    while (room < need) room *= 2;
    auto* grown = static_cast<char*>(ModuleMemAlloc(room));
    if (grown == nullptr) return false;
    if (m_answers.used != 0) std::memcpy(grown, m_answers.text, m_answers.used);
    ModuleMemFree(m_answers.text);
    m_answers.text = grown;
    m_answers.room = room;
  }
  if (*kept == 0) *at = m_answers.used;
  std::memcpy(m_answers.text + m_answers.used, lead, leadLength);
  if (length != 0) std::memcpy(m_answers.text + m_answers.used + leadLength, text, length);
  m_answers.used = need;
  *kept += leadLength + length;
  return true;
}

size_t LnkJsonHandler::AnswerLimit(size_t replaced) const {
  if (m_tooLong || m_replyLength - replaced > m_room) return 0;
  return static_cast<size_t>(m_room - (m_replyLength - replaced));
}

// An answer of `length` bytes in the place of `replaced`; `out` stopped at its limit
// when the real answer did not fit.
void LnkJsonHandler::CountAnswer(size_t length, size_t replaced, const CLnkJsonOut& out) {
  if (out.Failure() == MX_E_SIZE) {
    m_tooLong = true;
    m_replyLength = m_room + 1;
    return;
  }
  m_replyLength = m_replyLength - replaced + length;
  if (m_replyLength > m_room) m_tooLong = true;
}

// A getter called on its object (a property inside a value being read), under the
// lock unless the method keeps it itself; its answer is a copy, whose properties are
// not called again.
MxResult LnkJsonHandler::WriteGetterAnswer(IJsonSaxWriter* w, const uint8_t* getter, uint8_t* object,
                                           const LnkJsonType& type, uint32_t size) {
  alignas(8) uint8_t local[64];
  uint8_t* value = size <= sizeof(local) ? local : static_cast<uint8_t*>(ModuleMemAlloc(size));
  IMxMethodCaller* caller = value != nullptr ? m_server.AcquireMethodCaller() : nullptr;
  bool got = false;
  if (caller != nullptr) {
    std::memset(value, 0, size);
    uint32_t length = size;
    const bool locked = (LnkMethodView{getter}.CallFlags() & LnkCallFlag::KeepLocked) == 0;
    if (locked) m_server.LockSymbolData();
    got = InvokeMethod(caller, getter, object, nullptr, 0, &length, value) == LnkErr::None && length == size;
    if (locked) m_server.UnlockSymbolData();
    caller->Release();
  }
  const MxResult r = got ? CLnkJsonValueWriter(m_data, &m_server, true).Write(w, type, value, size) : w->Null();
  if (value != local) ModuleMemFree(value);
  return r;
}

// A value of the reply in its turn: the getter's answer (a failed one leaves its
// null), or the symbol's bytes as memory holds them now (taken under the lock; the
// getters of properties inside run on the objects in memory).
void LnkJsonHandler::RunValue(StagedValue& v) {
  const uint64_t bytes = v.kind == StagedValue::Kind::Read && v.bit >= 0 ? (uint64_t(v.bit) + v.size + 7) / 8 : v.size;
  alignas(8) uint8_t local[64];
  uint8_t* value = bytes <= sizeof(local) ? local : static_cast<uint8_t*>(ModuleMemAlloc(bytes));
  if (value == nullptr) return;
  std::memset(value, 0, bytes);
  CLnkSymbolData* own = m_data;
  m_data = v.table;
  CLnkJsonOut out;
  out.LimitText(AnswerLimit(kNullText));
  MxResult r = MX_E_FAIL;
  if (v.kind == StagedValue::Kind::Getter) {
    uint32_t length = static_cast<uint32_t>(v.size);
    if (m_server.InvokeAccessorOfHandle(v.handle, CLnkWatchServerR0::LnkAccessorCall::Getter, nullptr, 0, &length,
                                        value) == LnkErr::None &&
        length == LnkMethodView{v.method}.ReturnSize())
      r = CLnkJsonValueWriter(v.table, &m_server, true).Write(&out, v.type, value, v.size);
  } else {
    m_server.LockSymbolData();
    std::memcpy(value, v.memory, bytes);
    m_server.UnlockSymbolData();
    if (v.bit >= 0) {
      r = CLnkJsonValueWriter::WriteBits(&out, value, static_cast<uint64_t>(v.bit), v.size);
    } else {
      CLnkJsonValueWriter writer(v.table, &m_server, true);
      writer.CallGettersThrough(this);
      writer.ObjectsAt(value, v.memory, bytes);
      r = writer.Write(&out, v.type, value, v.size);
    }
  }
  size_t kept = 0;
  if (MxSucceeded(r) && KeepAnswer("", out.Text(), out.Length(), &v.answerAt, &v.answerLength)) {
    // An enumeration names the value it holds.
    const char* name = v.enumName ? LnkJsonEnumName(v.type.type, value, v.size) : nullptr;
    CLnkJsonOut text;
    if (name != nullptr && MxSucceeded(text.String(name)) &&
        !KeepAnswer(kEnumKey, text.Text(), text.Length(), &v.answerAt, &v.answerLength)) {
      // Without memory for the name the value stands without it.
    }
    kept = v.answerLength;
  }
  CountAnswer(kept != 0 ? kept : kNullText, kNullText, out);
  m_data = own;
  if (value != local) ModuleMemFree(value);
}

// A value given in part takes the getter's answer where the request wrote no bit.
void LnkJsonHandler::RunSetter(Setter& s) {
  const uint32_t n = s.length;
  uint8_t* value = s.value;
  const uint8_t* mask = s.value + n;
  bool whole = true;
  for (uint32_t i = 0; i < n && whole; ++i) whole = mask[i] == 0xFF;
  if (s.getter && !whole) {
    auto* answer = static_cast<uint8_t*>(ModuleMemAlloc(n));
    if (answer == nullptr) return;
    std::memset(answer, 0, n);
    uint32_t length = n;
    if (m_server.InvokeAccessorOfHandle(s.handle, CLnkWatchServerR0::LnkAccessorCall::Getter, nullptr, 0, &length,
                                        answer) != LnkErr::None)
      std::memset(answer, 0, n);
    for (uint32_t i = 0; i < n; ++i) value[i] = uint8_t((answer[i] & ~mask[i]) | (value[i] & mask[i]));
    ModuleMemFree(answer);
  }
  uint8_t none[8];
  uint32_t room = sizeof(none);
  // A setter that fails leaves the property as it was; the getter of a later read says so.
  MxIgnore(m_server.InvokeAccessorOfHandle(s.handle, CLnkWatchServerR0::LnkAccessorCall::Setter, value, n, &room, none),
           "the reply answers what the getter reads");
}

// Only the bits the value named: the task's other bits and bytes of the symbol stay as
// they are, whatever the task wrote there meanwhile.
void LnkJsonHandler::RunWrite(const StagedWrite& w) {
  const uint8_t* mask = w.value + w.bytes;
  m_server.LockSymbolData();
  for (uint64_t i = 0; i < w.bytes; ++i) {
    if (mask[i] == 0xFF)
      w.memory[i] = w.value[i];
    else if (mask[i] != 0)
      w.memory[i] = uint8_t((w.memory[i] & ~mask[i]) | (w.value[i] & mask[i]));
  }
  m_server.UnlockSymbolData();
}

// The answers in the order of their places: the members of a call where it stood, a
// value in the place of its null. Without memory for it the reply keeps its nulls and
// lacks the calls' members: still the document it is.
void LnkJsonHandler::SpliceAnswers() {  const uint32_t total = m_callCount + m_valueCount;
  if (total == 0) return;
  auto* edits = static_cast<CLnkJsonOut::Edit*>(ModuleMemAlloc(sizeof(CLnkJsonOut::Edit) * total));
  if (edits == nullptr) return;
  size_t count = 0;
  for (uint32_t i = 0, j = 0; i < m_callCount || j < m_valueCount;) {
    const bool call = j == m_valueCount || (i < m_callCount && m_calls[i].at < m_values[j].at);
    const size_t at = call ? m_calls[i].at : m_values[j].at;
    const size_t answerAt = call ? m_calls[i].answerAt : m_values[j].answerAt;
    const size_t length = call ? m_calls[i++].answerLength : m_values[j++].answerLength;
    if (length != 0) edits[count++] = CLnkJsonOut::Edit{at, call ? 0 : kNullText, m_answers.text + answerAt, length};
  }
  MxIgnore(m_reply.Splice(edits, count), "the reply stands as it is without the answers");
  ModuleMemFree(edits);
}

LnkError LnkJsonHandler::Commit(uint64_t room) {
  Unlock();
  // Checks first: nothing has run when one refuses the request. Each staged value
  // answers at least one character, a call at least nothing.
  if (m_reply.Length() - uint64_t(m_valueCount) * (kNullText - 1) > room) return LnkErr::SizeWrong;
  for (uint32_t i = 0; i < m_setterCount; ++i)
    if (const LnkError error = m_server.ProbeAccessorOfHandle(m_setters[i].handle,
                                                              CLnkWatchServerR0::LnkAccessorCall::Setter); error != LnkErr::None)
      return error;

  // Every item in the order of the request, each answering what it did.
  m_room = room;
  m_replyLength = m_reply.Length();
  for (uint32_t i = 0; i < m_stepCount; ++i) {
    const Step& step = m_steps[i];
    switch (step.kind) {
      case StepKind::Write:
        RunWrite(m_writes[step.index]);
        break;
      case StepKind::Call:
        RunCall(step.index);
        break;
      case StepKind::Value:
        RunValue(m_values[step.index]);
        break;
      case StepKind::Setter:
        RunSetter(m_setters[step.index]);
        break;
    }
  }
  if (!m_tooLong) SpliceAnswers();
  if (m_tooLong || m_reply.Length() > room) {
    char what[128];
    std::snprintf(what, sizeof(what),
                  "its reply of at least %" PRIu64 " bytes and its end mark does not fit the read length of %" PRIu64
                  " bytes",
                  m_tooLong ? m_replyLength : uint64_t(m_reply.Length()), room + 1);
    m_server.LogPathFault(LnkPathFault{kReplyTooLong, what, std::strlen(what), {}, 0}, nullptr, 0);
    return LnkErr::SizeWrong;
  }
  return LnkErr::None;
}
