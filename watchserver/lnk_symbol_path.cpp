// Symbol paths: a static symbol's name followed by members (.name), array elements
// ([i,j] or a range [a-b] on the last dimension, a per-element selection [T]),
// dereferences of pointers (^) and references, methods (#) and properties, resolved
// into dynamic symbols of the installed table's pools. The constructs are parsed by
// CLnkPathParser (lnk_path_parser.cpp); here a name finds its static symbol, the
// parser's result becomes a chain of entries, and a failure is logged.
#include <cstring>

#include "module/base/mx_format.h"
#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_path_parser.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr size_t kMaxName = 500;
constexpr int kMaxRedirects = 8;
constexpr uint32_t kSymReference = 0x4;
constexpr uint32_t kLongestPrefix = 0x10;  // table flag: the longest symbol-name prefix wins

bool IsDelimiter(char c) { return c == '.' || c == '[' || c == '^' || c == '#' || c == '<'; }

// Groups an entry addresses as they are: the pointer and reference targets, the
// served byte groups and their bit forms.
bool IsServedGroup(uint32_t g) {
  switch (g) {
    case 0xF014: case 0xF016: case 0xF01F: case 0xF020: case 0xF021: case 0xF030: case 0xF031:
    case 0x4020: case 0x4030: case 0x4040: case 0xF01A: case 0xF01B: case 0x4021: case 0x4031: case 0x4041:
      return true;
    default:
      return (g >= 0xF028 && g <= 0xF02F) || (g >= 0xF038 && g <= 0xF03F) || (g >= 0x4028 && g <= 0x402F) ||
             (g >= 0x4038 && g <= 0x403F) || (g >= 0x4048 && g <= 0x404F);
  }
}

// The address a new entry keeps: a served group as it is; in a process-image group
// (0x100000 and above) a bit-form offset as it is and an offset inside the static
// symbol's group as the symbol's offset plus `pidOffs`; anything else group 0xF019,
// which every access refuses.
void CheckAddress(const LnkSymbolEntry* symbol, LnkDynSymbolArrayEntry* e) {
  if (IsServedGroup(e->iGroup)) return;
  if (e->iGroup >= 0x100000) {
    if ((e->iOffs & 0x80000000u) != 0) return;
    if (e->iOffs < 0x40000000u && e->iGroup == symbol->IndexGroup() && e->iOffs >= symbol->IndexOffset()) {
      e->pidOffs = e->iOffs - symbol->IndexOffset();
      e->iOffs = symbol->IndexOffset();
      return;
    }
  }
  e->iGroup = LnkGroup::Incompatible;
}

// The entry at the end of the path: the data, or the method or property that ends it.
bool FillInnermost(const CLnkPathParser& p, LnkDynSymbolArrayEntry* inner) {
  const LnkPathPlace& st = p.Place();
  inner->iGroup = st.group;
  inner->iOffs = static_cast<uint32_t>(st.offset);
  inner->size = static_cast<uint32_t>(st.size);
  inner->pDType = st.type;
  inner->typeName = st.typeName;
  inner->typeNameLength = static_cast<uint16_t>(st.typeNameLength);
  inner->flags = (st.bits ? LnkDynFlag::Bit : 0) | p.DataFlags();
  inner->derefSourceSize = p.DerefSourceSize();
  inner->subItemMultiplier = st.subMultiplier;
  inner->subItemIndex = st.subIndex;
  if (p.SelectCount() != 0) {
    inner->select.elementCount = p.SelectCount();
    inner->select.elementWord = p.SelectWord();
    if (p.SelectedPart()) inner->flags |= LnkDynFlag::SelectedPart;
  }
  if (!p.EndsInAccessor()) return true;
  // Size: a property's value, 0 for a method; the type is the object's.
  const LnkAccessorPath& accessor = p.Accessor();
  inner->flags = accessor.flags;
  inner->size = accessor.item != nullptr ? accessor.item->Size() : 0;
  inner->pDType = accessor.objectType;
  inner->method = accessor.method;
  inner->setter = accessor.setter;
  inner->interfaceType = accessor.interfaceType;
  if (accessor.item != nullptr) {
    inner->typeName = accessor.item->TypeName();
    inner->typeNameLength = accessor.item->TypeNameLength();
  } else {
    const LnkMethodView m{accessor.method};
    inner->typeName = m.ReturnType();
    inner->typeNameLength = m.ReturnTypeLength();
  }
  if ((accessor.flags & LnkDynFlag::NotifyMethods) != 0) {
    // The object's place (8 bytes) and the entry's own record of the pair.
    inner->size = 8;
    inner->notify = LnkNewNotifyMethods(accessor.method, accessor.second, accessor.pair);
    if (inner->notify == nullptr) return false;
  }
  return true;
}

