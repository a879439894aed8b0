// Method symbols of JSON symbol access: the parameters by name, arrays whose element
// count or bounds travel in the input (sized by it, the answer by it), the call and its
// answer with the return value and every parameter that holds data.
//
// A parameter counted by another one (flag 0x4) is a JSON array of as many elements
// as the count parameter's value says (elements it does not give are zeros, further
// ones are passed over); an output counted by an input gets room for that many, one
// counted by an output answers as many as the method reports. A parameter with
// run-time bounds (bits 4..5) is a JSON array (nested once per dimension): its shape
// gives the bounds pairs that go in front of its elements, each dimension from 0.
#include <cstring>

#include "module/base/mx_alloc.h"
#include "os/le_bytes.h"
#include "watchserver/lnk_json_handler.h"
#include "watchserver/lnk_method_call.h"

using lnkjson::kMaxParamBytes;
using lnkjson::kOtherTypeId;
using lnkjson::ParamRecord;

namespace {
// Walks the parameter records of a method in order.
struct Params {
  const uint8_t* record;
  uint32_t i = 0;
  uint32_t n;
  explicit Params(const LnkMethodView& m) : record(m.ParamCount() != 0 ? m.Param(0) : nullptr), n(m.ParamCount()) {}
  bool More() const { return i < n; }
  void Next() {
    record += lnkrec::U32(record, 0);
    ++i;
  }
  ParamRecord Q() const { return ParamRecord{record}; }
};

bool IsIn(const ParamRecord& q) { return (q.Flags() & LnkParamFlag::In) != 0; }
bool IsOut(const ParamRecord& q) { return (q.Flags() & LnkParamFlag::Out) != 0; }

}  // namespace

// ---- the parameters --------------------------------------------------------------------------

// One zeroed block: the run arrays, the place of each parameter's slot, its given flag,
// the slots. All sizes are summed in 64 bits and bounded before anything is allocated.
bool LnkJsonHandler::PrepareMethod(uint32_t handle, const uint8_t* method) {
  const LnkMethodView m{method};
  const uint32_t n = m.ParamCount();
  uint64_t slots = 0;
  for (Params p(m); p.More(); p.Next()) slots += p.Q().Size();
  const uint64_t bytes = uint64_t(n) * (sizeof(RunArray) + sizeof(uint64_t) + 1) + slots + 1;
  if (slots > kMaxParamBytes) return Stop(LnkErr::SizeWrong);
  auto* block = bytes <= sizeof(m_localBlock) ? m_localBlock : static_cast<uint8_t*>(ModuleMemAlloc(bytes));
  if (block == nullptr) return Stop(LnkErr::NoMemory);
  std::memset(block, 0, bytes);
  PointInto(block, n);
  m_paramBytes = bytes;
  uint64_t at = 0;
  for (Params p(m); p.More(); p.Next()) {
    const ParamRecord q = p.Q();
    m_paramAt[p.i] = at;
    at += q.Size();
    if (!q.Varies()) continue;
    RunArray& run = m_runs[p.i];
    run.elementSize = q.ElementSize();
    run.element = LnkJsonTypeOfName(m_data, q.TypeName(), q.TypeLength(), q.TypeId(), q.Guid());
    run.dims = q.Dims() != 0 ? q.Dims() : 1;
  }
  m_method = method;
  m_methodHandle = handle;
  return true;
}

void LnkJsonHandler::PointInto(uint8_t* block, uint32_t params) {
  m_paramBlock = block;
  m_runs = reinterpret_cast<RunArray*>(block);
  m_paramAt = reinterpret_cast<uint64_t*>(block + uint64_t(params) * sizeof(RunArray));
  m_paramGiven = reinterpret_cast<uint8_t*>(m_paramAt + params);
  m_paramSlots = m_paramGiven + params;
}

void LnkJsonHandler::FreeMethod() {
  if (m_methodHandle != 0 && !m_handleKept)
    MxIgnore(m_server.ReleaseHandle(m_methodHandle),
             "a handle already gone leaves nothing to undo");
  m_handleKept = false;
  if (m_method != nullptr)
    for (uint32_t i = 0; i < LnkMethodView{m_method}.ParamCount(); ++i) ModuleMemFree(m_runs[i].data);
  if (m_paramBlock != nullptr && m_paramBlock != m_localBlock) ModuleMemFree(m_paramBlock);
  if (m_propertyValue != nullptr) ModuleMemFree(m_propertyValue);
  if (m_storeValue == m_propertyValue) {
    m_storeValue = m_storeMask = nullptr;
    m_storeBytes = 0;
  }
  m_propertyValue = m_propertyMask = nullptr;
  m_getter = m_setter = nullptr;
  m_propertyStored = false;
  m_methodHandle = 0;
  m_method = nullptr;
  m_paramBlock = m_paramGiven = m_paramSlots = nullptr;
  m_paramAt = nullptr;
  m_runs = nullptr;
}

