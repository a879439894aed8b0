// Type-name sets and the names of addresses.
#include "watchserver/lnk_type_names.h"

#include <cstring>

#include "module/base/module_globals.h"
#include "module/base/mx_alloc.h"
#include "module/base/mx_format.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Deepest chain of types LnkCollectTypeNames walks. Deeper types are listed by whether they own
// names, without being walked.
constexpr int kMaxWalkDepth = 64;
// Most array or member steps that one address path may take.
constexpr int kMaxPathDepth = 32;
// An array with more dimensions than this gets no path.
constexpr uint32_t kMaxDims = 4;

// Orders by memcmp and then by length, so a prefix sorts first. For example, "AB" < "ABC" < "AC".
// memcmp is not called when either length is 0.
int CompareBytes(const char* a, uint64_t aLength, const char* b, uint64_t bLength) {
  const uint64_t n = aLength < bLength ? aLength : bLength;
  if (n != 0) {
    const int c = std::memcmp(a, b, n);
    if (c != 0) return c;
  }
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

bool IsRed(const CLnkTypeNameSet::Node* n) { return n != nullptr && n->red; }

// Turns a right-leaning red link into a left-leaning one. The new top takes h's colour and h turns
// red, so the black height is unchanged.
CLnkTypeNameSet::Node* RotateLeft(CLnkTypeNameSet::Node* h) {
  CLnkTypeNameSet::Node* x = h->right;
  h->right = x->left;
  x->left = h;
  x->red = h->red;
  h->red = true;
  return x;
}

// Mirror of RotateLeft, used when two red links follow each other on the left.
CLnkTypeNameSet::Node* RotateRight(CLnkTypeNameSet::Node* h) {
  CLnkTypeNameSet::Node* x = h->left;
  h->left = x->right;
  x->right = h;
  x->red = h->red;
  h->red = true;
  return x;
}

// Called only when both children are red. It turns them black and toggles h, pushing the red link
// up towards the root.
void FlipColours(CLnkTypeNameSet::Node* h) {
  h->red = !h->red;
  h->left->red = !h->left->red;
  h->right->red = !h->right->red;
}

// When length is shorter than the prefix, nothing is compared.
bool BeginsWith(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}
}  // namespace

// ---- the set ---------------------------------------------------------------------------

namespace {
// Children before their node: the successor search runs from the root, so no node
// may go while the walk could still pass through it. The depth is the tree's height.
void FreeNodes(CLnkTypeNameSet::Node* n) {
  if (n == nullptr) return;
  FreeNodes(n->left);
  FreeNodes(n->right);
  MxDelete(n);
}
}  // namespace

CLnkTypeNameSet::~CLnkTypeNameSet() { FreeNodes(m_root); }

// Uses the same CompareBytes order as Insert. Names carry their length, so no terminator is
// needed.
bool CLnkTypeNameSet::Contains(const char* name, uint64_t length) const {
  for (const Node* n = m_root; n != nullptr;) {
    const int c = CompareBytes(name, length, n->name.CStr(), n->name.Length());
    if (c == 0) return true;
    n = c < 0 ? n->left : n->right;
  }
  return false;
}

// Left-leaning red-black insertion: descend, attach a red leaf, then on the way back up straighten
// right-leaning reds, split two reds in a row and split 4-nodes, in that order.
CLnkTypeNameSet::Node* CLnkTypeNameSet::Insert(Node* h, const char* name, uint64_t length,
                                               const LnkDataTypeEntry* type, bool* added) {
  if (h == nullptr) {
    Node* n = MxNew<Node>();
    if (n == nullptr) RaiseException(MX_EXC_NO_MEMORY);
    n->name.Assign(name, length);
    n->type = type;
    n->left = n->right = nullptr;
    n->red = true;
    *added = true;
    return n;
  }
  const int c = CompareBytes(name, length, h->name.CStr(), h->name.Length());
  if (c < 0) {
    h->left = Insert(h->left, name, length, type, added);
  } else if (c > 0) {
    h->right = Insert(h->right, name, length, type, added);
  } else {
    // A name already present returns its node unchanged. Its type is not replaced, added stays
    // false, and no rebalancing is needed.
    return h;
  }
  if (IsRed(h->right) && !IsRed(h->left)) h = RotateLeft(h);
  if (IsRed(h->left) && IsRed(h->left->left)) h = RotateRight(h);
  if (IsRed(h->left) && IsRed(h->right)) FlipColours(h);
  return h;
}