// Link i (from the outside) of the chain: it reaches chain[i - 1].
void FillLink(const LnkPathLink& link, LnkDynSymbolArrayEntry* e, LnkDynSymbolArrayEntry* reached) {
  e->iGroup = link.group;
  e->iOffs = static_cast<uint32_t>(link.offset);
  e->size = (link.flags & LnkDynFlag::Accessor) != 0 ? link.size : 8;
  e->flags = link.flags;
  e->method = link.method;
  e->setter = link.setter;
  e->interfaceType = link.interfaceType;
  e->subItemMultiplier = link.subMultiplier;
  e->subItemIndex = link.subIndex;
  if (link.anyOpen != 0) {
    // The pointer keeps the indices; the entry reached through it the lengths.
    for (uint32_t d = 0; d < 3; ++d) e->any.index[d] = link.anyIndex[d];
    e->any.elementSize = link.anyElementSize;
    reached->flags |= link.anyOpen << LnkDynFlag::AnySizeShift;
    reached->lengthDelta = link.lengthDelta;
    reached->lengthSize = static_cast<uint16_t>(link.lengthSize);
  }
  e->pDType = link.pointed;
  e->typeName = link.pointedName;
  e->typeNameLength = static_cast<uint16_t>(link.pointedNameLength);
  e->pDeRef = reached;
}
}  // namespace

LnkError CLnkWatchServerR0::GetHandleByName(CLnkSymbolData* data, const char* name, size_t length,
                                            uint32_t* handle, bool noShare) {
  LnkPathFault fault{};
  LnkError error = ResolveSymbolName(data, name, length, handle, noShare, &fault);
  // A member owned by another item names its data through the owner's path. Owners
  // that name each other in a ring are cut off.
  char text[kLnkPathRedirectSize];
  for (int hops = 0; error != LnkErr::None && fault.redirectLength != 0; ++hops) {
    if (hops == kMaxRedirects) {
      fault.text = "CLnkWatchServerR0::LnkParseSymbol('%s') symbol not found!";
      fault.arg = nullptr;
      error = LnkErr::SymbolNotFound;
      break;
    }
    std::memcpy(text, fault.redirect, fault.redirectLength);
    name = text;
    length = fault.redirectLength;
    fault = LnkPathFault{};
    error = ResolveSymbolName(data, name, length, handle, noShare, &fault);
  }
  // Once per failing request; not while saved values are put back.
  if (error != LnkErr::None && fault.text != nullptr && m_nRestoreCount == 0) {
    LogPathFault(fault, name, length);
  } else if (m_pathFaults.Counting() && m_nRestoreCount == 0) {
    // Lines that stopped failing report their counts once their minute is over.
    ReportPathFaultCounts(nullptr, nullptr, 0, GetCurrentTime(nullptr));
  }
  return error;
}

