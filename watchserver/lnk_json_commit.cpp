// The end of a JSON symbol request (index group 0xF070): what it staged runs once the
// whole document is good. The task's code (method calls, property getters and setters)
// has effects of its own, so it runs only after every check that may refuse the
// request: the reply with the longest answers the staged code can give must fit the
// read length, and every property setter's object must be there. Where the reply
// waits for task code it holds a null (a getter's value) or nothing (a call's
// members) until the answers are spliced in, in one pass.
#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_json_handler.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_symbol_values.h"

namespace {
constexpr size_t kNullText = 4;  // the placeholder "null" of a staged value
const char kEnumKey[] = ",\"enum\":";
}  // namespace

// ---- staging ---------------------------------------------------------------------------------

// The bits of the property's value that the stored scalar wrote: the getter's answer
// keeps the others.
void LnkJsonHandler::MarkStored(const LnkJsonTarget& target) {
  const uint64_t n = m_symbolTarget.n;
  if (target.p < m_propertyValue || target.p >= m_propertyValue + n) return;
  const uint64_t at = static_cast<uint64_t>(target.p - m_propertyValue);
  if (target.bit < 0) {
    std::memset(m_propertyMask + at, 0xFF, target.n <= n - at ? target.n : n - at);
    return;
  }
  for (uint64_t b = at * 8 + uint64_t(target.bit), end = b + target.n; b < end && b < n * 8; ++b)
    m_propertyMask[b / 8] |= uint8_t(1u << (b % 8));
}

bool LnkJsonHandler::StageValue(const StagedValue& v) {
  if (!LnkJsonRoomForOneMore(&m_values, m_valueCount, &m_valueRoom, 4)) return Stop(LnkErr::NoMemory);
  v.table->AddRef();
  m_values[m_valueCount++] = v;
  return true;
}

bool LnkJsonHandler::StageGetter(const uint8_t* getter, uint8_t* object, bool objectPointer, const LnkJsonType& type,
                                 uint32_t size) {
  StagedValue v{};
  v.kind = StagedValue::Kind::MemberGetter;
  v.at = m_reply.Length() - kNullText;
  v.method = getter;
  v.object = object;
  v.objectPointer = objectPointer;
  v.table = m_data;
  v.type = type;
  v.size = size;
  return StageValue(v);
}

// The getter answers the value, or the value this request gave the property (as its
// setter takes it); a property without getter answers null.
bool LnkJsonHandler::PropertyValueReply() {
  if (!Check(m_reply.Key("value")) || !Check(m_reply.Null())) return false;
  if (m_getter == nullptr) return true;
  const uint64_t n = m_symbolTarget.n;
  StagedValue v{};
  v.at = m_reply.Length() - kNullText;
  v.table = m_data;
  v.type = m_symbolTarget.type;
  v.size = static_cast<uint32_t>(n);
  v.enumName = true;
  v.kind = StagedValue::Kind::SetValue;
  v.setter = m_setterCount;
  if (m_propertySet) {
    v.setter = m_setterCount - 1;
  } else {
    for (uint32_t i = m_setterCount; v.setter == m_setterCount && i > 0; --i)
      if (m_setters[i - 1].handle == m_methodHandle && m_setters[i - 1].length == n) v.setter = i - 1;
  }
  if (v.setter == m_setterCount) {
    v.kind = StagedValue::Kind::Getter;
    v.handle = m_methodHandle;
    v.method = m_getter;
    v.ownsHandle = !m_handleKept;
    m_handleKept = true;
  }
  return StageValue(v);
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

uint64_t LnkJsonHandler::ValueAnswerBound(const StagedValue& v, uint64_t limit) {
  uint64_t bound = CLnkJsonValueWriter(v.table, &m_server, true).MaxLength(v.type, v.size, limit);
  const LnkDataTypeEntry* e = v.type.type;
  if (v.enumName && e != nullptr && e->EnumCount() != 0) {
    uint64_t longest = 0;
    const char* name = nullptr;
    const uint8_t* value = nullptr;
    for (uint32_t k = 0; k < e->EnumCount() && e->EnumValue(k, &name, &value); ++k)
      if (std::strlen(name) > longest) longest = std::strlen(name);
    bound = LnkJsonAddUpTo(bound, LnkJsonAddUpTo(sizeof(kEnumKey) - 1, LnkJsonMaxString(longest)));
  }
  return bound;
}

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

// A getter's answer (a failed one leaves its null), or the value a setter took.
void LnkJsonHandler::RunValue(StagedValue& v) {
  alignas(8) uint8_t local[64];
  uint8_t* value = v.size <= sizeof(local) ? local : static_cast<uint8_t*>(ModuleMemAlloc(v.size));
  if (value == nullptr) return;
  std::memset(value, 0, v.size);
  uint32_t length = v.size;
  bool got = false;
  if (v.kind == StagedValue::Kind::Getter) {
    got = m_server.InvokeAccessorOfHandle(v.handle, CLnkWatchServerR0::LnkAccessorCall::Getter, nullptr, 0, &length,
                                          value) == 0 &&
          length == LnkMethodView{v.method}.ReturnSize();
  } else if (v.kind == StagedValue::Kind::SetValue) {
    got = m_setters[v.setter].set;
    if (got) std::memcpy(value, m_setters[v.setter].value, v.size);
  } else {
    // The object as it is now: a pointer to it must still lead into the device's memory.
    uint8_t* on = v.object;
    if (v.objectPointer) std::memcpy(&on, v.object, sizeof(on));
    IMxMethodCaller* caller = on != nullptr && (!v.objectPointer || m_server.CheckPointerTarget(on, sizeof(void*)))
                                  ? m_server.AcquireMethodCaller()
                                  : nullptr;
    if (caller != nullptr) {
      const bool locked = (LnkMethodView{v.method}.CallFlags() & LnkCallFlag::KeepLocked) == 0;
      if (locked) m_server.LockSymbolData();
      got = InvokeMethod(caller, v.method, on, nullptr, 0, &length, value) == 0 && length == v.size;
      if (locked) m_server.UnlockSymbolData();
      caller->Release();
    }
  }
  CLnkJsonOut out;
  if (got && CLnkJsonValueWriter(v.table, &m_server, true).Write(&out, v.type, value, v.size) >= 0 &&
      KeepAnswer("", out.Text(), out.Length(), &v.answerAt, &v.answerLength)) {
    // An enumeration names the value it holds.
    const char* name = v.enumName ? LnkJsonEnumName(v.type.type, value, v.size) : nullptr;
    CLnkJsonOut text;
    if (name != nullptr && text.String(name) >= 0)
      KeepAnswer(kEnumKey, text.Text(), text.Length(), &v.answerAt, &v.answerLength);
  }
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
                                        answer) != 0)
      std::memset(answer, 0, n);
    for (uint32_t i = 0; i < n; ++i) value[i] = uint8_t((answer[i] & ~mask[i]) | (value[i] & mask[i]));
    ModuleMemFree(answer);
  }
  uint8_t none[8];
  uint32_t room = sizeof(none);
  s.set = m_server.InvokeAccessorOfHandle(s.handle, CLnkWatchServerR0::LnkAccessorCall::Setter, value, n, &room,
                                          none) == 0;
}

