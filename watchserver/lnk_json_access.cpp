// JSON symbol access (index group 0xF070): one JSON document in the write data, the
// reply document in the read data. The request is read in place with RapidJSON's SAX
// reader and driven through LnkJsonHandler, which mirrors the request into the reply
// and answers its "symbol", "value", "datatype", "info", "timestamp" and "symbols"
// keys.
//
// Outside text is bounded: nesting deeper than kMaxDepth, keys longer than kMaxKey,
// text that is not UTF-8 or not JSON, or anything after the document answer 0x700;
// a number outside the range of the value it is stored into, a date-time text that
// does not read, an unknown member of a structure value and a value for a symbol
// that refuses writes stop the request (0x706, 0x723). Nothing is ever written
// outside the value of the named symbol, and a request answered with an error runs
// nothing: while the document is read, stored values go into blocks that mark the
// bits they name, and reads, method calls, getters and setters wait in the order of
// the request; they run, each in its turn, only once the whole document and every
// setter's object are good (lnk_json_commit.cpp).
#include <algorithm>
#include <charconv>
#include <cstring>

#include "module/base/date_time.h"
#include "module/base/mx_alloc.h"
#include "module/messaging/hop_addr.h"
#include "opcua/json/process_text.h"
#include "watchserver/lnk_json_handler.h"
#include "watchserver/lnk_json_text.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_symbol_values.h"

using lnkjson::kMaxAliasSteps;
using lnkjson::kMaxDepth;
using lnkjson::kMaxKey;
using lnkjson::kMaxParamBytes;
using lnkjson::ParamRecord;


double LnkJsonExactDouble(const char* text, size_t end, double fallback) {
  size_t begin = end;
  while (begin > 0) {
    const char c = text[begin - 1];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
    --begin;
  }
  double exact = 0;
  const auto r = std::from_chars(text + begin, text + end, exact);
  return r.ec == std::errc() && r.ptr == text + end ? exact : fallback;
}

namespace {
bool KeyIs(const char* key, size_t length, const char* word) {
  const size_t n = std::strlen(word);
  return length == n && std::memcmp(key, word, n) == 0;
}

// A type that only renames a structure or an array stands for it when values are
// stored.
LnkJsonType Effective(const CLnkSymbolData* data, LnkJsonType t) {
  for (int i = 0; i < kMaxAliasSteps && t.type != nullptr; ++i) {
    const LnkDataTypeEntry* e = t.type;
    if (e->SubItemCount() != 0 || e->DimensionCount() != 0 || e->TypeNameLength() == 0) break;
    const LnkDataTypeEntry* named = data->FindDataType(e->TypeName(), e->TypeNameLength());
    if (named == nullptr || named == e) break;
    if (named->SubItemCount() == 0 && named->DimensionCount() == 0 && t.id != 65 && t.id != 0) break;
    t = LnkJsonTypeOf(named);
  }
  return t;
}

bool SymbolAttribute(const void* owner, uint32_t k, LnkAttribute* a) {
  return static_cast<const LnkSymbolEntry*>(owner)->GetSymbolAttribute(k, a);
}
}  // namespace


// ---- containers and scalars ------------------------------------------------------------------

template <typename Mirror>
bool LnkJsonHandler::Scalar(const LnkJsonScalar& v, Mirror mirror) {
  if (m_storing) {
    const LnkJsonTarget target = NextTarget();
    if (m_error != LnkErr::None) return false;
    bool taken = false;
    const LnkError error = LnkJsonStore(target, v, &taken);
    if (error != LnkErr::None) return Stop(error);
    if (taken && m_storeMask != nullptr) MarkStored(target);
    // A parameter whose value was not taken (null, a text too long) counts as not given.
    if ((!taken || v.kind == LnkJsonScalar::Null) && m_frames != 0 && m_stack[m_frames - 1].kind == FrameKind::Params &&
        m_stack[m_frames - 1].member.p != nullptr)
      m_paramGiven[m_stack[m_frames - 1].dim] = 0;
    // So does one whose array has a value where an array of a further dimension belongs.
    if (m_frames != 0 && m_stack[m_frames - 1].kind == FrameKind::Run &&
        m_stack[m_frames - 1].level + 1 != m_runs[m_stack[m_frames - 1].dim].dims)
      m_paramGiven[m_stack[m_frames - 1].dim] = 0;
    if (m_valueMode && !taken) return Stop(LnkErr::General);
    Consumed(0);
    return true;
  }
  switch (m_state) {
    case State::Top:
      return Check(mirror());
    case State::Copy:
      if (!Check(mirror())) return false;
      if (m_depth == m_copyDepth) m_state = State::Top;
      return true;
    case State::SymbolName:
    case State::TypeName:
      return Stop(LnkErr::DataInvalid);  // a name must be a text
    case State::Parameter:
      m_state = State::Symbol;  // "parameter" without an object names nothing
      return true;
    default:
      return true;  // the value of a key that was answered
  }
}