// The root is forced black after each insertion, and m_count grows only for new names.
bool CLnkTypeNameSet::Insert(const char* name, uint64_t length, const LnkDataTypeEntry* type) {
  bool added = false;
  m_root = Insert(m_root, name, length, type, &added);
  m_root->red = false;
  if (added) ++m_count;
  return added;
}

// The leftmost node holds the least name. The result is null for an empty set.
const CLnkTypeNameSet::Node* CLnkTypeNameSet::First() const {
  const Node* n = m_root;
  while (n != nullptr && n->left != nullptr) n = n->left;
  return n;
}

// Without a right subtree, each call walks down the tree's height, so a full iteration costs O(n
// log n).
const CLnkTypeNameSet::Node* CLnkTypeNameSet::Next(const Node* node) const {
  if (node->right != nullptr) {
    const Node* n = node->right;
    while (n->left != nullptr) n = n->left;
    return n;
  }
  // No parent links: the least name greater than this one, searched from the root.
  const Node* best = nullptr;
  for (const Node* n = m_root; n != nullptr;) {
    if (CompareBytes(n->name.CStr(), n->name.Length(), node->name.CStr(), node->name.Length()) > 0) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

// ---- the names a type refers to ---------------------------------------------------------

namespace {
// Gathers into set the names of types reachable from start through type names and member type
// names. walking holds the chain of types currently being walked, depth entries long, to stop on
// cycles.
struct TypeWalk {
  const CLnkSymbolData* data;
  const LnkDataTypeEntry* start;
  bool allTypes;
  CLnkTypeNameSet set;
  const LnkDataTypeEntry* walking[kMaxWalkDepth];
  int depth = 0;

  bool Walking(const LnkDataTypeEntry* t) const {
    for (int i = 0; i < depth; ++i)
      if (walking[i] == t) return true;
    return false;
  }
  static bool OwnsNames(const LnkDataTypeEntry* t) { return t->TypeNameLength() != 0 || t->SubItemCount() != 0; }

  // Names already in the set, unknown names and start itself are skipped. With allTypes false,
  // only types with a type name or members of their own are listed, so leaf types are left out.
  void Name(const char* name, uint64_t length) {
    if (length == 0 || set.Contains(name, length)) return;
    const LnkDataTypeEntry* t = data->FindDataType(name, length);
    if (t == nullptr || t == start) return;
    // A type already being walked (one that refers to itself) is not walked again.
    const bool listed = Walking(t) || depth >= kMaxWalkDepth ? OwnsNames(t) : Walk(t);
    if (allTypes || listed) set.Insert(name, length, t);
  }
  // True when the type has a type name or members of its own.
  bool Walk(const LnkDataTypeEntry* t) {
    // Pushed before visiting so that a reference back to t is caught by Walking. Walk is entered
    // only below kMaxWalkDepth, so the index stays inside the array.
    walking[depth++] = t;
    Name(t->TypeName(), t->TypeNameLength());
    for (uint32_t k = 0; k < t->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = t->SubItem(k);
      Name(item->TypeName(), item->TypeNameLength());
    }
    --depth;
    return OwnsNames(t);
  }
};
}  // namespace

// Two-call form: with buffer null it reports only the count and the bytes needed. With a buffer,
// the incoming *size is the room, and the names are copied in sorted order followed by one closing
// 0. *count is set before any other check.
LnkError LnkCollectTypeNames(const CLnkSymbolData* data, const char* typeName, bool allTypes, uint32_t* count,
                             uint32_t* size, char* buffer) {
  *count = 0;
  if (data == nullptr || !data->Loaded() || typeName == nullptr) return LnkErr::SymbolNotFound;
  const LnkDataTypeEntry* start = data->FindDataType(typeName);
  if (start == nullptr) return LnkErr::SymbolNotFound;
  TypeWalk walk{data, start, allTypes, {}, {}, 0};
  walk.Walk(start);
  // Starts at 1 for the closing 0 written after the last name.
  uint64_t need = 1;
  for (const CLnkTypeNameSet::Node* n = walk.set.First(); n != nullptr; n = walk.set.Next(n)) need += n->name.Size();
  if (need > UINT32_MAX) return LnkErr::SizeWrong;
  const uint32_t room = *size;
  *size = static_cast<uint32_t>(need);
  *count = walk.set.Count();
  if (buffer == nullptr) return LnkErr::None;
  // *size and *count already hold the needed values here, so the caller can retry with a larger
  // buffer.
  if (room < need) return LnkErr::SizeWrong;
  uint64_t at = 0;
  for (const CLnkTypeNameSet::Node* n = walk.set.First(); n != nullptr; n = walk.set.Next(n)) {
    std::memcpy(buffer + at, n->name.CStr(), n->name.Size());
    at += n->name.Size();
  }
  buffer[at] = 0;
  return LnkErr::None;
}

// ---- names of addresses --------------------------------------------------------------

namespace {
// Appends to a NUL-terminated text, with *length being its length without the NUL. A piece that
// does not fit is refused whole and the text stays as it was. For example, with size 8 and length
// 5, "ab" fits but "abc" does not.
struct TextOut {
  char* buffer;
  uint32_t size;
  uint32_t* length;
  bool Add(const char* text, uint64_t n) {
    // The text and a NUL behind it must fit.
    if (uint64_t(*length) + n + 1 > size) return false;
    std::memcpy(buffer + *length, text, n);
    *length += static_cast<uint32_t>(n);
    buffer[*length] = 0;
    return true;
  }
  bool Add(const char* text) { return Add(text, std::strlen(text)); }
};
}  // namespace

// Appends the index and member path from type down to the range offset/size, such as ".a[2].b",
// one step per loop turn. Returns false when the range matches no single item (crossing members,
// padding, out of bounds) or the text does not fit. Text added before a failure stays in the
// buffer.
bool LnkGetSubItemPath(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint64_t offset, uint64_t size,
                       bool bits, char* buffer, uint32_t bufferSize, uint32_t* length) {
  TextOut out{buffer, bufferSize, length};
  for (int depth = 0; depth < kMaxPathDepth && type != nullptr; ++depth) {
    // With bits, offset and size count bits, so byte sizes of non-bit types are scaled by 8.
    const uint64_t scale = bits && (type->Flags() & LnkTypeFlag::BitType) == 0 ? 8 : 1;
    const uint64_t typeSize = uint64_t(type->Size()) * scale;
    if (offset == 0 && size >= typeSize) return true;  // the whole item
    if (offset >= typeSize || size > typeSize - offset) return false;
    // A pointer or reference type ends the path: the range lies in the pointer itself.
    if (BeginsWith(type->Name(), type->NameLength(), "POINTER TO ") ||
        BeginsWith(type->Name(), type->NameLength(), "REFERENCE TO "))
      return true;
    const uint32_t dims = type->DimensionCount();
    if (dims != 0) {
      const uint64_t product = type->ElementCountProduct();
      if (dims > kMaxDims || product == 0 || product > UINT32_MAX || typeSize / product == 0) return false;
      const uint64_t element = typeSize / product;
      uint64_t strides[kMaxDims];
      // Strides are built from the last dimension outwards. For example, counts 3 and 4 with
      // 2-byte elements give strides 8 and 2, so offset 14 is index [1,3] with rest 0.
      strides[dims - 1] = element;
      for (uint32_t d = dims - 1; d > 0; --d) strides[d - 1] = strides[d] * type->Dimension(d).elementCount;
      uint64_t rest = offset;
      uint64_t index[kMaxDims];
      for (uint32_t d = 0; d < dims; ++d) {
        index[d] = rest / strides[d];
        rest -= index[d] * strides[d];
      }
      uint64_t last = index[dims - 1];
      // A range crossing its element is accepted only as a run of whole last-dimension elements.
      // For example, offset 2 and size 6 with 2-byte elements in a 3x4 array give [0,1-3].
      if (rest + size > element) {
        // Whole elements of the last dimension only, at least two, inside its bounds.
        const uint64_t k = size / element;
        if (rest != 0 || size % element != 0 || k < 2 || index[dims - 1] + k > type->Dimension(dims - 1).elementCount)
          return false;
        last = index[dims - 1] + k - 1;
      }
      if (!out.Add("[")) return false;
      char number[48];
      for (uint32_t d = 0; d < dims; ++d) {
        if (d != 0 && !out.Add(",")) return false;
        // Each index is printed plus its dimension's lowerBound.
        FormatString(number, sizeof(number), "%ld",
                      static_cast<long>(static_cast<int64_t>(index[d]) + type->Dimension(d).lowerBound));
        if (!out.Add(number)) return false;
      }
      if (last != index[dims - 1]) {
        FormatString(number, sizeof(number), "-%ld",
                      static_cast<long>(static_cast<int64_t>(last) + type->Dimension(dims - 1).lowerBound));
        if (!out.Add(number)) return false;
      }
      if (!out.Add("]")) return false;
      // A run of elements ends the path. A single element continues into the element type with the
      // offset inside it.
      if (last != index[dims - 1]) return true;
      offset = rest;
      type = data->FindDataType(type->TypeName(), type->TypeNameLength());
      continue;
    }
    if (type->SubItemCount() == 0) return true;
    const LnkDataTypeEntry* found = nullptr;
    uint64_t itemOffset = 0;
    for (uint32_t i = 0; i < type->SubItemCount() && found == nullptr; ++i) {
      const LnkDataTypeEntry* item = type->SubItem(i);
      if ((item->Flags() & LnkTypeFlag::NoRoom) != 0) continue;
      const bool bitItem = (item->Flags() & LnkTypeFlag::BitType) != 0;
      const uint64_t at = bitItem && !bits ? item->ItemOffset() : uint64_t(item->ItemOffset()) * scale;
      const uint64_t span = bitItem && !bits ? item->Size() : uint64_t(item->Size()) * scale;
      // In byte mode, a bit member's offset and size stay in bits. It is found when the byte's
      // first bit lies within its bits, and a size of 0 counts as one bit. For example, byte
      // offset 1 matches a member at bits 8 to 11.
      if (bitItem && !bits) {
        // A bit member inside a byte-addressed item: the byte range that holds its bits.
        if (offset * 8 >= at && offset * 8 < at + (span == 0 ? 1 : span)) found = item;
        continue;
      }
      if (offset >= at && offset - at < span) {
        found = item;
        itemOffset = at;
      }
    }
    if (found == nullptr) return false;  // padding between members
    if (!out.Add(".") || !out.Add(found->Name(), found->NameLength())) return false;
    // A bit member ends the path, so its itemOffset is never needed.
    if ((found->Flags() & LnkTypeFlag::BitType) != 0) return true;
    // offset becomes relative to the member, and scale is recomputed for the member's type on the
    // next turn.
    offset -= itemOffset;
    type = data->FindDataType(found->TypeName(), found->TypeNameLength());
  }
  // The depth limit or an unknown type ends with the path built so far, and the call still
  // succeeds.
  return true;
}

// Takes the first symbol in index order whose bytes hold offset, where group 0 matches any group.
// Writes its name and, for a smaller size, the sub-item path. Returns the text length, or 0 when
// nothing matched or the text did not fit.
uint32_t LnkGetSymbolNameByAddress(const CLnkSymbolData* data, uint32_t group, uint32_t offset, uint32_t size,
                                   char* buffer, uint32_t bufferSize) {
  if (data == nullptr || buffer == nullptr || bufferSize == 0) return 0;
  for (uint32_t i = 0; i < data->SymbolCount(); ++i) {
    const LnkSymbolEntry* s = data->SymbolAt(i)->symbol;
    if (group != 0 && s->IndexGroup() != group) continue;
    // The end is computed in 64 bits, so a symbol reaching past 0xFFFFFFFF does not wrap.
    if (offset < s->IndexOffset() || uint64_t(offset) >= uint64_t(s->IndexOffset()) + s->Size()) continue;
    uint32_t length = 0;
    TextOut out{buffer, bufferSize, &length};
    if (!out.Add(s->Name(), s->NameLength())) return 0;
    // When the symbol's type is unknown, the bare name is returned.
    if (size < s->Size()) {
      const LnkDataTypeEntry* type = data->FindDataType(s->TypeName(), s->TypeNameLength());
      if (type != nullptr &&
          !LnkGetSubItemPath(data, type, offset - s->IndexOffset(), size, false, buffer, bufferSize, &length))
        return 0;
    }
    return length;
  }
  return 0;
}

LnkError LnkGetTypeNameByAddress(const CLnkSymbolData* data, uint32_t group, uint32_t offset, uint32_t itemSize,
                                 uint32_t* size, char* buffer) {
  const LnkDataTypeEntry* type = data != nullptr ? data->FindDataTypeByAddress(group, offset, itemSize, false) : nullptr;
  if (type == nullptr) return LnkErr::NotFound;
  // A member's record names the member; its type is the one named behind it.
  const bool member = data->FindDataType(type->Name(), type->NameLength()) != type;
  const char* name = member ? type->TypeName() : type->Name();
  const uint32_t length = member ? type->TypeNameLength() : type->NameLength();
  // *size gets the length plus 1 whenever a type is found, even when the result is SizeWrong, so
  // the caller learns the room needed.
  const uint32_t room = *size;
  *size = length + 1u;
  if (buffer == nullptr || room <= length) return LnkErr::SizeWrong;
  std::memcpy(buffer, name, length);
  buffer[length] = 0;
  return LnkErr::None;
}

// ---- on the server's installed table ------------------------------------------------------

LnkError CLnkWatchServerR0::CollectTypeNames(const char* typeName, bool allTypes, uint32_t* count, uint32_t* size,
                                             char* buffer) {
  // Acquires the installed table for the duration of the call. A null table is handed on, and
  // LnkCollectTypeNames reports it as SymbolNotFound.
  CLnkSymbolData* data = AcquireSymbolData();
  const LnkError error = LnkCollectTypeNames(data, typeName, allTypes, count, size, buffer);
  if (data != nullptr) data->Release();
  return error;
}

uint32_t CLnkWatchServerR0::GetSymbolNameByAddress(uint32_t group, uint32_t offset, uint32_t size, char* buffer,
                                                   uint32_t bufferSize) {
  CLnkSymbolData* data = AcquireSymbolData();
  // With no table, LnkGetSymbolNameByAddress returns 0.
  const uint32_t length = LnkGetSymbolNameByAddress(data, group, offset, size, buffer, bufferSize);
  if (data != nullptr) data->Release();
  return length;
}

LnkError CLnkWatchServerR0::GetTypeNameByAddress(uint32_t group, uint32_t offset, uint32_t itemSize, uint32_t* size,
                                                 char* buffer) {
  CLnkSymbolData* data = AcquireSymbolData();
  // The loaded check sits here because LnkGetTypeNameByAddress does not test Loaded.
  const LnkError error = data == nullptr || !data->Loaded()
                             ? LnkErr::SymbolNotFound
                             : LnkGetTypeNameByAddress(data, group, offset, itemSize, size, buffer);
  if (data != nullptr) data->Release();
  return error;
}