namespace {
// One line of a failed path: the format with its text, and a count when there is one.
void WritePathFaultLine(CLnkLogSink* log, const char* kind, const char* arg, bool hasArg, const char* tail,
                        uint32_t count) {
  if (count == 0) {
    MxIgnore(LnkLogFmt(log, kLnkLogError, kind, arg), "nowhere else to log to");
    return;
  }
  char format[kLnkLogFormatMax];
  if (MxSnprintf(format, sizeof(format), tail, kind) >= int(sizeof(format))) return;
  if (hasArg) {
    MxIgnore(LnkLogFmt(log, kLnkLogError, format, arg, count), "nowhere else to log to");
  } else {
    MxIgnore(LnkLogFmt(log, kLnkLogError, format, count), "nowhere else to log to");
  }
}

constexpr char kRepeatTail[] = "%s (%%u more since the last report)";
constexpr char kUnnamedTail[] = "%s (%%u failures of other paths not named since the last report)";
// The count of a kind whose unnamed failures no later line of it reported.
constexpr char kUnnamedCountTail[] = "%s (%%u failures of this and other paths not named since the last report)";

void WriteExpired(CLnkLogSink* log, const CLnkRepeatLog::Expired& e) {
  WritePathFaultLine(log, e.kind, e.text, std::strstr(e.kind, "%s") != nullptr,
                     e.unnamed ? kUnnamedCountTail : kRepeatTail, e.repeats);
}
}  // namespace

// The first failure of each distinct line goes out; its repeats within a minute are
// counted and the line after the minute says how many (see CLnkRepeatLog).
void CLnkWatchServerR0::LogPathFault(const LnkPathFault& fault, const char* name, size_t length) {
  CLnkLogSink* log = GetLogSink();
  if (log == nullptr) return;
  char arg[kMaxName + 1];
  const char* from = fault.arg != nullptr ? fault.arg : name;
  size_t n = fault.arg != nullptr ? fault.argLength : length;
  while (n > 0 && from[n - 1] == 0) --n;
  if (n > kMaxName) n = kMaxName;
  std::memcpy(arg, from, n);
  arg[n] = 0;
  const bool hasArg = std::strstr(fault.text, "%s") != nullptr;
  const int64_t now = GetCurrentTime(nullptr);
  // Other lines whose minute is over first: their places serve this one.
  ReportPathFaultCounts(fault.text, arg, hasArg ? n : 0, now);
  const CLnkRepeatLog::Verdict v = m_pathFaults.Admit(fault.text, arg, hasArg ? n : 0, now);
  if (!v.write) return;
  WritePathFaultLine(log, fault.text, arg, hasArg, v.repeats != 0 ? kRepeatTail : kUnnamedTail,
                     v.repeats != 0 ? v.repeats : v.unnamed);
}

void CLnkWatchServerR0::ReportAllPathFaultCounts() {
  if (CLnkLogSink* log = GetLogSink()) {
    CLnkRepeatLog::Expired e;
    while (m_pathFaults.TakeCounted(&e)) WriteExpired(log, e);
  }
  m_pathFaults.Reset();
}

void CLnkWatchServerR0::ReportDueFaultCounts() {
  if (!m_pathFaults.Counting()) return;
  ReportPathFaultCounts(nullptr, nullptr, 0, GetCurrentTime(nullptr));
}

void CLnkWatchServerR0::ReportPathFaultCounts(const char* kind, const char* text, size_t length, int64_t now) {
  CLnkLogSink* log = GetLogSink();
  if (log == nullptr || !m_pathFaults.ReportDue(now)) return;
  CLnkRepeatLog::Expired e;
  while (m_pathFaults.TakeExpired(now, kind, text, length, &e)) WriteExpired(log, e);
}

