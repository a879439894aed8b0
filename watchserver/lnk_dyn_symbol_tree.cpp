// The dynamic symbols of one static symbol: an AVL tree (left child in link1, right
// child in link2, a leaf has height 1) ordered by the comparison of their chains, so
// that an equal path is found in log time however many the symbol holds.
#include <cstring>
#include <functional>

#include "watchserver/lnk_dyn_symbols.h"
#include "watchserver/lnk_notify_methods.h"

namespace {
// Three-way comparison reduced to -1, 0 or 1 using only operator<, so bools and unsigned fields
// compare without subtraction overflow; e.g. Order(false, true) gives -1.
template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
// std::less gives a total order even for pointers into unrelated objects, where plain < is
// unspecified; the tree needs only some fixed order, not a meaningful one.
int OrderPtr(const void* a, const void* b) {
  return std::less<const void*>()(a, b) ? -1 : (std::less<const void*>()(b, a) ? 1 : 0);
}
// A flag that is set sorts after one that is clear.
int OrderFlag(uint32_t a, uint32_t b, uint32_t flag) { return Order((a & flag) != 0, (b & flag) != 0); }

// A missing set of notify methods sorts before a present one, and two missing ones compare equal.
int OrderNotify(const LnkNotifyMethods* a, const LnkNotifyMethods* b) {
  if (a == nullptr || b == nullptr) return Order(a != nullptr, b != nullptr);
  if (int c = OrderPtr(a->first, b->first)) return c;
  if (int c = OrderPtr(a->second, b->second)) return c;
  if (int c = Order(a->firstArgLength, b->firstArgLength)) return c;
  if (int c = Order(a->secondArgLength, b->secondArgLength)) return c;
  // Both argument lengths are equal by now, so memcmp covers the same number of bytes in each; its
  // result is folded to -1, 0 or 1.
  const int c = std::memcmp(a->FirstArgs(), b->FirstArgs(), size_t(a->firstArgLength) + a->secondArgLength);
  return Order(c, 0);
}

// One level of two chains.
int OrderLevel(const LnkDynSymbolArrayEntry* a, const LnkDynSymbolArrayEntry* b) {
  // Fields are compared in a fixed priority and the first that differs decides; this order must
  // not change while entries sit in a tree, or searches miss them.
  if (int c = Order(a->iOffs, b->iOffs)) return c;
  if (int c = Order(a->size, b->size)) return c;
  if (int c = Order(a->iGroup, b->iGroup)) return c;
  if (int c = Order(a->pidOffs, b->pidOffs)) return c;
  if (int c = Order(a->symNameLength, b->symNameLength)) return c;
  for (uint32_t flag : {LnkDynFlag::Accessor, LnkDynFlag::ObjectPointer, LnkDynFlag::ObjectItemFlag,
                        LnkDynFlag::Property, LnkDynFlag::NotifyMethods})
    if (int c = OrderFlag(a->flags, b->flags, flag)) return c;
  if (int c = Order(a->flags & 0xC000u, b->flags & 0xC000u)) return c;  // override kind
  if (int c = OrderPtr(a->pDType, b->pDType)) return c;
  if (int c = Order(a->lengthSize != 0, b->lengthSize != 0)) return c;  // array-length link
  if (int c = OrderPtr(a->method, b->method)) return c;
  // Reading the flag from a alone is enough: the NotifyMethods bit was already found equal above,
  // so both entries agree on it.
  const bool notify = (a->flags & LnkDynFlag::NotifyMethods) != 0;
  if (notify) {
    if (int c = OrderNotify(a->notify, b->notify)) return c;
  } else {
    // The selection of plain data (the same bytes hold a setter or a pointer's
    // any-size indices, compared below with the rest of them).
    if (int c = Order(a->select.elementCount, b->select.elementCount)) return c;
    const uint32_t size = kLnkElementSizeMask;
    if (int c = Order(a->select.elementWord & size, b->select.elementWord & size)) return c;
  }
  // Everything else that tells two entries apart.
  if (int c = Order(a->flags, b->flags)) return c;
  if (int c = OrderPtr(a->interfaceType, b->interfaceType)) return c;
  if (!notify) {
    // The any-size bytes are compared raw, and only for entries without notify methods.
    if (int c = std::memcmp(&a->any, &b->any, sizeof(a->any))) return Order(c, 0);
  }
  if (int c = Order(a->lengthDelta, b->lengthDelta)) return c;
  return Order(a->lengthSize, b->lengthSize);
}

// An empty subtree has height 0, so Update gives a leaf height 1.
int32_t Height(const LnkDynSymbolArrayEntry* n) { return n != nullptr ? n->height : 0; }
void Update(LnkDynSymbolArrayEntry* n) {
  const int32_t l = Height(n->link1), r = Height(n->link2);
  n->height = 1 + (l > r ? l : r);
}
// Lifts the left child over n, and n takes that child's right subtree as its new left; n is
// updated before its new parent because the parent's height depends on it.
LnkDynSymbolArrayEntry* RotateRight(LnkDynSymbolArrayEntry* n) {
  LnkDynSymbolArrayEntry* l = n->link1;
  n->link1 = l->link2;
  l->link2 = n;
  Update(n);
  Update(l);
  return l;
}
LnkDynSymbolArrayEntry* RotateLeft(LnkDynSymbolArrayEntry* n) {
  LnkDynSymbolArrayEntry* r = n->link2;
  n->link2 = r->link1;
  r->link1 = n;
  Update(n);
  Update(r);
  return r;
}
// Restores the rule that the two subtree heights differ by at most 1 after one insert or removal
// below n. If the heavy child leans the other way it is rotated first, making a double rotation;
// e.g. a left child of height 2 with only a right grandchild and an empty right side gives diff 2:
// the left child is rotated left, then n right, leaving height 2.
LnkDynSymbolArrayEntry* Balance(LnkDynSymbolArrayEntry* n) {
  Update(n);
  const int32_t diff = Height(n->link1) - Height(n->link2);
  if (diff > 1) {
    if (Height(n->link1->link1) < Height(n->link1->link2)) n->link1 = RotateLeft(n->link1);
    return RotateRight(n);
  }
  if (diff < -1) {
    if (Height(n->link2->link2) < Height(n->link2->link1)) n->link2 = RotateRight(n->link2);
    return RotateLeft(n);
  }
  return n;
}

// Places e in the subtree of n and returns the new subtree root; on an equal chain e stays
// unlinked and *equal names the match, so *equal must start as nullptr.
LnkDynSymbolArrayEntry* Insert(LnkDynSymbolArrayEntry* n, LnkDynSymbolArrayEntry* e, LnkDynSymbolArrayEntry** equal) {
  if (n == nullptr) {
    e->link1 = e->link2 = nullptr;
    e->height = 1;
    return e;
  }
  const int c = LnkCompareDynSymbols(e, n);
  if (c == 0) {
    *equal = n;
    return n;
  }
  if (c < 0) {
    n->link1 = Insert(n->link1, e, equal);
  } else {
    n->link2 = Insert(n->link2, e, equal);
  }
  // With an equal match nothing below changed, so the path back up is not rebalanced.
  return *equal != nullptr ? n : Balance(n);
}

// Detaches the leftmost node into *smallest and returns what remains, rebalanced on the way up.
LnkDynSymbolArrayEntry* RemoveSmallest(LnkDynSymbolArrayEntry* n, LnkDynSymbolArrayEntry** smallest) {
  if (n->link1 == nullptr) {
    *smallest = n;
    return n->link2;
  }
  n->link1 = RemoveSmallest(n->link1, smallest);
  return Balance(n);
}

LnkDynSymbolArrayEntry* Remove(LnkDynSymbolArrayEntry* n, LnkDynSymbolArrayEntry* e, bool* removed) {
  if (n == nullptr) return nullptr;
  // Identity is checked first, so the entry itself is matched without a chain comparison.
  const int c = n == e ? 0 : LnkCompareDynSymbols(e, n);
  if (c < 0) {
    n->link1 = Remove(n->link1, e, removed);
  } else if (c > 0) {
    n->link2 = Remove(n->link2, e, removed);
  } else {
    if (n != e) return n;  // an equal entry that is not this one: e is not in the tree
    *removed = true;
    // With at most one child, that child takes n's place; n is left with no links and height 0.
    if (n->link1 == nullptr || n->link2 == nullptr) {
      LnkDynSymbolArrayEntry* child = n->link1 != nullptr ? n->link1 : n->link2;
      n->link1 = n->link2 = nullptr;
      n->height = 0;
      return child;
    }
    // With two children the in-order successor, the smallest of the right subtree, takes n's place
    // and both its subtrees.
    LnkDynSymbolArrayEntry* next = nullptr;
    LnkDynSymbolArrayEntry* right = RemoveSmallest(n->link2, &next);
    next->link1 = n->link1;
    next->link2 = right;
    n->link1 = n->link2 = nullptr;
    n->height = 0;
    return Balance(next);
  }
  // Only a path where a node was taken out is rebalanced.
  return *removed ? Balance(n) : n;
}
}  // namespace

