// Method symbols of JSON symbol access: the parameters by name, arrays whose element
// count or bounds travel in the input (sized by it, the answer by it), the call and its
// answer with the return value and every parameter that holds data.
#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_json_handler.h"
#include "watchserver/lnk_method_call.h"

using lnkjson::kMaxParamBytes;
using lnkjson::kOtherTypeId;
using lnkjson::ParamRecord;

// ---- method calls --------------------------------------------------------------------------------

// One zeroed block: the place of each parameter's slot, its given flag, the slots. All
// sizes are summed in 64 bits and bounded before anything is allocated.
bool LnkJsonHandler::PrepareMethod(uint32_t handle, const uint8_t* method) {
  const LnkMethodView m{method};
  const uint32_t n = m.ParamCount();
  uint64_t slots = 0;
  const uint8_t* record = n != 0 ? m.Param(0) : nullptr;
  for (uint32_t i = 0; i < n; ++i, record += lnkrec::U32(record, 0)) slots += ParamRecord{record}.Size();
  const uint64_t bytes = uint64_t(n) * (sizeof(uint64_t) + 1) + slots + 1;
  if (slots > kMaxParamBytes) return Stop(LnkErr::SizeWrong);
  auto* block = bytes <= sizeof(m_localBlock) ? m_localBlock : static_cast<uint8_t*>(ModuleMemAlloc(bytes));
  if (block == nullptr) return Stop(LnkErr::NoMemory);
  std::memset(block, 0, bytes);
  m_paramBlock = block;
  m_paramAt = reinterpret_cast<uint64_t*>(block);
  m_paramGiven = block + uint64_t(n) * sizeof(uint64_t);
  m_paramSlots = m_paramGiven + n;
  uint64_t at = 0;
  record = n != 0 ? m.Param(0) : nullptr;
  for (uint32_t i = 0; i < n; ++i, record += lnkrec::U32(record, 0)) {
    m_paramAt[i] = at;
    at += ParamRecord{record}.Size();
  }
  m_method = method;
  m_methodHandle = handle;
  return true;
}

void LnkJsonHandler::FreeMethod() {
  if (m_methodHandle != 0 && !m_handleKept) m_server.ReleaseHandle(m_methodHandle);
  m_handleKept = false;
  m_propertySet = false;
  if (m_paramBlock != nullptr && m_paramBlock != m_localBlock) ModuleMemFree(m_paramBlock);
  if (m_propertyValue != nullptr) ModuleMemFree(m_propertyValue);
  m_propertyValue = nullptr;
  m_getter = m_setter = nullptr;
  m_propertyStored = false;
  m_methodHandle = 0;
  m_method = nullptr;
  m_paramBlock = m_paramGiven = m_paramSlots = nullptr;
  m_paramAt = nullptr;
}

// A key of the parameter object: the named parameter's slot takes the value; a name
// the method does not have is answered "unknown" and nothing is called.
bool LnkJsonHandler::ParameterKey(Frame& f, const char* key, size_t length) {
  const LnkMethodView m{m_method};
  const uint8_t* record = m.ParamCount() != 0 ? m.Param(0) : nullptr;
  for (uint32_t i = 0; i < m.ParamCount(); ++i, record += lnkrec::U32(record, 0)) {
    const ParamRecord q{record};
    if (lnkrec::CompareNames(q.Name(), q.NameLength(), key, length) != 0) continue;
    LnkJsonTarget t;
    t.type = LnkJsonTypeOfName(m_data, q.TypeName(), q.TypeLength(), q.TypeId(), q.Guid());
    t.p = m_paramSlots + m_paramAt[i];
    t.n = q.Size();
    f.member = t;
    f.dim = i;
    m_paramGiven[i] = 1;
    return true;
  }
  f.kind = FrameKind::Ignore;
  m_state = State::Answered;
  return Unknown(key, length);
}

bool LnkJsonHandler::WriteTyped(const char* name, size_t length, uint32_t id, const uint8_t* guid, const uint8_t* p,
                                uint64_t n) {
  const LnkJsonType type = LnkJsonTypeOfName(m_data, name, length, id, guid);
  if (type.type == nullptr && (type.id == LnkTypeId::None || type.id == kOtherTypeId)) return Check(m_reply.Null());
  return Check(CLnkJsonValueWriter(m_data, &m_server, true).Write(&m_reply, type, p, n));
}