bool LnkJsonHandler::Null() { return Scalar(LnkJsonScalar{}, [&] { return m_reply.Null(); }); }

bool LnkJsonHandler::Bool(bool b) {
  LnkJsonScalar v;
  v.kind = LnkJsonScalar::Bool;
  v.i = b ? 1 : 0;
  return Scalar(v, [&] { return m_reply.Bool(b); });
}

bool LnkJsonHandler::Int64(int64_t i) {
  if (i >= 0) return Uint64(static_cast<uint64_t>(i));
  LnkJsonScalar v;
  v.kind = LnkJsonScalar::Signed;
  v.i = i;
  return Scalar(v, [&] { return m_reply.Int64(i); });
}

bool LnkJsonHandler::Uint64(uint64_t u) {
  LnkJsonScalar v;
  v.kind = LnkJsonScalar::Unsigned;
  v.u = u;
  return Scalar(v, [&] { return m_reply.Uint64(u); });
}

bool LnkJsonHandler::Double(double d) {
  LnkJsonScalar v;
  v.kind = LnkJsonScalar::Real;
  v.d = LnkJsonExactDouble(m_text, m_stream.Tell(), d);
  return Scalar(v, [&] { return m_reply.Double(v.d); });
}

bool LnkJsonHandler::String(const char* text, rapidjson::SizeType length, bool) {
  if (!IsValidUtf8(text, length)) return Stop(LnkErr::General);
  if (m_frames == 0 && !m_storing) {
    if (m_state == State::SymbolName) return SymbolName(text, length);
    if (m_state == State::TypeName) return TypeName(text, length);
  }
  LnkJsonScalar v;
  v.kind = LnkJsonScalar::Text;
  v.text = text;
  v.length = length;
  return Scalar(v, [&] { return m_reply.StringN(text, length); });
}

LnkJsonTarget LnkJsonHandler::NextTarget() {
  if (m_frames == 0) return m_pending;
  const Frame& f = m_stack[m_frames - 1];
  switch (f.kind) {
    case FrameKind::Struct:
    case FrameKind::Params:
      return f.member;
    case FrameKind::Array: {
      LnkJsonTarget t;
      if (f.target.p == nullptr || f.pos + f.elementSize > f.target.n) return t;  // past the last element
      t.type = f.element;
      t.p = f.target.p + f.pos;
      t.n = f.elementSize;
      return t;
    }
    case FrameKind::Run:
      return RunElement(f);
    default:
      return LnkJsonTarget{};
  }
}

// After a value inside a stored value: the array cursor moves on (by one element, or
// by what the ended container covered), a structure forgets its member, and the
// stored value is done when no container is open.
void LnkJsonHandler::Consumed(uint64_t advance) {
  if (m_frames == 0) {
    m_storing = false;
    return;
  }
  Frame& f = m_stack[m_frames - 1];
  if (f.kind == FrameKind::Array) f.pos += advance != 0 ? advance : f.elementSize;
  if (f.kind == FrameKind::Run && m_runs[f.dim].index[f.level] != UINT32_MAX) ++m_runs[f.dim].index[f.level];
  if (f.kind == FrameKind::Struct || f.kind == FrameKind::Params) {
    f.member = LnkJsonTarget{};
    f.runMember = false;
  }
}

bool LnkJsonHandler::Push(FrameKind kind, const LnkJsonTarget& target, uint64_t advance) {
  Frame& f = m_stack[m_frames++];
  f = Frame{};
  f.kind = target.p != nullptr ? kind : FrameKind::Ignore;
  f.target = target;
  f.advance = advance;
  return true;
}