// Walks both chains level by level and the first level that differs decides the order of the whole
// chains.
int LnkCompareDynSymbols(const LnkDynSymbolArrayEntry* a, const LnkDynSymbolArrayEntry* b) {
  for (; a != nullptr && b != nullptr; a = a->pDeRef, b = b->pDeRef)
    if (int c = OrderLevel(a, b)) return c;
  return Order(a != nullptr, b != nullptr);  // the chain that ends first sorts first
}

// Returns the entry already in the tree with an equal chain, in which case entry is not added, or
// nullptr once entry is linked in.
LnkDynSymbolArrayEntry* LnkDynTreeInsert(void** root, LnkDynSymbolArrayEntry* entry) {
  LnkDynSymbolArrayEntry* equal = nullptr;
  *root = Insert(static_cast<LnkDynSymbolArrayEntry*>(*root), entry, &equal);
  return equal;
}

// Returns false when entry itself is not in the tree, also when a different entry with an equal
// chain is.
bool LnkDynTreeRemove(void** root, LnkDynSymbolArrayEntry* entry) {
  bool removed = false;
  *root = Remove(static_cast<LnkDynSymbolArrayEntry*>(*root), entry, &removed);
  return removed;
}

// The smallest entry, or nullptr for an empty tree.
LnkDynSymbolArrayEntry* LnkDynTreeFirst(void* root) {
  auto* n = static_cast<LnkDynSymbolArrayEntry*>(root);
  while (n != nullptr && n->link1 != nullptr) n = n->link1;
  return n;
}

// Finds the successor by searching from the root, since nodes keep no parent link: the smallest
// node that sorts after entry, or nullptr after the last; entry need not be in the tree. Skipping
// entry itself saves a comparison that would give 0.
LnkDynSymbolArrayEntry* LnkDynTreeNext(void* root, const LnkDynSymbolArrayEntry* entry) {
  LnkDynSymbolArrayEntry* next = nullptr;
  auto* n = static_cast<LnkDynSymbolArrayEntry*>(root);
  while (n != nullptr) {
    if (n != entry && LnkCompareDynSymbols(entry, n) < 0) {
      next = n;
      n = n->link1;
    } else {
      n = n->link2;
    }
  }
  return next;
}