LnkError CLnkWatchServerR0::ResolveSymbolName(CLnkSymbolData* data, const char* name, size_t length,
                                              uint32_t* handle, bool noShare, LnkPathFault* fault) {
  *handle = 0;
  if (data == nullptr || !data->Loaded() || length == 0) return LnkErr::SymbolNotFound;
  while (length > 0 && name[length - 1] == 0) --length;  // trailing NULs are not counted
  if (length == 0 || length >= kMaxName) return LnkErr::SymbolNotFound;
  // A leading <T> gives the symbol an explicit type for the path behind it.
  const LnkDataTypeEntry* explicitType = nullptr;
  size_t start = 0;
  if (name[0] == '<') {
    explicitType = LnkReadTypeOverride(data, name, length, &start);
    if (explicitType == nullptr || start == length) return LnkErr::SymbolNotFound;
  }
  const size_t fullLength = length;
  name += start;
  length -= start;
  if (LnkSymbolIndexEntry* e = data->FindSymbol(name, length)) {
    // A reference symbol named in full reaches the data it refers to.
    if ((e->symbol->Flags() & kSymReference) == 0 || explicitType != nullptr ||
        !LnkIsReferenceType(data, e->symbol->TypeName(), e->symbol->TypeNameLength())) {
      *handle = e->handle;
      return LnkErr::None;
    }
    return ParseSymbolPath(data, e, name + length, 0, fullLength, handle, nullptr, noShare, fault);
  }
  // The first prefix up to a delimiter that names a symbol; a table that asks for it
  // takes the longest such prefix instead. The path goes on behind it.
  const bool longest = (data->FlagsWord() & kLongestPrefix) != 0;
  LnkSymbolIndexEntry* found = nullptr;
  size_t foundCut = 0;
  for (size_t cut = 1; cut < length; ++cut) {
    if (!IsDelimiter(name[cut])) continue;
    LnkSymbolIndexEntry* e = data->FindSymbol(name, cut);
    if (e == nullptr) continue;
    found = e;
    foundCut = cut;
    if (!longest) break;
  }
  if (found == nullptr) return LnkErr::SymbolNotFound;
  return ParseSymbolPath(data, found, name + foundCut, length - foundCut, fullLength, handle, explicitType, noShare,
                         fault);
}

LnkError CLnkWatchServerR0::ParseSymbolPath(CLnkSymbolData* data, LnkSymbolIndexEntry* symbol, const char* rest,
                                            size_t restLength, size_t nameLength, uint32_t* handle,
                                            const LnkDataTypeEntry* explicitType, bool noShare, LnkPathFault* fault) {
  CLnkPathParser p(data, symbol->symbol, explicitType, rest, restLength, fault);
  if (LnkError e = p.Parse(); e != LnkErr::None) return e;

  // Entries: the innermost data first, then one per link outwards.
  CLnkDynSymbolPools& pools = data->Pools();
  pools.Lock();
  if (data->Replaced()) {  // an online change carried this table's symbols over meanwhile
    pools.Unlock();
    return LnkErr::NoMoreHandles;
  }
  LnkDynSymbolArrayEntry* chain[CLnkPathParser::kMaxLinks + 1] = {};
  const int count = p.LinkCount() + 1;
  bool ok = true;
  bool grow = false;
  for (int i = 0; i < count && ok; ++i) {
    ok = (chain[i] = pools.AllocDynSymbol()) != nullptr;
    if (ok && pools.CountDynSymbol()) grow = true;
  }
  if (!ok) {
    for (int i = 0; i < count; ++i)
      if (chain[i] != nullptr) pools.Free(chain[i]);
    pools.Unlock();
    LnkIncreaseDynSymPool(data);
    return p.Fail(LnkErr::NoMoreHandles, p.LastWasArray() ? "CLnkWatchServerR0::LnkParseSymbol no more handles!"
                                                          : "CLnkWatchServerR0::LnkParseSymbol no more unused handles!");
  }
  if (!FillInnermost(p, chain[0])) {
    for (int i = 0; i < count; ++i) pools.Free(chain[i]);
    pools.Unlock();
    return p.Fail(LnkErr::NoMemory, "CLnkWatchServerR0::LnkParseSymbol no memory for notification methods!");
  }
  for (int i = 1; i < count; ++i) FillLink(p.Link(p.LinkCount() - i), chain[i], chain[i - 1]);
  for (int i = 0; i < count; ++i) CheckAddress(symbol->symbol, chain[i]);
  LnkDynSymbolArrayEntry* outer = chain[count - 1];
  outer->pSym = symbol;
  outer->symNameLength = static_cast<uint32_t>(nameLength);
  // Equal paths share one entry.
  if (LnkDynSymbolArrayEntry* e = noShare ? nullptr : LnkDynTreeInsert(&symbol->dynamicRoot, outer)) {
    ++e->refCnt;
    pools.NoteReference();
    for (int i = 0; i < count; ++i) pools.Free(chain[i]);
    *handle = e->handle;
    pools.Unlock();
    return LnkErr::None;
  }
  *handle = outer->handle;
  pools.Unlock();
  if (grow) LnkIncreaseDynSymPool(data);
  return LnkErr::None;
}
