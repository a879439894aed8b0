// Methods and properties inside symbol paths, and the access through them: a property
// read calls its getter, a write its setter, a method handle is invoked by a
// read-write request with the input parameters as its data.
#include "watchserver/lnk_symbol_methods.h"

#include <cstring>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Longest property name that FindAccessor accepts; its stack buffer holds a 5-character prefix
// plus this many characters.
constexpr size_t kMaxAccessorName = 500;
// Sub-item flag that marks a property; only such items are accepted after '.'.
constexpr uint32_t kItemProperty = 0x40;
// Item flag meaning the place holds a pointer to the object. It becomes the ObjectPointer flags,
// which GetInterfaceReference follows.
constexpr uint32_t kItemObjectPointer = 0x8;
// Data-type flag required of an <<I>> type when the item holds an interface pointer.
constexpr uint32_t kTypeInterface = 0x80;
// Item flag (and, for a symbol, its flag 0x10): the place holds an interface pointer,
// so an <<I>> override must name an interface with its GUID.
constexpr uint32_t kItemInterfacePointer = 0x400;
// Method looked up on an interface type whose number is nonzero; GetInterfaceReference calls it to
// turn the object into that interface's reference.
const char kGetInterfaceReference[] = "__GetInterfaceReference";

// Characters that end a name segment in a path.
bool IsDelimiter(char c) { return c == '.' || c == '[' || c == '^' || c == '#' || c == '<'; }

// Linear search of the type's sub-items by name using lnkrec::CompareNames. A null type or no
// match gives null.
const LnkDataTypeEntry* SubItemByName(const LnkDataTypeEntry* type, const char* name, size_t length) {
  if (type == nullptr) return nullptr;
  for (uint32_t k = 0; k < type->SubItemCount(); ++k) {
    const LnkDataTypeEntry* item = type->SubItem(k);
    if (lnkrec::CompareNames(item->Name(), item->NameLength(), name, length) == 0) return item;
  }
  return nullptr;
}

// Records the message and an optional argument in `out` and returns the message. A null arg means
// the message's '%s' gets the path.
const char* Fault(LnkAccessorPath* out, const char* text, const char* arg = nullptr, size_t argLength = 0) {
  out->fault = text;
  out->faultArg = arg;
  out->faultArgLength = argLength;
  return text;
}

// Optional <T> and <<I>> at text[*at]; an error number (its message in `out`).
LnkError ReadOverrides(const CLnkSymbolData* data, const char* text, size_t length, size_t* at,
                       const LnkDataTypeEntry** type, const LnkDataTypeEntry** itf, uint32_t* flags, bool atMember,
                       uint32_t itemFlags, LnkAccessorPath* out) {
  const bool isMethod = text[0] == '#';
  // A single '<' opens a type override, while "<<" is left for the interface check below. For
  // example, ".<MyType>Prop" moves *at past '>' to 'P'.
  if (*at < length && text[*at] == '<' && (*at + 1 >= length || text[*at + 1] != '<')) {
    const size_t first = *at + 1;
    size_t end = first;
    while (end < length && text[end] != '>') ++end;
    // An empty "<>" or a missing '>' fails without a fault message.
    if (end == first || end >= length) return LnkErr::SymbolNotFound;
    const LnkDataTypeEntry* t = data->FindDataType(text + first, end - first);
    if (t == nullptr) {
      if (!isMethod)
        Fault(out, "CLnkWatchServerR0::LnkParseSymbol type ('%s') of property symbol not found!", text + first,
              end - first);
      else if (atMember)
        Fault(out, "CLnkWatchServerR0::LnkParseSymbol type ('%s') of method symbol not found!", text + first,
              end - first);
      else
        Fault(out, "CLnkWatchServerR0::LnkParseSymbol('%s') type of method symbol not found!");
      return LnkErr::SymbolNotFound;
    }
    *type = t;
    *flags |= LnkDynFlag::OverrideMember;
    *at = end + 1;
  }
  // Interface override "<<I>>". For example, in "#<<IFoo>>Bar", first is 3, end stops on the first
  // '>', and *at becomes 8, on 'B'.
  if (*at + 1 < length && text[*at] == '<' && text[*at + 1] == '<') {
    const size_t first = *at + 2;
    size_t end = first;
    while (end + 1 < length && !(text[end] == '>' && text[end + 1] == '>')) ++end;
    if (end == first || end + 1 >= length) return LnkErr::SymbolNotFound;
    const LnkDataTypeEntry* i = data->FindDataType(text + first, end - first);
    // Queried by its GUID behind an interface pointer, else called through its methods.
    const bool usable = i != nullptr && ((itemFlags & kItemInterfacePointer) != 0 ? (i->Flags() & kTypeInterface) != 0
                                                                                  : i->MethodCount() != 0);
    if (!usable) {
      Fault(out, isMethod   ? "CLnkWatchServerR0::LnkParseSymbol('%s') method symbol not found!"
                 : atMember ? "CLnkWatchServerR0::LnkParseSymbol('%s') peroperty symbol not found!"
                            : "CLnkWatchServerR0::LnkParseSymbol('%s') property symbol not found!");
      return LnkErr::SymbolNotFound;
    }
    *itf = i;
    *at = end + 2;
  }
  return LnkErr::None;
}

