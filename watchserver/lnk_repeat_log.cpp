#include "watchserver/lnk_repeat_log.h"

#include <cstring>

namespace {
// FNV-1a over the text; with its length it tells distinct lines apart.
uint64_t HashText(const char* text, size_t length) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<uint8_t>(text[i]);
    h *= 1099511628211ull;
  }
  return h;
}
}  // namespace

// The same text may stand at more than one address.
bool CLnkRepeatLog::SameKind(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

CLnkRepeatLog::Verdict CLnkRepeatLog::Admit(const char* kind, const char* text, size_t length, int64_t now) {
  const uint64_t hash = HashText(text, length);
  CMxSpinLockGuard guard(m_lock);
  Line* free = nullptr;
  for (Line& l : m_lines) {
    if (l.kind == nullptr || (l.repeats == 0 && !Recent(l.logged, now))) {
      // Free, or done with: a line that comes again goes out as a first line anyway.
      if (free == nullptr) free = &l;
      if (l.kind == nullptr) continue;
    }
    if (l.hash != hash || l.length != length || !SameKind(l.kind, kind)) continue;
    if (Recent(l.logged, now)) {
      if (l.repeats != UINT32_MAX) ++l.repeats;
      return Verdict{false, 0, 0};
    }
    const Verdict v{true, l.repeats, l.repeats == 0 ? TakeUnnamed(kind, now) : 0};
    l.repeats = 0;
    l.logged = now;
    return v;
  }
  if (free == nullptr) return Unnamed(kind, now);
  *free = Line{kind, hash, static_cast<uint32_t>(length), 0, now};
  return Verdict{true, 0, TakeUnnamed(kind, now)};
}

CLnkRepeatLog::Kind* CLnkRepeatLog::FindKind(const char* kind, bool add) {
  for (uint32_t i = 0; i < m_nKinds; ++i)
    if (SameKind(m_kinds[i].kind, kind)) return &m_kinds[i];
  if (!add || m_nKinds == kKinds) return nullptr;
  Kind* k = &m_kinds[m_nKinds++];
  *k = Kind{kind, 0, false, 0};
  return k;
}

uint32_t CLnkRepeatLog::TakeUnnamed(const char* kind, int64_t now) {
  Kind* k = FindKind(kind, false);
  if (k == nullptr || k->unnamed == 0 || (k->lined && Recent(k->logged, now))) return 0;
  const uint32_t n = k->unnamed;
  k->unnamed = 0;
  k->lined = true;
  k->logged = now;
  return n;
}

CLnkRepeatLog::Verdict CLnkRepeatLog::Unnamed(const char* kind, int64_t now) {
  Kind* k = FindKind(kind, true);
  if (k == nullptr) return Verdict{true, 0, 0};
  if (k->lined && Recent(k->logged, now)) {
    if (k->unnamed != UINT32_MAX) ++k->unnamed;
    return Verdict{false, 0, 0};
  }
  const Verdict v{true, 0, k->unnamed};
  k->unnamed = 0;
  k->lined = true;
  k->logged = now;
  return v;
}