bool LnkJsonHandler::PushArray(const LnkJsonType& type, uint8_t* p, uint64_t n, uint32_t dim, uint64_t advance) {
  const LnkDataTypeEntry* a = type.type;
  LnkJsonTarget whole;
  whole.type = type;
  whole.p = p;
  whole.n = n;
  Push(FrameKind::Array, whole, advance);
  Frame& f = m_stack[m_frames - 1];
  uint64_t rest = 1;  // elements of this dimension and the ones after it
  for (uint32_t d = dim; d < a->DimensionCount(); ++d) {
    rest *= a->Dimension(d).elementCount;
    if (rest > n) break;  // more elements than bytes: nothing fits
  }
  const uint64_t count = a->Dimension(dim).elementCount;
  if (rest == 0 || rest > n || count == 0) {
    f.kind = FrameKind::Ignore;
    return true;
  }
  f.dim = dim;
  f.span = n / count;
  f.elementSize = n / rest;
  f.element = LnkJsonTypeOfName(m_data, a->TypeName(), a->TypeNameLength(), a->DataTypeId(), a->TypeGuid());
  return true;
}

bool LnkJsonHandler::Start(bool object) {
  if (m_depth >= kMaxDepth) return Stop(LnkErr::General);
  ++m_depth;
  if (m_storing) {
    const Frame* top = m_frames != 0 ? &m_stack[m_frames - 1] : nullptr;
    // The arrays of a parameter whose length travels in the input.
    if (!object && top != nullptr && top->kind == FrameKind::Params && top->runMember) return StartRun(top->dim, 0);
    if (!object && top != nullptr && top->kind == FrameKind::Run && top->level + 1 < m_runs[top->dim].dims)
      return StartRun(top->dim, top->level + 1);
    // A nested dimension of the array being filled.
    if (!object && top != nullptr && top->kind == FrameKind::Array &&
        top->dim + 1 < top->target.type.type->DimensionCount()) {
      const bool fits = top->pos + top->span <= top->target.n;
      return PushArray(top->target.type, fits ? top->target.p + top->pos : nullptr, top->span, top->dim + 1,
                       top->span);
    }
    LnkJsonTarget target = NextTarget();
    if (m_error != LnkErr::None) return false;
    const uint64_t advance = top != nullptr && top->kind == FrameKind::Array ? top->elementSize : 0;
    if (target.p != nullptr && target.bit < 0) target.type = Effective(m_data, target.type);
    const LnkDataTypeEntry* e = target.p != nullptr && target.bit < 0 ? target.type.type : nullptr;
    // A container for a parameter that takes none leaves the parameter not given; so
    // does, in the array of a parameter, a container where an element belongs that the
    // element does not take ([1,[2],3] for numbers), or an object where an array of a
    // further dimension belongs (an element past the first row's length is cut).
    const bool mismatch = e == nullptr || (object ? e->SubItemCount() == 0 : e->DimensionCount() == 0);
    if (top != nullptr && top->kind == FrameKind::Params && top->member.p != nullptr && mismatch)
      m_paramGiven[top->dim] = 0;
    if (top != nullptr && top->kind == FrameKind::Run &&
        (top->level + 1 != m_runs[top->dim].dims || (target.p != nullptr && mismatch)))
      m_paramGiven[top->dim] = 0;
    if (m_valueMode && mismatch) return Stop(LnkErr::General);
    if (e == nullptr) return Push(FrameKind::Ignore, LnkJsonTarget{}, advance);
    if (object) return Push(e != nullptr && e->SubItemCount() != 0 ? FrameKind::Struct : FrameKind::Ignore, target, advance);
    if (e == nullptr || e->DimensionCount() == 0) return Push(FrameKind::Ignore, LnkJsonTarget{}, advance);
    return PushArray(target.type, target.p, target.n, 0, advance);
  }
  switch (m_state) {
    case State::Top:
    case State::Copy:
      if (!Check(object ? m_reply.StartObject() : m_reply.StartArray())) return false;
      m_mirrored |= uint64_t(1) << (m_depth - 1);
      return true;
    case State::SymbolName:
    case State::TypeName:
      return Stop(LnkErr::DataInvalid);  // a name must be a text
    case State::Parameter:
      if (m_method != nullptr && object) {
        m_storing = true;
        m_pending = LnkJsonTarget{};
        m_state = State::Symbol;
        LnkJsonTarget slots;
        slots.p = m_paramSlots;
        return Push(FrameKind::Params, slots, 0);
      }
      // The object of method parameters: a plain symbol has none, so its first key
      // names an unknown parameter.
      SkipValue();
      m_state = State::Symbol;
      Push(FrameKind::Ignore, LnkJsonTarget{}, 0);
      m_stack[m_frames - 1].parameters = object;
      return true;
    default:
      SkipValue();
      return Push(FrameKind::Ignore, LnkJsonTarget{}, 0);
  }
}