// Builds prefix + name and looks it up as a method of the type. The prefix is always 5 characters
// ("__get" or "__set"). A name longer than kMaxAccessorName finds nothing.
const uint8_t* FindAccessor(const CLnkSymbolData* data, const LnkDataTypeEntry* type, const char* prefix,
                            const char* name, size_t length) {
  char text[5 + kMaxAccessorName];
  if (length > kMaxAccessorName) return nullptr;
  std::memcpy(text, prefix, 5);
  std::memcpy(text + 5, name, length);
  return data->FindMethod(type, text, 5 + length);
}
}  // namespace

// Accepts any override directly after the '.'. Otherwise it scans the name up to the next
// delimiter and checks that sub-item's property flag.
bool LnkIsPropertyAhead(const LnkDataTypeEntry* type, const char* text, size_t length) {
  if (length < 2 || text[0] != '.') return false;
  if (text[1] == '<') return true;
  size_t end = 1;
  while (end < length && !IsDelimiter(text[end])) ++end;
  const LnkDataTypeEntry* item = SubItemByName(type, text + 1, end - 1);
  return item != nullptr && (item->Flags() & kItemProperty) != 0;
}

// Parses one '#' or '.' construct after its overrides and fills `out`, including `consumed`, so
// the caller can continue behind it. Every failure returns before `out` is filled, leaving only
// the fault fields set.
LnkError LnkParseAccessor(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint32_t itemFlags, bool atMember,
                          const char* text, size_t length, LnkAccessorPath* out) {
  *out = LnkAccessorPath{};
  const bool isMethod = text[0] == '#';
  // Skips the leading '#' or '.'.
  size_t at = 1;
  uint32_t flags = LnkDynFlag::Accessor;
  const LnkDataTypeEntry* itf = nullptr;
  if (LnkError e = ReadOverrides(data, text, length, &at, &type, &itf, &flags, atMember, itemFlags, out); e != LnkErr::None) return e;
  // Without an object type, and without a <T> to give one, nothing can be looked up.
  if (type == nullptr) return LnkErr::SymbolNotFound;
  // Methods and accessors are searched on the interface when <<I>> names one, otherwise on the
  // object type.
  const LnkDataTypeEntry* owner = itf != nullptr ? itf : type;
  size_t end = at;
  if (isMethod) {
    end = length;
    // For a notification pair the whole remaining text is consumed. The Accessor flag is replaced
    // by NotifyMethods, so the entry is not treated as a plain method.
    if (LnkSplitNotifyPair(text + at, length - at, &out->pair)) {
      // Notification methods: both must exist (the second only when named).
      const LnkNotifyPairText& pair = out->pair;
      out->method = data->FindMethod(owner, pair.first, pair.firstLength);
      if (pair.second != nullptr) out->second = data->FindMethod(owner, pair.second, pair.secondLength);
      if (out->method == nullptr || (pair.second != nullptr && out->second == nullptr)) {
        Fault(out, "CLnkWatchServerR0::LnkParseSymbol('%s') notification methods not found!");
        // A missing notification method reports NoMemory together with this message.
        return LnkErr::NoMemory;
      }
      if ((itemFlags & kItemObjectPointer) != 0) flags |= LnkDynFlag::ObjectPointer | LnkDynFlag::ObjectItemFlag;
      out->interfaceType = itf;
      out->objectType = type;
      out->flags = (flags & ~LnkDynFlag::Accessor) | LnkDynFlag::NotifyMethods;
      out->consumed = end;
      return LnkErr::None;
    }
    // A method must end the path: any delimiter or parenthesis after '#' refuses it.
    for (size_t i = at; i < length; ++i) {
      // More path behind a method.
      if (IsDelimiter(text[i]) || text[i] == '(' || text[i] == ')') {
        Fault(out, "CLnkWatchServerR0::LnkParseSymbol('%s') method has to be last subitem!");
        return LnkErr::SymbolNotFound;
      }
    }
    const size_t n = end - at;
    // An empty name is refused, as is any name of 3 or more characters starting with "__". That
    // keeps "__get…", "__set…" and __GetInterfaceReference from being called directly.
    if (n == 0 || (n >= 3 && text[at] == '_' && text[at + 1] == '_')) return LnkErr::SymbolNotFound;
    out->method = data->FindMethod(owner, text + at, n);
    if (out->method == nullptr) {
      Fault(out, "CLnkWatchServerR0::LnkParseSymbol method symbol not found!");
      return LnkErr::SymbolNotFound;
    }
    if ((itemFlags & kItemObjectPointer) != 0) flags |= LnkDynFlag::ObjectPointer | LnkDynFlag::ObjectItemFlag;
  } else {
    while (end < length && !IsDelimiter(text[end])) ++end;
    const LnkDataTypeEntry* item = SubItemByName(type, text + at, end - at);
    if (item == nullptr || (item->Flags() & kItemProperty) == 0) {
      Fault(out, "CLnkWatchServerR0::LnkParseSymbol('%s') property symbol not found!");
      return LnkErr::SymbolNotFound;
    }
    // Either the getter or the setter may be missing, but not both; a read-only or write-only
    // property is still accepted.
    out->method = FindAccessor(data, owner, "__get", text + at, end - at);
    out->setter = FindAccessor(data, owner, "__set", text + at, end - at);
    if (out->method == nullptr && out->setter == nullptr) {
      // Behind a property that more path follows, the message names no path.
      Fault(out, end < length ? "CLnkWatchServerR0::LnkParseSymbol no getter or setter found!"
                              : "CLnkWatchServerR0::LnkParseSymbol('%s') no getter or setter found!");
      return LnkErr::NotSupported;
    }
    flags |= LnkDynFlag::Property;
    // The object is reached through a pointer when either the property item or the item holding
    // the object has flag 0x8.
    if (((item->Flags() | itemFlags) & kItemObjectPointer) != 0)
      flags |= LnkDynFlag::ObjectPointer | LnkDynFlag::ObjectItemFlag;
    out->item = item;
  }
  out->interfaceType = itf;
  out->objectType = type;
  out->flags = flags;
  out->consumed = end;
  return LnkErr::None;
}

