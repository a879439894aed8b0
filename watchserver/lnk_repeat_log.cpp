#include "watchserver/lnk_repeat_log.h"

#include <cstring>

#include "module/base/mx_alloc.h"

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

CLnkRepeatLog::~CLnkRepeatLog() { Reset(); }

// The same text may stand at more than one address.
bool CLnkRepeatLog::SameKind(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

void CLnkRepeatLog::Clear(Line* line) {
  ModuleMemFree(line->text);
  *line = Line{};
}

// The text kept for the report of a count (cut at kTextMax); null when empty or when
// memory runs out.
char* CLnkRepeatLog::CopyText(const char* text, size_t length) {
  const size_t kept = length < kTextMax ? length : kTextMax;
  if (kept == 0) return nullptr;
  auto* copy = static_cast<char*>(ModuleMemAlloc(kept + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, kept);
  copy[kept] = 0;
  return copy;
}

void CLnkRepeatLog::TakeText(char** text, char out[kTextMax + 1]) {
  const size_t n = *text != nullptr ? std::strlen(*text) : 0;
  if (n != 0) std::memcpy(out, *text, n);
  out[n] = 0;
  ModuleMemFree(*text);
  *text = nullptr;
}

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
      if (l.repeats == 0) {
        // Its count is reported once its minute is over, whether it fails again or not.
        const int64_t due = l.logged + kInterval;
        if (due < m_due.load(std::memory_order_relaxed)) m_due.store(due, std::memory_order_relaxed);
      }
      if (l.repeats != UINT32_MAX) ++l.repeats;
      return Verdict{false, 0, 0};
    }
    const Verdict v{true, l.repeats, l.repeats == 0 ? TakeUnnamed(kind, now) : 0};
    l.repeats = 0;
    l.logged = now;
    UpdateDue();
    return v;
  }
  if (free == nullptr) return Unnamed(kind, text, length, now);
  // The text is kept for the report of the line's count.
  char* copy = CopyText(text, length);
  if (copy == nullptr && length != 0) return Unnamed(kind, text, length, now);
  Clear(free);
  *free = Line{kind, hash, static_cast<uint32_t>(length), 0, now, copy};
  return Verdict{true, 0, TakeUnnamed(kind, now)};
}

bool CLnkRepeatLog::TakeExpired(int64_t now, const char* kind, const char* text, size_t length, Expired* out) {
  if (!ReportDue(now)) return false;
  const uint64_t hash = kind != nullptr ? HashText(text, length) : 0;
  CMxSpinLockGuard guard(m_lock);
  for (Line& l : m_lines) {
    if (l.kind == nullptr || l.repeats == 0 || Recent(l.logged, now)) continue;
    // The line of the failure being admitted carries its own count.
    if (kind != nullptr && l.hash == hash && l.length == length && SameKind(l.kind, kind)) continue;
    *out = Expired{l.kind, {}, l.repeats, false};
    TakeText(&l.text, out->text);
    Clear(&l);
    UpdateDue();
    return true;
  }
  for (uint32_t i = 0; i < m_nKinds; ++i) {
    Kind& k = m_kinds[i];
    // The failure being admitted takes its kind's count itself.
    if (k.unnamed == 0 || Recent(k.logged, now) || (kind != nullptr && SameKind(k.kind, kind))) continue;
    *out = Expired{k.kind, {}, k.unnamed, true};
    TakeText(&k.text, out->text);
    k.unnamed = 0;
    k.logged = now;
    UpdateDue();
    return true;
  }
  UpdateDue();
  return false;
}

void CLnkRepeatLog::Reset() {
  CMxSpinLockGuard guard(m_lock);
  for (Line& l : m_lines) Clear(&l);
  for (Kind& k : m_kinds) {
    ModuleMemFree(k.text);
    k = Kind{};
  }
  m_nKinds = 0;
  m_due.store(INT64_MAX, std::memory_order_relaxed);
}

void CLnkRepeatLog::UpdateDue() {
  int64_t due = INT64_MAX;
  for (const Line& l : m_lines)
    if (l.kind != nullptr && l.repeats != 0 && l.logged + kInterval < due) due = l.logged + kInterval;
  for (uint32_t i = 0; i < m_nKinds; ++i)
    if (m_kinds[i].unnamed != 0 && m_kinds[i].logged + kInterval < due) due = m_kinds[i].logged + kInterval;
  m_due.store(due, std::memory_order_relaxed);
}

CLnkRepeatLog::Kind* CLnkRepeatLog::FindKind(const char* kind, bool add) {
  for (uint32_t i = 0; i < m_nKinds; ++i)
    if (SameKind(m_kinds[i].kind, kind)) return &m_kinds[i];
  if (!add || m_nKinds == kKinds) return nullptr;
  Kind* k = &m_kinds[m_nKinds++];
  *k = Kind{kind, 0, false, 0, nullptr};
  return k;
}

uint32_t CLnkRepeatLog::TakeUnnamed(const char* kind, int64_t now) {
  Kind* k = FindKind(kind, false);
  if (k == nullptr || k->unnamed == 0 || (k->lined && Recent(k->logged, now))) return 0;
  const uint32_t n = k->unnamed;
  k->unnamed = 0;
  ModuleMemFree(k->text);
  k->text = nullptr;
  k->lined = true;
  k->logged = now;
  UpdateDue();
  return n;
}

CLnkRepeatLog::Verdict CLnkRepeatLog::Unnamed(const char* kind, const char* text, size_t length, int64_t now) {
  Kind* k = FindKind(kind, true);
  if (k == nullptr) return Verdict{true, 0, 0};
  if (k->lined && Recent(k->logged, now)) {
    if (k->unnamed == 0) {
      // Reported once the kind's minute is over, whether the kind fails again or not.
      k->text = CopyText(text, length);
      const int64_t due = k->logged + kInterval;
      if (due < m_due.load(std::memory_order_relaxed)) m_due.store(due, std::memory_order_relaxed);
    }
    if (k->unnamed != UINT32_MAX) ++k->unnamed;
    return Verdict{false, 0, 0};
  }
  const Verdict v{true, 0, k->unnamed};
  k->unnamed = 0;
  ModuleMemFree(k->text);
  k->text = nullptr;
  k->lined = true;
  k->logged = now;
  UpdateDue();
  return v;
}