// A key of the parameter object: the named parameter's slot takes the value; a name
// the method does not have is answered "unknown" and nothing is called. A parameter
// whose length travels in the input takes only an array (StartRun).
bool LnkJsonHandler::ParameterKey(Frame& f, const char* key, size_t length) {
  for (Params p(LnkMethodView{m_method}); p.More(); p.Next()) {
    const ParamRecord q = p.Q();
    if (lnkrec::CompareNames(q.Name(), q.NameLength(), key, length) != 0) continue;
    LnkJsonTarget t;
    if (!q.Varies()) {
      t.type = LnkJsonTypeOfName(m_data, q.TypeName(), q.TypeLength(), q.TypeId(), q.Guid());
      t.p = m_paramSlots + m_paramAt[p.i];
      t.n = q.Size();
    }
    f.member = t;
    f.dim = p.i;
    f.runMember = q.Varies();
    m_paramGiven[p.i] = q.Varies() ? 0 : 1;
    return true;
  }
  f.kind = FrameKind::Ignore;
  m_state = State::Answered;
  return Unknown(key, length);
}

// ---- run arrays ------------------------------------------------------------------------------

bool LnkJsonHandler::StartRun(uint32_t param, uint32_t level) {
  RunArray& run = m_runs[param];
  if (level == 0) {
    // The parameter given again starts anew.
    if (run.data != nullptr) std::memset(run.data, 0, run.room);
    run.used = 0;
    for (uint32_t d = 0; d < 3; ++d) {
      run.length[d] = run.index[d] = 0;
      run.known[d] = false;
    }
    m_paramGiven[param] = 1;
  }
  run.index[level] = 0;
  Frame& f = m_stack[m_frames++];
  f = Frame{};
  f.kind = FrameKind::Run;
  f.dim = param;
  f.level = level;
  return true;
}

// The end of an array of a dimension: the first one of its dimension gives the length.
void LnkJsonHandler::EndRun(const Frame& f) {
  RunArray& run = m_runs[f.dim];
  bool first = true;
  for (uint32_t d = 0; d < f.level; ++d) first = first && run.index[d] == 0;
  if (first && !run.known[f.level]) {
    run.length[f.level] = run.index[f.level];
    run.known[f.level] = true;
  }
}

bool LnkJsonHandler::GrowRun(RunArray& run, uint64_t bytes) {
  if (bytes <= run.room) return true;
  if (bytes > kMaxParamBytes) return Stop(LnkErr::SizeWrong);
  uint64_t room = run.room < 64 ? 64 : run.room * 2;
  if (room < bytes) room = bytes;
  if (room > kMaxParamBytes) room = kMaxParamBytes;
  auto* grown = static_cast<uint8_t*>(ModuleMemAlloc(room));
  if (grown == nullptr) return Stop(LnkErr::NoMemory);
  std::memset(grown, 0, room);
  if (run.data != nullptr) std::memcpy(grown, run.data, run.room);
  ModuleMemFree(run.data);
  run.data = grown;
  run.room = room;
  return true;
}

// The place of the next element: by its indices in the shape known so far (an inner
// array longer than the first of its dimension is cut to it).
LnkJsonTarget LnkJsonHandler::RunElement(const Frame& f) {
  RunArray& run = m_runs[f.dim];
  if (f.level + 1 != run.dims) return LnkJsonTarget{};  // a value where an array belongs
  uint64_t flat = 0;
  for (uint32_t d = 0; d < run.dims; ++d) {
    if (d != 0 && run.known[d] && run.index[d] >= run.length[d]) return LnkJsonTarget{};
    // The inner lengths are known once an index before them moved past 0.
    flat = d == 0 ? run.index[0] : flat * (run.known[d] ? run.length[d] : 0) + run.index[d];
    if (flat > kMaxParamBytes) {  // past every bound (and short of overflowing)
      Stop(LnkErr::SizeWrong);
      return LnkJsonTarget{};
    }
  }
  const uint64_t end = (flat + 1) * run.elementSize;
  if (!GrowRun(run, end)) return LnkJsonTarget{};
  if (end > run.used) run.used = end;
  LnkJsonTarget t;
  t.type = run.element;
  t.p = run.data + end - run.elementSize;
  t.n = run.elementSize;
  return t;
}