bool LnkJsonHandler::End(bool object) {
  const uint32_t depth = m_depth--;
  if (m_frames != 0) {
    if (m_stack[m_frames - 1].kind == FrameKind::Run) EndRun(m_stack[m_frames - 1]);
    const uint64_t advance = m_stack[--m_frames].advance;
    Consumed(advance);
    return true;
  }
  if (object && depth == m_baseDepth && m_state != State::Top && m_state != State::Copy) {
    // The end of the request object that named a symbol.
    Unlock();
    if (!FlushProperty()) return false;
    const bool pending = m_state == State::Symbol;
    m_state = State::Top;
    m_baseDepth = 0;
    if (pending && !ValueReply()) return false;
    FreeMethod();
  }
  if ((m_mirrored & (uint64_t(1) << (depth - 1))) != 0) {
    m_mirrored &= ~(uint64_t(1) << (depth - 1));
    if (!Check(object ? m_reply.EndObject() : m_reply.EndArray())) return false;
  }
  if (m_state == State::Copy && m_depth == m_copyDepth) m_state = State::Top;
  return true;
}

// ---- keys -----------------------------------------------------------------------------------

bool LnkJsonHandler::Key(const char* key, rapidjson::SizeType length, bool) {
  if (length > kMaxKey || !IsValidUtf8(key, length)) return Stop(LnkErr::General);
  if (m_frames != 0) {
    Frame& f = m_stack[m_frames - 1];
    if (f.parameters) {
      // The first key of a parameter object: no such parameter.
      f.parameters = false;
      m_state = State::Answered;
      return Unknown(key, length);
    }
    if (f.kind == FrameKind::Params) return ParameterKey(f, key, length);
    if (f.kind != FrameKind::Struct) return true;
    const LnkDataTypeEntry* item = LnkJsonFindMember(f.target.type.type, key, length, m_valueMode);
    if (item == nullptr) return Stop(m_valueMode ? LnkErr::General : LnkErr::DataInvalid);
    LnkJsonTarget m;
    m.type = LnkJsonTypeOfName(m_data, item->TypeName(), item->TypeNameLength(), item->DataTypeId(), item->TypeGuid());
    const uint64_t offset = item->ItemOffset(), size = item->Size();
    if ((item->Flags() & kLnkItemProperty) != 0) {
      // A property has no bytes in the structure: its value is passed over.
    } else if ((item->Flags() & LnkTypeFlag::BitType) != 0) {
      if (offset + size <= f.target.n * 8) {
        m.p = f.target.p + offset / 8;
        m.bit = static_cast<int32_t>(offset % 8);
        m.n = size;
      }
    } else if (offset + size <= f.target.n) {
      m.p = f.target.p + offset;
      m.n = size;
    }
    f.member = m;
    return true;
  }
  switch (m_state) {
    case State::Copy:
      return Check(m_reply.KeyN(key, length));
    case State::Top:
      if (!Check(m_reply.KeyN(key, length))) return false;
      if (KeyIs(key, length, "symbol")) {
        m_state = State::SymbolName;
        m_baseDepth = m_depth;
      } else if (KeyIs(key, length, "datatype")) {
        m_state = State::TypeName;
      } else if (KeyIs(key, length, "timestamp")) {
        SkipValue();
        return WriteTimestamp();
      } else if (KeyIs(key, length, "symbols")) {
        SkipValue();
        m_state = State::Answered;
        m_baseDepth = m_depth;
        return WriteSymbols();
      } else {
        m_state = State::Copy;
        m_copyDepth = m_depth;
      }
      return true;
    case State::Symbol:
    case State::Answered:
      Unlock();  // a value's lock lasts to the next key
      if (m_depth != m_baseDepth) return true;
      if (!FlushProperty()) return false;
      if (KeyIs(key, length, "value")) {
        if (m_readOnly) return Stop(LnkErr::SymbolReadOnly);
        Lock();
        if (m_propertyValue == nullptr && !StageWrite()) return false;
        m_storing = true;
        m_pending = m_symbolTarget;
        if (m_propertyValue != nullptr) {
          // A value given in part keeps what the getter answers for the rest (at Commit).
          std::memset(m_propertyValue, 0, 2 * m_symbolTarget.n);
          m_propertyStored = true;
          m_storeValue = m_propertyValue;
          m_storeMask = m_propertyMask;
          m_storeBytes = m_symbolTarget.n;
        }
        return true;
      }
      if (m_state == State::Answered) {
        SkipValue();
        return true;
      }
      if (KeyIs(key, length, "parameter")) {
        m_state = State::Parameter;
        return true;
      }
      if (!ValueReply()) return false;
      m_state = State::Answered;
      SkipValue();
      return Answer(key, length);
    default:
      return true;
  }
}