// A property is described by its getter's return type, looked up by name, so a property without a
// getter has none. A method is described by its interface type, which may be null.
const LnkDataTypeEntry* LnkAccessorType(const CLnkSymbolData* data, const LnkDynSymbolArrayEntry* entry) {
  if ((entry->flags & LnkDynFlag::Property) != 0) {
    if (entry->method == nullptr) return nullptr;
    const LnkMethodView getter{entry->method};
    return data->FindDataType(getter.ReturnType(), getter.ReturnTypeLength());
  }
  return entry->interfaceType;
}

// Rebuilds the path text. For example, getter "__getSpeed" with interface "IMotor" gives
// ".<<IMotor>>Speed": n is 1 + (6 + 4) + 5 = 16, so size must be at least 17, and the function
// returns 16.
size_t LnkAccessorText(const LnkDynSymbolArrayEntry* entry, char* buffer, size_t size) {
  if ((entry->flags & LnkDynFlag::NotifyMethods) != 0) {
    const LnkDataTypeEntry* itf = entry->interfaceType;
    return LnkNotifyMethodsText(entry->notify, itf != nullptr ? itf->Name() : nullptr,
                                itf != nullptr ? itf->NameLength() : 0, buffer, size);
  }
  // The setter names a write-only property when there is no getter.
  const uint8_t* record = entry->method != nullptr ? entry->method : entry->setter;
  if (record == nullptr) return 0;
  const LnkMethodView m{record};
  const bool property = (entry->flags & LnkDynFlag::Property) != 0;
  // A property's accessors are named "__get" / "__set" and the property's name.
  const size_t skip = property && m.NameLength() > 5 ? 5 : 0;
  const LnkDataTypeEntry* itf = entry->interfaceType;
  const size_t itfLength = itf != nullptr ? itf->NameLength() + 4u : 0;
  const size_t n = 1 + itfLength + (m.NameLength() - skip);
  // Room for the NUL is required; a text that does not fit yields 0 and writes nothing.
  if (n >= size) return 0;
  size_t at = 0;
  buffer[at++] = property ? '.' : '#';
  if (itf != nullptr) {
    buffer[at++] = '<';
    buffer[at++] = '<';
    std::memcpy(buffer + at, itf->Name(), itf->NameLength());
    at += itf->NameLength();
    buffer[at++] = '>';
    buffer[at++] = '>';
  }
  std::memcpy(buffer + at, m.Name() + skip, m.NameLength() - skip);
  at += m.NameLength() - skip;
  buffer[at] = 0;
  return at;
}

