/*
 * Walks the copy list of a "DEREF OF" type record and copies each listed piece between the
 * original value and one flat block, in either direction. LnkDerefList locates the list inside the
 * raw record, LnkDerefRecordAt decodes one 16-byte record, and Copy applies the records in order.
 * Copy follows stored pointers only after the context's target test passes, and recurses for
 * nested items whose type NestedType finds by name. Any failed check ends the copy with false, and
 * pieces copied before it stay copied.
 */
#include "watchserver/lnk_deref_copy.h"

#include <cstring>

namespace {
constexpr int kMaxNesting = 8;
constexpr char kDerefPrefix[] = "DEREF OF ";
constexpr size_t kDerefPrefixLength = sizeof(kDerefPrefix) - 1;

// The "DEREF OF" type in a sub-item's type name and the size of the type it gathers
// from; null when either is unknown.
const LnkDataTypeEntry* NestedType(const CLnkSymbolData* data, const LnkDataTypeEntry* item, uint64_t* sourceSize) {
  const char* name = item->TypeName();
  const size_t length = item->TypeNameLength();
  // The prefix may appear anywhere in the name. For "X DEREF OF T", T is looked up for its size,
  // then "DEREF OF T" is returned as the nested type. Only the first match is used.
  for (size_t i = 0; i + kDerefPrefixLength <= length; ++i) {
    if (std::memcmp(name + i, kDerefPrefix, kDerefPrefixLength) != 0) continue;
    const LnkDataTypeEntry* original =
        data->FindDataType(name + i + kDerefPrefixLength, length - i - kDerefPrefixLength);
    if (original == nullptr) return nullptr;
    *sourceSize = original->Size();
    return data->FindDataType(name + i, length - i);
  }
  return nullptr;
}

bool Copy(const LnkDerefCopyContext& c, const LnkDataTypeEntry* type, uint8_t* source, uint64_t sourceSize,
          uint8_t* block, uint64_t blockSize, bool write, int depth) {
  const uint8_t* records = nullptr;
  uint32_t count = 0;
  // Depth starts at 0 and fails above kMaxNesting, so a cycle of nested types stops instead of
  // recursing without end.
  if (type == nullptr || depth > kMaxNesting || !LnkDerefList(type, &records, &count)) return false;
  for (uint32_t n = 0; n < count; ++n) {
    const LnkDerefRecord r = LnkDerefRecordAt(records, n);
    // The sum is taken in 64 bits so that a large 32-bit offset cannot wrap past the block size.
    if (uint64_t(r.destinationOffset) + r.size > blockSize) return false;
    const bool nested = (r.copyFlags & LnkDerefCopyFlag::Nested) != 0;
    const LnkDataTypeEntry* nestedType = nullptr;
    uint64_t nestedSource = 0;
    if (nested) {
      const LnkDataTypeEntry* item = type->SubItem(r.subItem);
      if (item == nullptr || c.data == nullptr || (nestedType = NestedType(c.data, item, &nestedSource)) == nullptr)
        return false;
    }
    uint8_t* from = nullptr;
    uint64_t available = 0;
    if ((r.copyFlags & LnkDerefCopyFlag::FollowPointer) != 0) {
      // The stored pointer itself must lie inside the source before it is read.
      if (uint64_t(r.sourceOffset) + sizeof(uint8_t*) > sourceSize) return false;
      std::memcpy(&from, source + r.sourceOffset, sizeof(from));
      if (from == nullptr) {
        // A null pointer is skipped only when NullAllowed is set, and its block bytes are then
        // left as they were.
        if ((r.copyFlags & LnkDerefCopyFlag::NullAllowed) != 0) continue;
        return false;
      }
      // A nested piece spans the whole gathered-from type, while a plain piece spans the record's
      // size.
      available = nested ? nestedSource : r.size;
      if (!c.checkTarget(c.owner, from, available)) return false;
    } else {
      available = nested ? nestedSource : r.size;
      if (uint64_t(r.sourceOffset) + available > sourceSize) return false;
      from = source + r.sourceOffset;
    }
    uint8_t* to = block + r.destinationOffset;
    if (nested) {
      // The nested copy reads from the followed or offset memory and fills the record's
      // destination span of r.size bytes as its block.
      if (!Copy(c, nestedType, from, available, to, r.size, write, depth + 1)) return false;
      continue;
    }
    if (r.size == 0) continue;
    // The write direction scatters block bytes back into the original memory.
    if (write)
      std::memcpy(from, to, r.size);
    else
      std::memcpy(to, from, r.size);
  }
  return true;
}
}  // namespace

bool LnkDerefList(const LnkDataTypeEntry* type, const uint8_t** records, uint32_t* count) {
  const uint32_t flags = type->Flags();
  if ((flags & LnkTypeFlag::DerefList) == 0) return false;
  const uint8_t* p = type->Raw();
  size_t at = type->PartOffset(LnkTypeFlag::DerefList);
  // With this flag bit set, a run of 6-byte entries precedes the list. The top bit of each entry's
  // first 32-bit word says another follows, so the loop stops after the first entry with it clear.
  if ((flags & 0x1000000) != 0) {  // the record check bounded this run
    for (;;) {
      const bool more = (lnkrec::U32(p, at) & 0x80000000u) != 0;
      at += 6;
      if (!more) break;
    }
  }
  // Four more bytes are skipped when the top flag bit is set. The 16-bit record count follows, and
  // the records start right after it.
  if ((flags & 0x80000000u) != 0) at += 4;
  *count = lnkrec::U16(p, at);
  *records = p + at + 2;
  return true;
}

LnkDerefRecord LnkDerefRecordAt(const uint8_t* records, uint32_t n) {
  // Each record takes 16 bytes: source offset, destination offset and size at 0, 4 and 8, the
  // sub-item at 12 and the copy flags at 14.
  const uint8_t* r = records + size_t(n) * 16;
  return {lnkrec::U32(r, 0), lnkrec::U32(r, 4), lnkrec::U32(r, 8), lnkrec::U16(r, 12), lnkrec::U16(r, 14)};
}

bool CopyDerefValue(const LnkDerefCopyContext& context, const LnkDataTypeEntry* type, uint8_t* source,
                       uint64_t sourceSize, uint8_t* block, uint64_t blockSize, bool write) {
  return Copy(context, type, source, sourceSize, block, blockSize, write, 0);
}