// ---- answers -------------------------------------------------------------------------------------

bool LnkJsonHandler::SymbolName(const char* name, size_t length) {
  if (!Check(m_reply.StringN(name, length))) return false;
  if (!ResolveSymbol(name, length)) {
    m_state = State::Answered;
    return m_error == LnkErr::None && Unknown(name, length);
  }
  m_state = State::Symbol;
  return true;
}

bool LnkJsonHandler::Unknown(const char* name, size_t length) {
  return Check(m_reply.Key("error")) && Check(m_reply.StartObject()) && Check(m_reply.KeyN(name, length)) &&
         Check(m_reply.String("unknown")) && Check(m_reply.EndObject());
}

bool LnkJsonHandler::TypeName(const char* name, size_t length) {
  m_state = State::Top;
  const LnkDataTypeEntry* type = m_data != nullptr ? m_data->FindDataType(name, length) : nullptr;
  return Check(type != nullptr ? LnkJsonDescribeType(&m_reply, type) : m_reply.Null());
}

// Resolves a symbol name or path: its value's place, type and bits. Methods, property
// accessors and "DEREF OF" values have no place of their own and are not resolved.
bool LnkJsonHandler::ResolveSymbol(const char* name, size_t length) {
  FreeMethod();
  m_storeValue = m_storeMask = nullptr;
  m_storeBytes = 0;
  m_symbol = nullptr;
  m_readOnly = false;
  m_symbolTarget = LnkJsonTarget{};
  m_symbolMemory = nullptr;
  m_typeName = nullptr;
  m_typeNameLength = 0;
  if (m_data == nullptr || !m_data->Loaded()) return false;
  uint32_t handle = 0;
  if (m_server.ResolveRequestName(&m_data, name, length, &handle) != LnkErr::None) return false;
  bool resolved = false;
  if ((handle & kLnkHandleDynamic) == 0) {
    LnkSymbolIndexEntry* entry = nullptr;
    if (m_server.ResolveHandle(m_data, handle, &entry) == LnkErr::None) {
      const LnkSymbolEntry* s = entry->symbol;
      m_symbol = s;
      m_readOnly = (s->Flags() & LnkSymFlag::ReadOnly) != 0;
      m_typeName = s->TypeName();
      m_typeNameLength = s->TypeNameLength();
      LnkJsonTarget& t = m_symbolTarget;
      t.type = LnkJsonTypeOfSymbol(m_data, s);
      t.p = m_server.SymbolAddress(entry);
      t.n = s->Size();
      if ((s->Flags() & LnkSymFlag::Bit) != 0) t.bit = static_cast<int32_t>(s->IndexOffset() % 8);
      resolved = true;
    }
  } else {
    m_data->Pools().Lock();
    LnkDynSymbolArrayEntry* e = nullptr;
    if (m_server.ResolveDynHandle(m_data, handle, &e) == LnkErr::None) {
      const LnkDynSymbolArrayEntry* inner = e;
      while (inner->pDeRef != nullptr) inner = inner->pDeRef;
      // The end of the chain decides: a method or property behind pointers (an element
      // of an array of any size) is called as one at the top.
      if ((inner->flags & LnkDynFlag::Accessor) == 0 && (inner->flags & LnkDynFlag::DerefOf) == 0) {
        LnkJsonTarget& t = m_symbolTarget;
        t.type = inner->pDType != nullptr ? LnkJsonTypeOf(inner->pDType)
                                          : LnkJsonTypeOfName(m_data, inner->typeName, inner->typeNameLength, 0, nullptr);
        uint8_t* address = nullptr;
        uint64_t bit = 0;
        if (m_server.ResolveDynAddress(e, &address, &bit) == LnkErr::None) t.p = address;
        t.n = inner->size;
        if ((inner->flags & LnkDynFlag::Bit) != 0) t.bit = static_cast<int32_t>(bit);
        m_readOnly = e->pSym == nullptr || (e->pSym->symbol->Flags() & LnkSymFlag::ReadOnly) != 0;
        m_typeName = inner->typeName;
        m_typeNameLength = inner->typeNameLength;
        resolved = true;
      } else if ((inner->flags & LnkDynFlag::Property) == 0 && inner->method != nullptr) {
        resolved = PrepareMethod(handle, inner->method);
      } else if ((inner->flags & LnkDynFlag::Property) != 0 && (inner->flags & LnkDynFlag::DerefOf) == 0) {
        resolved = PrepareProperty(handle, inner);
        m_readOnly = m_readOnly || e->pSym == nullptr || (e->pSym->symbol->Flags() & LnkSymFlag::ReadOnly) != 0;
        m_typeName = inner->typeName;
        m_typeNameLength = inner->typeNameLength;
      }
    }
    m_data->Pools().Unlock();
  }
  // A method's handle stays taken until its call is answered.
  if (m_methodHandle != handle)
    MxIgnore(m_server.ReleaseHandle(handle),
             "a handle already gone leaves nothing to undo");
  if (resolved && m_propertyValue == nullptr && m_method == nullptr) m_symbolMemory = m_symbolTarget.p;
  return resolved;
}