// ---- access through methods and properties ---------------------------------------------

bool CLnkWatchServerR0::HasReadableValue(const LnkDynSymbolArrayEntry* entry) {
  while (entry->pDeRef != nullptr) entry = entry->pDeRef;
  // The innermost entry decides: plain data is readable, and an accessor only when it is a
  // property with a getter. Methods and notification pairs are not readable.
  if ((entry->flags & LnkDynFlag::Accessor) == 0) return true;
  return (entry->flags & LnkDynFlag::Property) != 0 && entry->method != nullptr;
}

// Finds the object a method runs on: the place itself, or the pointer stored there, then
// optionally converted to the <<I>> interface. With `probe` set, no method is called and no
// reference is taken.
LnkError CLnkWatchServerR0::GetInterfaceReference(const LnkDynSymbolArrayEntry* entry, uint8_t* place,
                                           IMxMethodCaller* caller, void** object, IMxBase** holder, bool probe) {
  *object = nullptr;
  *holder = nullptr;
  if (place == nullptr) return LnkErr::InvalidState;
  void* o = place;
  // Outside group 0xF01F an ObjectPointer place holds the object's address, and a null address
  // refuses.
  if ((entry->flags & LnkDynFlag::ObjectPointer) != 0 && entry->iGroup != 0xF01F) {
    std::memcpy(&o, place, sizeof(o));
    if (o == nullptr) return LnkErr::InvalidState;
  }
  const LnkDataTypeEntry* itf = entry->interfaceType;
  if (itf != nullptr) {
    // The interface of the object: by its number through the object's own method,
    // else by its GUID (not for properties).
    const uint16_t number = lnkrec::U16(itf, 10);
    void* reference = nullptr;
    if (number != 0) {
      const uint8_t* get = LnkFindMethod(itf, kGetInterfaceReference, sizeof(kGetInterfaceReference) - 1);
      // A probe only checks that __GetInterfaceReference exists and returns the object as it is.
      if (probe) {
        if (get == nullptr) return LnkErr::InvalidState;
        *object = o;
        return LnkErr::None;
      }
      // Input is the number as 4 bytes; the answer must be 8 bytes holding the reference, and a
      // shorter answer refuses.
      uint8_t in[4];
      HopPutU32(in, number);
      uint8_t answer[8] = {};
      uint32_t length = sizeof(answer);
      if (get == nullptr || InvokeMethod(caller, get, o, in, 4, &length, answer) != LnkErr::None || length < 8)
        return LnkErr::InvalidState;
      std::memcpy(&reference, answer, sizeof(reference));
    } else if ((entry->flags & LnkDynFlag::Property) == 0 && caller != nullptr) {
      static const uint8_t zero[16] = {};
      const uint8_t* g = itf->TypeGuid() != nullptr ? itf->TypeGuid() : zero;
      const MxGuid iid = MxGuid::Load(g);
      void* got = nullptr;
      if (MxFailed(caller->QueryObjectInterface(o, iid, &got)) || got == nullptr) return LnkErr::InvalidState;
      *holder = static_cast<IMxBase*>(got);
      reference = got;
    }
    // For a property with number 0, no conversion happens, so `reference` stays null and the check
    // below refuses.
    o = reference;
  }
  if (o == nullptr) return LnkErr::InvalidState;
  *object = o;
  return LnkErr::None;
}