// ---- the call --------------------------------------------------------------------------------

bool LnkJsonHandler::RunCount(uint32_t param, const ParamRecord& q, uint64_t* count) const {
  const RunArray& run = m_runs[param];
  if (run.elementSize == 0) return false;  // elements of no size carry nothing
  if (q.Dims() != 0) {
    // The shape: each dimension from 0. An empty array is a value of no elements,
    // whose inner dimensions no array gave a length (they count 0).
    uint64_t elements = 1;
    for (uint32_t d = 0; d < run.dims; ++d) {
      if (!run.known[d] && elements != 0) return false;
      elements *= run.known[d] ? run.length[d] : 0;
      if (elements > kMaxParamBytes) return false;
    }
    *count = elements;
    return true;
  }
  // The value of the count parameter; an output's count is what the method reports,
  // so its room is the parameter's own size.
  const uint32_t k = q.CountParam();
  const LnkMethodView m{m_method};
  if (k == 0 || k > m.ParamCount() || k - 1 == param) return false;
  const ParamRecord c{m.Param(k - 1)};
  if (!IsIn(c)) {
    *count = q.Size() / run.elementSize;
    return true;
  }
  *count = le::Unsigned(m_paramSlots + m_paramAt[k - 1], c.Size());
  return true;
}

bool LnkJsonHandler::WriteRunDim(CLnkJsonOut& out, const RunArray& run, uint32_t d, const uint8_t*& p,
                                 uint64_t* left) {
  if (!Check(out.StartArray())) return false;
  for (uint32_t i = 0; i < run.length[d]; ++i) {
    if (d + 1 < run.dims) {
      if (!WriteRunDim(out, run, d + 1, p, left)) return false;
      continue;
    }
    if (*left < run.elementSize) break;
    if (!Check(CLnkJsonValueWriter(m_data, &m_server, true).Write(&out, run.element, p, run.elementSize)))
      return false;
    p += run.elementSize;
    *left -= run.elementSize;
  }
  return Check(out.EndArray());
}

// The elements a varying parameter holds after the call, as JSON arrays of its shape.
bool LnkJsonHandler::WriteRun(CLnkJsonOut& out, uint32_t param, const ParamRecord& q, uint64_t count) {
  RunArray run = m_runs[param];
  if (q.Dims() == 0) run.length[0] = static_cast<uint32_t>(count);
  const uint8_t* p = run.data;
  uint64_t left = p != nullptr ? run.used : 0;  // inputs were made whole for the call
  if (run.element.type == nullptr && (run.element.id == LnkTypeId::None || run.element.id == kOtherTypeId))
    run.element.id = kOtherTypeId;  // unknown elements go out as base64 text
  return WriteRunDim(out, run, 0, p, &left);
}

bool LnkJsonHandler::WriteTyped(CLnkJsonOut& out, const char* name, size_t length, uint32_t id, const uint8_t* guid,
                                const uint8_t* p, uint64_t n) {
  const LnkJsonType type = LnkJsonTypeOfName(m_data, name, length, id, guid);
  if (type.type == nullptr && (type.id == LnkTypeId::None || type.id == kOtherTypeId)) return Check(out.Null());
  return Check(CLnkJsonValueWriter(m_data, &m_server, true).Write(&out, type, p, n));
}