bool LnkJsonHandler::ValueReply() {
  if (m_method != nullptr) return MethodReply();
  if (m_propertyValue != nullptr) return PropertyValueReply();
  return PlainValueReply();
}

// ---- stored values -------------------------------------------------------------------------------

// The value of a property is as large as the property; the getter's return value and
// the setter's parameter must fit it.
bool LnkJsonHandler::PrepareProperty(uint32_t handle, const LnkDynSymbolArrayEntry* entry) {
  const uint64_t n = entry->size;
  if (n == 0 || n > kMaxParamBytes) return Stop(LnkErr::SizeWrong);
  const uint8_t* getter = entry->method;
  const uint8_t* setter = entry->setter;
  if (getter != nullptr && LnkMethodView{getter}.ReturnSize() > n) getter = nullptr;
  const uint8_t* setterParam = nullptr;
  if (setter != nullptr) {
    const LnkMethodView m{setter};
    setterParam = m.ParamCount() == 1 ? m.Param(0) : nullptr;
    if (setterParam == nullptr || ParamRecord{setterParam}.Size() > n ||
        (ParamRecord{setterParam}.Flags() & LnkParamFlag::In) == 0)
      setter = setterParam = nullptr;
  }
  // The value, then the mask of the bits a stored value writes.
  auto* value = static_cast<uint8_t*>(ModuleMemAlloc(2 * n));
  if (value == nullptr) return Stop(LnkErr::NoMemory);
  std::memset(value, 0, 2 * n);
  m_propertyValue = value;
  m_propertyMask = value + n;
  m_getter = getter;
  m_setter = setter;
  m_methodHandle = handle;
  LnkJsonTarget& t = m_symbolTarget;
  if (getter != nullptr) {
    const LnkMethodView g{getter};
    t.type = LnkJsonTypeOfName(m_data, g.ReturnType(), g.ReturnTypeLength(), g.ReturnTypeId(), nullptr);
  } else if (setterParam != nullptr) {
    const ParamRecord q{setterParam};
    t.type = LnkJsonTypeOfName(m_data, q.TypeName(), q.TypeLength(), q.TypeId(), q.Guid());
  }
  t.p = value;
  t.n = n;
  m_readOnly = setter == nullptr;
  return true;
}

// A value stored into a property waits for its setter until the whole request is good
// (Commit); the handle stays taken until then.
bool LnkJsonHandler::FlushProperty() {
  if (!m_propertyStored) return true;
  m_propertyStored = false;
  if (!RoomForStep() || !LnkJsonRoomForOneMore(&m_setters, m_setterCount, &m_setterRoom, 4))
    return Stop(LnkErr::NoMemory);
  const uint64_t n = m_symbolTarget.n;
  auto* value = static_cast<uint8_t*>(ModuleMemAlloc(2 * n));
  if (value == nullptr) return Stop(LnkErr::NoMemory);
  std::memcpy(value, m_propertyValue, 2 * n);
  AddStep(StepKind::Setter, m_setterCount);
  m_setters[m_setterCount++] =
      Setter{m_methodHandle, value, static_cast<uint32_t>(n), !m_handleKept, m_getter != nullptr};
  m_handleKept = true;
  return true;
}