// A null method (for example, a setter that is not there) is refused with AccessRefused before the
// caller is acquired.
LnkError CLnkWatchServerR0::InvokeAccessor(const LnkDynSymbolArrayEntry* entry, uint8_t* place,
                                           const uint8_t* method, const uint8_t* input, uint32_t inputLength,
                                           uint32_t* outputLength, uint8_t* output, uint32_t* answerBytes) {
  if (method == nullptr) return LnkErr::AccessRefused;
  IMxMethodCaller* caller = AcquireMethodCaller();
  if (caller == nullptr) return LnkErr::InvalidState;
  void* object = nullptr;
  IMxBase* holder = nullptr;
  LnkError error = GetInterfaceReference(entry, place, caller, &object, &holder);
  if (error == LnkErr::None) {
    // The task is held off around the call unless the method runs outside the hooks.
    const bool locked = (LnkMethodView{method}.CallFlags() & LnkCallFlag::KeepLocked) == 0;
    if (locked) LockSymbolData();
    error = InvokeMethod(caller, method, object, input, inputLength, outputLength, output, answerBytes);
    if (locked) UnlockSymbolData();
  }
  // References are released on every path, holder before caller.
  if (holder != nullptr) holder->Release();
  caller->Release();
  return error;
}

// Address of the entry's object; the bit position is not used for accessors.
LnkError CLnkWatchServerR0::AccessorPlace(LnkDynSymbolArrayEntry* entry, uint8_t** place) {
  uint64_t bit = 0;
  return ResolveDynAddress(entry, place, &bit);
}

// Returns true only when a response was sent. On false, *error holds the result for the caller to
// answer.
bool CLnkWatchServerR0::InvokeByHandle(const HopAddr& source, uint32_t invokeId, uint32_t handle,
                                           uint32_t readLength, uint32_t writeLength, const uint8_t* data,
                                           LnkError* error) {
  CLnkSymbolData* table = AcquireSymbolData();
  // Static handles never name a method. Their resolve error is kept, and a successful resolve
  // still answers SymbolNotFound.
  if ((handle & kLnkHandleDynamic) == 0 || table == nullptr) {
    LnkSymbolIndexEntry* entry = nullptr;
    *error = ResolveHandle(table, handle, &entry);
    if (*error == LnkErr::None) *error = LnkErr::SymbolNotFound;  // a static handle is no method
    if (table != nullptr) table->Release();
    return false;
  }
  uint8_t* buffer = nullptr;
  table->Pools().Lock();
  LnkDynSymbolArrayEntry* entry = nullptr;
  *error = ResolveDynHandle(table, handle, &entry);
  // The innermost entry holds the accessor, while the outermost entry is resolved to the address
  // through the whole chain.
  const LnkDynSymbolArrayEntry* inner = entry;
  while (*error == LnkErr::None && inner->pDeRef != nullptr) inner = inner->pDeRef;
  if (*error == LnkErr::None && (inner->flags & LnkDynFlag::Accessor) == 0) *error = LnkErr::NotAccessor;
  // The answer buffer holds up to readLength bytes of output.
  if (*error == LnkErr::None && (buffer = AllocResponseBuffer(readLength, 0)) == nullptr) *error = LnkErr::NoMemory;
  if (*error == LnkErr::None) {
    uint8_t* place = nullptr;
    *error = AccessorPlace(entry, &place);
    uint32_t length = readLength;
    // `length` goes in as the capacity and comes out as the bytes written, which are stored in the
    // response's length field.
    if (*error == LnkErr::None) *error = InvokeAccessor(inner, place, inner->method, data, writeLength, &length, buffer + kLnkResBufData);
    if (*error == LnkErr::None) HopPutU32(buffer + kLnkResBufLength, length);
  }
  table->Pools().Unlock();
  table->Release();
  // The buffer is freed on any error and otherwise handed to SendResponseBuffer.
  if (buffer != nullptr && *error != LnkErr::None) {
    FreeCmdData(buffer);
    return false;
  }
  if (buffer == nullptr) return false;
  MxIgnore(SendResponseBuffer(true, source, invokeId, buffer), "the requester times out");
  return true;
}