// The call of a method symbol: a missing input is answered "missing" and nothing is
// called; a call that fails answers nothing more. After the call: the return value and
// every parameter with bytes, outputs as the method left them (AnswerCall).
bool LnkJsonHandler::MethodReply() {
  const LnkMethodView m{m_method};
  // Sizes first: the input in parameter order (a text up to its NUL, the bounds pairs
  // in front of their elements), then room for the return value and the outputs.
  uint64_t inBytes = 0;
  uint64_t room = m.ReturnSize();
  for (Params p(m); p.More(); p.Next()) {
    const ParamRecord q = p.Q();
    uint64_t bytes = q.Size();
    uint64_t count = 0;
    bool usable = m_paramGiven[p.i] != 0 || !IsIn(q);
    if (usable && q.Varies()) {
      usable = RunCount(p.i, q, &count);
      if (usable && count > kMaxParamBytes / m_runs[p.i].elementSize) return Stop(LnkErr::SizeWrong);
      bytes = count * m_runs[p.i].elementSize;
    } else if (usable && IsIn(q) && LnkParamIsText(p.record)) {
      const void* nul = bytes != 0 ? std::memchr(m_paramSlots + m_paramAt[p.i], 0, bytes) : nullptr;
      usable = nul != nullptr;
      if (usable) bytes = static_cast<const uint8_t*>(nul) - (m_paramSlots + m_paramAt[p.i]) + 1;
    }
    if (!usable && IsIn(q)) {
      return Check(m_reply.Key("error")) && Check(m_reply.StartObject()) &&
             Check(m_reply.KeyN(q.Name(), q.NameLength())) && Check(m_reply.String("missing")) &&
             Check(m_reply.EndObject());
    }
    if (IsIn(q)) inBytes += bytes + 8u * q.Dims();
    if (IsOut(q)) room += bytes;
  }
  if (inBytes > kMaxParamBytes || room > 2 * kMaxParamBytes) return Stop(LnkErr::SizeWrong);
  return StageCall(inBytes, room);
}

// A refused request calls nothing: the call waits for the whole request (Commit) and
// takes along its handle, its parameters and a reference of the table its records
// are in; its answer goes where the reply stands now.
bool LnkJsonHandler::StageCall(uint64_t inBytes, uint64_t room) {
  if (!RoomForStep() || !LnkJsonRoomForOneMore(&m_calls, m_callCount, &m_callRoom, 2)) return Stop(LnkErr::NoMemory);
  const uint32_t n = LnkMethodView{m_method}.ParamCount();
  // The bytes each output takes in the answer, then the input, then the answer.
  const uint64_t total = uint64_t(n) * sizeof(uint32_t) + inBytes + room + 1;
  auto* call = static_cast<uint8_t*>(ModuleMemAlloc(total));
  if (call == nullptr) return Stop(LnkErr::NoMemory);
  std::memset(call, 0, total);
  uint8_t* params = m_paramBlock;
  if (params == m_localBlock) params = static_cast<uint8_t*>(ModuleMemAlloc(m_paramBytes));
  if (params == nullptr || !BuildInput(call + uint64_t(n) * sizeof(uint32_t))) {
    if (params != m_paramBlock) ModuleMemFree(params);
    ModuleMemFree(call);
    return Stop(LnkErr::NoMemory);
  }
  if (params != m_paramBlock) std::memcpy(params, m_paramBlock, m_paramBytes);
  m_data->AddRef();
  AddStep(StepKind::Call, m_callCount);
  m_calls[m_callCount++] =
      StagedCall{m_methodHandle, m_method, m_data, params, call, inBytes, room, m_reply.Length(), 0, 0};
  // The call has them now.
  m_methodHandle = 0;
  m_method = nullptr;
  m_paramBlock = nullptr;
  m_runs = nullptr;
  return true;
}

void LnkJsonHandler::RunCall(uint32_t i) {
  StagedCall& c = m_calls[i];
  // The call's own method, parameters and table, for its answer.
  CLnkSymbolData* own = m_data;
  m_method = c.method;
  const LnkMethodView m{m_method};
  const uint32_t n = m.ParamCount();
  PointInto(c.params, n);
  m_data = c.table;
  auto* places = reinterpret_cast<uint32_t*>(c.call);
  uint8_t* input = c.call + uint64_t(n) * sizeof(uint32_t);
  uint8_t* answer = input + c.inBytes;
  uint32_t length = static_cast<uint32_t>(c.room);
  const LnkError error = m_server.InvokeAccessorOfHandle(c.handle, CLnkWatchServerR0::LnkAccessorCall::Method, input,
                                                         static_cast<uint32_t>(c.inBytes), &length, answer, places);
  // A call that fails answers nothing more; an answer's members follow those that
  // stood before it in its request object (its braces give way to a comma).
  if (error == LnkErr::None && length >= m.ReturnSize()) {
    CLnkJsonOut out;
    out.LimitText(AnswerLimit(0) + 1);
    if (Check(out.StartObject()) && AnswerCall(out, answer, length, places) && Check(out.EndObject()) &&
        out.Length() > 2 && KeepAnswer(",", out.Text() + 1, out.Length() - 2, &c.answerAt, &c.answerLength))
      CountAnswer(c.answerLength, 0, out);
    else
      CountAnswer(0, 0, out);
  }
  m_data = own;
  m_method = nullptr;
  m_paramBlock = nullptr;
  m_runs = nullptr;
}