// The call of a method symbol: a missing input is answered "missing" and nothing is
// called; a call that fails answers nothing more. After the call: the return value and
// every parameter with bytes, outputs as the method left them.
bool LnkJsonHandler::MethodReply() {
  const LnkMethodView m{m_method};
  const uint32_t n = m.ParamCount();
  const uint8_t* first = n != 0 ? m.Param(0) : nullptr;
  const uint8_t* record = first;
  for (uint32_t i = 0; i < n; ++i, record += lnkrec::U32(record, 0)) {
    const ParamRecord q{record};
    if ((q.Flags() & LnkParamFlag::In) != 0 && m_paramGiven[i] == 0) {
      return Check(m_reply.Key("error")) && Check(m_reply.StartObject()) &&
             Check(m_reply.KeyN(q.Name(), q.NameLength())) && Check(m_reply.String("missing")) &&
             Check(m_reply.EndObject());
    }
  }
  // The input in parameter order (a text up to its NUL), then room for the answer.
  // Element counts and bounds that travel in the input are not given by name.
  uint64_t inBytes = 0;
  uint64_t room = m.ReturnSize();
  record = first;
  for (uint32_t i = 0; i < n; ++i, record += lnkrec::U32(record, 0)) {
    const ParamRecord q{record};
    if ((q.Flags() & (LnkParamFlag::CountFrom | LnkParamFlag::BoundsMask)) != 0) return true;
    if ((q.Flags() & LnkParamFlag::In) != 0) {
      uint64_t bytes = q.Size();
      if (LnkParamIsText(record)) {
        const void* nul = bytes != 0 ? std::memchr(m_paramSlots + m_paramAt[i], 0, bytes) : nullptr;
        if (nul == nullptr) return true;
        bytes = static_cast<const uint8_t*>(nul) - (m_paramSlots + m_paramAt[i]) + 1;
      }
      inBytes += bytes;
    }
    if ((q.Flags() & LnkParamFlag::Out) != 0) room += q.Size();
  }
  if (inBytes > kMaxParamBytes || room > 2 * kMaxParamBytes) return true;
  alignas(8) uint8_t local[256];
  auto* buffer = inBytes + room + 1 <= sizeof(local) ? local : static_cast<uint8_t*>(ModuleMemAlloc(inBytes + room + 1));
  if (buffer == nullptr) return Stop(LnkErr::NoMemory);
  uint8_t* input = buffer;
  uint8_t* answer = buffer + inBytes;
  uint64_t at = 0;
  record = first;
  for (uint32_t i = 0; i < n; ++i, record += lnkrec::U32(record, 0)) {
    const ParamRecord q{record};
    if ((q.Flags() & LnkParamFlag::In) == 0) continue;
    const uint8_t* slot = m_paramSlots + m_paramAt[i];
    const uint64_t bytes = LnkParamIsText(record) ? std::strlen(reinterpret_cast<const char*>(slot)) + 1 : q.Size();
    std::memcpy(input + at, slot, bytes);
    at += bytes;
  }
  uint32_t length = static_cast<uint32_t>(room);
  const uint32_t error =
      m_server.InvokeAccessorOfHandle(m_methodHandle, CLnkWatchServerR0::LnkAccessorCall::Method, input, static_cast<uint32_t>(inBytes), &length, answer);
  bool ok = true;
  if (error == 0 && length >= m.ReturnSize()) {
    // Outputs follow the return value in order; an in-out text answers what it sent.
    at = m.ReturnSize();
    uint64_t inAt = 0;
    record = first;
    for (uint32_t i = 0; i < n; ++i, record += lnkrec::U32(record, 0)) {
      const ParamRecord q{record};
      uint64_t sent = 0;
      if ((q.Flags() & LnkParamFlag::In) != 0) {
        sent = LnkParamIsText(record) ? std::strlen(reinterpret_cast<const char*>(input + inAt)) + 1 : q.Size();
        inAt += sent;
      }
      if ((q.Flags() & LnkParamFlag::Out) == 0) continue;
      const uint64_t bytes = (q.Flags() & LnkParamFlag::In) != 0 && LnkParamIsText(record) ? sent : q.Size();
      if (at + bytes > length) break;
      std::memcpy(m_paramSlots + m_paramAt[i], answer + at, bytes);
      at += bytes;
    }
    if (m.ReturnSize() != 0)
      ok = Check(m_reply.Key("value")) &&
           WriteTyped(m.ReturnType(), m.ReturnTypeLength(), m.ReturnTypeId(), nullptr, answer, m.ReturnSize());
    bool open = false;
    record = first;
    for (uint32_t i = 0; ok && i < n; ++i, record += lnkrec::U32(record, 0)) {
      const ParamRecord q{record};
      if (q.Size() == 0) continue;
      if (!open) ok = Check(m_reply.Key("parameter")) && Check(m_reply.StartObject());
      open = true;
      ok = ok && Check(m_reply.KeyN(q.Name(), q.NameLength())) &&
           WriteTyped(q.TypeName(), q.TypeLength(), q.TypeId(), q.Guid(), m_paramSlots + m_paramAt[i], q.Size());
    }
    if (ok && open) ok = Check(m_reply.EndObject());
  }
  if (buffer != local) ModuleMemFree(buffer);
  return ok;
}