// A further key after a named symbol: its answer (an unknown key is answered null).
bool LnkJsonHandler::Answer(const char* key, size_t length) {
  if (!Check(m_reply.KeyN(key, length))) return false;
  if (KeyIs(key, length, "datatype"))
    return Check(m_typeNameLength != 0 ? m_reply.StringN(m_typeName, m_typeNameLength) : m_reply.Null());
  if (KeyIs(key, length, "info")) return WriteInfo();
  if (KeyIs(key, length, "timestamp")) return WriteTimestamp();
  return Check(m_reply.Null());
}

bool LnkJsonHandler::WriteInfo() {
  if (m_symbol != nullptr) {
    const LnkSymbolEntry* s = m_symbol;
    MxResult r = m_reply.StartObject();
    if (MxSucceeded(r) && s->CommentLength() != 0) r = m_reply.KeyString("comment", s->Comment());
    if (MxSucceeded(r)) r = m_reply.Key("size");
    if (MxSucceeded(r)) r = m_reply.Uint(s->Size());
    if (MxSucceeded(r)) r = m_reply.Key("attributes");
    if (MxSucceeded(r)) r = LnkJsonWriteAttributes(&m_reply, s->GetSymbolAttributeCount(), SymbolAttribute, s);
    if (MxSucceeded(r)) r = m_reply.EndObject();
    return Check(r);
  }
  const LnkDataTypeEntry* t = m_symbolTarget.type.type;
  if (t == nullptr) return Check(m_reply.Null());
  MxResult r = m_reply.StartObject();
  if (MxSucceeded(r) && t->CommentLength() != 0) r = m_reply.KeyString("comment", t->Comment());
  if (MxSucceeded(r)) r = m_reply.Key("size");
  if (MxSucceeded(r)) r = m_reply.Uint(t->Size());
  if (MxSucceeded(r)) r = m_reply.Key("attributes");
  if (MxSucceeded(r))
    r = LnkJsonWriteAttributes(
        &m_reply, t->AttributeCount(),
        [](const void* o, uint32_t k, LnkAttribute* a) { return static_cast<const LnkDataTypeEntry*>(o)->Attribute(k, a); },
        t);
  if (MxSucceeded(r)) r = m_reply.EndObject();
  return Check(r);
}

bool LnkJsonHandler::WriteTimestamp() {
  int64_t ticks = 0;
  m_server.GetCurrentTime(&ticks);
  char text[32];
  return Check(ticks >= 0 && FormatDateTime(static_cast<uint64_t>(ticks), text, sizeof(text)) ? m_reply.String(text)
                                                                                               : m_reply.Null());
}

// Every symbol of the table in table order: {"symbol": name, "datatype": type name}.
bool LnkJsonHandler::WriteSymbols() {
  MxResult r = m_reply.StartArray();
  if (m_data != nullptr && m_data->Loaded()) {
    const uint8_t* at = m_data->SymbolTable();
    for (uint32_t i = 0; MxSucceeded(r) && i < m_data->SymbolCount(); ++i) {
      const LnkSymbolEntry* s = reinterpret_cast<const LnkSymbolEntry*>(at);
      r = m_reply.StartObject();
      if (MxSucceeded(r)) r = m_reply.KeyString("symbol", s->Name());
      if (MxSucceeded(r)) r = m_reply.KeyString("datatype", s->TypeName());
      if (MxSucceeded(r)) r = m_reply.EndObject();
      at += s->EntryLength();
    }
  }
  if (MxSucceeded(r)) r = m_reply.EndArray();
  return Check(r);
}

// ---- the request ------------------------------------------------------------------------------

LnkError CLnkWatchServerR0::ProcessJsonText(char* text, size_t length, CLnkJsonOut* reply, uint64_t room) {
  CLnkSymbolData* data = AcquireSymbolData();
  LnkError error = LnkErr::None;
  // The reply repeats the request and adds the values: one block for most replies.
  // Only a hint: a reply that cannot grow fails when it is written.
  MxIgnore(reply->Reserve(2 * length + 64), "the reply fails when written if memory stays short");
  {
    LnkJsonInsituStream stream(text, length);
    LnkJsonHandler handler(*this, data, *reply, text, stream);
    LnkJsonAllocator allocator;
    LnkJsonReader reader(&allocator, 0);
    try {
      const rapidjson::ParseResult result = reader.Parse<kLnkJsonParseFlags>(stream, handler);
      if (result.IsError()) {
        error = handler.Error() != LnkErr::None ? LnkError{handler.Error()} : LnkErr::General;
      } else if (stream.Tell() != length || !reply->Complete()) {
        error = LnkErr::General;  // a NUL inside the text
      } else {
        error = handler.Commit(room);
      }
    } catch (const LnkJsonNoMemory&) {
      error = LnkErr::NoMemory;
    }
    data = handler.Data();
  }
  if (data != nullptr) data->Release();
  return error;
}