// The answers in the order of their places: the members of a call where it stood, a
// value in the place of its null. Without memory for it the reply keeps its nulls and
// lacks the calls' members: still the document it is.
void LnkJsonHandler::SpliceAnswers() {
  const uint32_t total = m_callCount + m_valueCount;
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
  // Checks first: nothing has run when one refuses the request.
  if (m_reply.Length() > room) return LnkErr::SizeWrong;
  const uint64_t limit = room - m_reply.Length();
  uint64_t growth = 0;
  for (uint32_t i = 0; i < m_callCount && growth <= limit; ++i)
    growth = LnkJsonAddUpTo(growth, CallAnswerBound(m_calls[i], limit));
  for (uint32_t i = 0; i < m_valueCount && growth <= limit; ++i) {
    const uint64_t bound = ValueAnswerBound(m_values[i], limit);
    if (bound > kNullText) growth = LnkJsonAddUpTo(growth, bound - kNullText);
  }
  if (growth > limit) return LnkErr::SizeWrong;
  for (uint32_t i = 0; i < m_setterCount; ++i)
    if (const LnkError error = m_server.ProbeAccessorOfHandle(m_setters[i].handle,
                                                              CLnkWatchServerR0::LnkAccessorCall::Setter))
      return error;

  // The calls and getters in the order of the request, then the setters, then the
  // stored values; each answers what it did.
  for (uint32_t i = 0, j = 0; i < m_callCount || j < m_valueCount;) {
    if (j < m_valueCount && m_values[j].kind == StagedValue::Kind::SetValue) {
      ++j;
    } else if (j == m_valueCount || (i < m_callCount && m_calls[i].at < m_values[j].at)) {
      RunCall(i++);
    } else {
      RunValue(m_values[j++]);
    }
  }
  for (uint32_t i = 0; i < m_setterCount; ++i) RunSetter(m_setters[i]);
  for (uint32_t i = 0; i < m_valueCount; ++i)
    if (m_values[i].kind == StagedValue::Kind::SetValue) RunValue(m_values[i]);
  // A bit field writes only its own bits, so that the task's other bits of its bytes
  // stay as they are.
  bool locked = false;
  for (uint32_t i = 0; i < m_stagedCount; ++i) {
    const Staged& s = m_staged[i];
    if (!s.written) continue;
    if (!locked) m_server.LockSymbolData();
    locked = true;
    if (s.bit >= 0)
      CopyBits(s.bits, s.memory, s.copy, static_cast<uint64_t>(s.bit), static_cast<uint64_t>(s.bit));
    else
      std::memcpy(s.memory, s.copy, s.bytes);
  }
  if (locked) m_server.UnlockSymbolData();
  SpliceAnswers();
  // The bound holds the answers: a longer reply is never sent, whatever ran.
  return m_reply.Length() > room ? LnkErr::SizeWrong : LnkErr::None;
}