// Calls the accessor of a dynamic handle with the given input and output.
LnkError CLnkWatchServerR0::InvokeAccessorOfHandle(uint32_t handle, LnkAccessorCall which, const uint8_t* input,
                                                   uint32_t inputLength, uint32_t* outputLength, uint8_t* output,
                                                   uint32_t* answerBytes) {
  const LnkAccessorArgs args{input, inputLength, outputLength, output, answerBytes};
  return AccessorOfHandle(handle, which, &args);
}

// Checks whether the accessor of the handle could be called, without calling it.
LnkError CLnkWatchServerR0::ProbeAccessorOfHandle(uint32_t handle, LnkAccessorCall which) {
  return AccessorOfHandle(handle, which, nullptr);
}

// With args, invokes the accessor; with null args, only probes it. Both run under the pools lock
// for the whole operation.
LnkError CLnkWatchServerR0::AccessorOfHandle(uint32_t handle, LnkAccessorCall which, const LnkAccessorArgs* args) {
  CLnkSymbolData* table = AcquireSymbolData();
  if (table == nullptr) return LnkErr::InvalidState;
  table->Pools().Lock();
  LnkDynSymbolArrayEntry* entry = nullptr;
  // A static handle cannot hold an accessor.
  LnkError error = (handle & kLnkHandleDynamic) != 0 ? ResolveDynHandle(table, handle, &entry) : LnkErr::NotAccessor;
  const LnkDynSymbolArrayEntry* inner = entry;
  while (error == LnkErr::None && inner->pDeRef != nullptr) inner = inner->pDeRef;
  const uint8_t* method = nullptr;
  if (error == LnkErr::None) {
    const bool property = (inner->flags & LnkDynFlag::Property) != 0;
    // The requested kind must match: Method only for plain methods, Getter or Setter only for
    // properties.
    if ((inner->flags & LnkDynFlag::Accessor) == 0 || property != (which != LnkAccessorCall::Method))
      error = LnkErr::NotAccessor;
    // Setter picks the setter; any other kind picks `method`, which is the getter or the method.
    method = which == LnkAccessorCall::Setter ? inner->setter : inner->method;
  }
  uint8_t* place = nullptr;
  bool behindGetter = false;
  uint64_t bit = 0;
  // A check follows no property link: that would run the link's getter.
  if (error == LnkErr::None) error = ResolveDynAddress(entry, &place, &bit, nullptr, args == nullptr ? &behindGetter : nullptr);
  if (error == LnkErr::None && args != nullptr) {
    error = InvokeAccessor(inner, place, method, args->input, args->inputLength, args->outputLength, args->output,
                           args->answerBytes);
  } else if (error == LnkErr::None && method == nullptr) {
    error = LnkErr::AccessRefused;
  } else if (error == LnkErr::None && !behindGetter) {
    // Behind a getter the object is known only when the call runs, which answers null
    // for one that is gone.
    IMxMethodCaller* caller = AcquireMethodCaller();
    void* object = nullptr;
    IMxBase* holder = nullptr;
    // The probe confirms that the object, and any interface conversion, is reachable without
    // running the method.
    error = caller != nullptr ? GetInterfaceReference(inner, place, caller, &object, &holder, true)
                              : LnkErr::InvalidState;
    if (holder != nullptr) holder->Release();
    if (caller != nullptr) caller->Release();
  }
  table->Pools().Unlock();
  table->Release();
  return error;
}