void LnkJsonHandler::FreeCall(StagedCall& c) {
  MxIgnore(m_server.ReleaseHandle(c.handle), "a handle already gone leaves nothing to undo");
  auto* runs = reinterpret_cast<RunArray*>(c.params);
  for (uint32_t k = 0; k < LnkMethodView{c.method}.ParamCount(); ++k) ModuleMemFree(runs[k].data);
  ModuleMemFree(c.params);
  ModuleMemFree(c.call);
  c.table->Release();
}

void LnkJsonHandler::FreeCalls(uint32_t first) {
  for (uint32_t i = first; i < m_callCount; ++i) FreeCall(m_calls[i]);
  m_callCount = first;
  if (first == 0) {
    ModuleMemFree(m_calls);
    m_calls = nullptr;
    m_callRoom = 0;
  }
}

// The input of the call in parameter order; the elements of a varying input become
// exactly as many as it passes (zeros where none were given).
bool LnkJsonHandler::BuildInput(uint8_t* input) {
  uint64_t at = 0;
  for (Params p(LnkMethodView{m_method}); p.More(); p.Next()) {
    const ParamRecord q = p.Q();
    if (!IsIn(q)) continue;
    if (q.Varies()) {
      RunArray& run = m_runs[p.i];
      uint64_t count = 0;
      RunCount(p.i, q, &count);
      for (uint32_t d = 0; d < q.Dims(); ++d) {
        const int32_t lower = 0, upper = static_cast<int32_t>(run.length[d]) - 1;
        le::Put(input + at, lower);
        le::Put(input + at + 4, upper);
        at += 8;
      }
      const uint64_t bytes = count * run.elementSize;
      if (!GrowRun(run, bytes)) return false;
      run.used = bytes;
      if (bytes != 0) std::memcpy(input + at, run.data, bytes);
      at += bytes;
      continue;
    }
    const uint8_t* slot = m_paramSlots + m_paramAt[p.i];
    const uint64_t bytes = LnkParamIsText(p.record) ? std::strlen(reinterpret_cast<const char*>(slot)) + 1 : q.Size();
    std::memcpy(input + at, slot, bytes);
    at += bytes;
  }
  return true;
}

// Outputs follow the return value in order, each as many bytes as the call reports.
bool LnkJsonHandler::AnswerCall(CLnkJsonOut& out, const uint8_t* answer, uint32_t length, const uint32_t* places) {
  const LnkMethodView m{m_method};
  uint64_t at = m.ReturnSize();
  for (Params p(m); p.More(); p.Next()) {
    const ParamRecord q = p.Q();
    const uint32_t bytes = places[p.i];
    if (!IsOut(q) || at + bytes > length) continue;
    if (q.Varies()) {
      RunArray& run = m_runs[p.i];
      if (!GrowRun(run, bytes)) return false;
      if (bytes != 0) std::memcpy(run.data, answer + at, bytes);
      run.used = bytes;
    } else {
      std::memcpy(m_paramSlots + m_paramAt[p.i], answer + at, bytes < q.Size() ? bytes : q.Size());
    }
    at += bytes;
  }
  bool ok = true;
  if (m.ReturnSize() != 0)
    ok = Check(out.Key("value")) &&
         WriteTyped(out, m.ReturnType(), m.ReturnTypeLength(), m.ReturnTypeId(), nullptr, answer, m.ReturnSize());
  bool open = false;
  for (Params p(m); ok && p.More(); p.Next()) {
    const ParamRecord q = p.Q();
    uint64_t count = 0;
    if (q.Varies()) {
      if (!RunCount(p.i, q, &count)) continue;
      if (IsOut(q)) count = m_runs[p.i].used / m_runs[p.i].elementSize;
    } else if (q.Size() == 0) {
      continue;
    }
    if (!open) ok = Check(out.Key("parameter")) && Check(out.StartObject());
    open = true;
    ok = ok && Check(out.KeyN(q.Name(), q.NameLength()));
    if (!ok) break;
    ok = q.Varies() ? WriteRun(out, p.i, q, count)
                    : WriteTyped(out, q.TypeName(), q.TypeLength(), q.TypeId(), q.Guid(),
                                 m_paramSlots + m_paramAt[p.i], q.Size());
  }
  if (ok && open) ok = Check(out.EndObject());
  return ok;
}