void CLnkWatchServerR0::ProcessJsonRequestInSitu(const HopAddr& source, uint32_t invokeId, uint32_t readLength,
                                                 uint32_t writeLength, uint8_t* data) {
  LnkError error = LnkErr::None;
  if (writeLength == 0 || data == nullptr) {
    error = LnkErr::SizeWrong;
  } else if (data[writeLength - 1] != 0) {
    error = LnkErr::DataInvalid;
  } else if (readLength == 0) {
    error = LnkErr::SizeWrong;  // no room for the reply's NUL
  } else {
    CLnkJsonOut reply;
    error = ProcessJsonText(reinterpret_cast<char*>(data), writeLength - 1, &reply, readLength - 1);
    if (error == LnkErr::None) {
      MxIgnore(LnkReadWriteRes(source, invokeId, 0, static_cast<uint32_t>(reply.Length() + 1), reply.Text()),
               "the requester times out");
      return;
    }
  }
  MxIgnore(LnkReadWriteRes(source, invokeId, error.Number(), 0, nullptr), "the requester times out");
}

LnkError CLnkWatchServerR0::ProcessJsonRequest(const char* text, uint32_t* size, char* buffer) {
  if (text == nullptr || size == nullptr) return LnkErr::InvalidParam;
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(MxMemAllocate(length + 1, nullptr, 0));
  if (copy == nullptr) return LnkErr::NoMemory;
  std::memcpy(copy, text, length + 1);
  CLnkJsonOut reply;
  // Without a buffer only the size is asked for; the request still takes effect.
  LnkError error = ProcessJsonText(copy, length, &reply, buffer != nullptr ? *size : UINT32_MAX - 1);
  MxMemFree(copy);
  if (error != LnkErr::None) return error;
  const size_t n = reply.Length();
  if (buffer != nullptr) {
    std::memcpy(buffer, reply.Text(), n);
    if (*size > n) buffer[n] = 0;
  }
  *size = static_cast<uint32_t>(n);
  return LnkErr::None;
}

LnkError CLnkWatchServerR0::WriteJsonValue(const char* json, const char* typeName, uint32_t size, uint8_t* target) {
  if (json == nullptr || typeName == nullptr || target == nullptr) return LnkErr::None;
  CLnkSymbolData* data = AcquireSymbolData();
  const LnkDataTypeEntry* type = data != nullptr ? data->FindDataType(typeName) : nullptr;
  if (type == nullptr || type->Size() != size) {
    if (data != nullptr) data->Release();
    return LnkErr::None;
  }
  // The value is built in a copy and written back only when the whole text fitted.
  uint8_t small[32];
  uint8_t* work = size <= sizeof(small) ? small : static_cast<uint8_t*>(MxMemAllocate(size, nullptr, 0));
  const size_t length = std::strlen(json);
  char* text = static_cast<char*>(MxMemAllocate(length + 1, nullptr, 0));
  LnkError error = LnkErr::None;
  if (work == nullptr || text == nullptr) {
    error = LnkErr::NoMemory;
  } else {
    std::memcpy(work, target, size);
    std::memcpy(text, json, length + 1);
    LnkJsonTarget whole;
    whole.type = LnkJsonTypeOf(type);
    whole.p = work;
    whole.n = size;
    CLnkJsonOut unused;
    LnkJsonInsituStream stream(text, length);
    LnkJsonValueHandler handler(*this, data, unused, text, stream, whole);
    LnkJsonAllocator allocator;
    LnkJsonReader reader(&allocator, 0);
    try {
      const rapidjson::ParseResult result = reader.Parse<kLnkJsonParseFlags>(stream, handler);
      if (result.IsError() || stream.Tell() != length) error = LnkErr::General;
    } catch (const LnkJsonNoMemory&) {
      error = LnkErr::NoMemory;
    }
    if (error == LnkErr::None) std::memcpy(target, work, size);
  }
  if (text != nullptr) MxMemFree(text);
  if (work != small && work != nullptr) MxMemFree(work);
  data->Release();
  return error;
}
