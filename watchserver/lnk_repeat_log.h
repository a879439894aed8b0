// Lines of failures that repeat, keyed by what they name: a line is its format text
// (its kind) and the text that fills the format's '%s' (a path, a type name; empty for
// a format without one). The first failure of each distinct line goes out at once;
// the same line again within a minute is only counted, and its next line after the
// minute carries the count. A line whose minute is over gives up its place: with
// nothing counted at once, with a count once that count is reported (TakeExpired), so
// that a line that stops failing still reports its repeats and its place serves
// other lines. When the table is full, a failure of a line not in the table is counted
// for its kind, and at most once a minute per kind a line of that kind goes out that
// says how many such failures it did not name.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "module/base/mx_spin_lock.h"

class CLnkRepeatLog {
 public:
  // Minute in the 100-ns ticks of the server's clock.
  static constexpr int64_t kInterval = 60LL * 10000000LL;
  static constexpr uint32_t kLines = 64;
  static constexpr uint32_t kKinds = 48;
  // Longest text kept for the report of a line's count (longer ones are cut there).
  static constexpr size_t kTextMax = 500;

  CLnkRepeatLog() = default;
  ~CLnkRepeatLog();
  CLnkRepeatLog(const CLnkRepeatLog&) = delete;
  CLnkRepeatLog& operator=(const CLnkRepeatLog&) = delete;

  struct Verdict {
    bool write;         // the line goes out now
    uint32_t repeats;   // failures of this line left out since its last line
    // Failures of lines the full table did not name since the kind's last line that
    // said so (sent with a first line of the kind).
    uint32_t unnamed;
  };
  // What to do with a failure of `kind` that names `text` (`length` bytes) at `now`.
  // Kinds past their table always go out.
  Verdict Admit(const char* kind, const char* text, size_t length, int64_t now);

  // A line counted since its last report whose minute is over at `now`, other than
  // the line of (`kind`, `text`) (none when `kind` is null): its kind, text
  // (NUL-terminated, room kTextMax + 1) and count; its place is free again. Or, for a
  // kind other than `kind` whose minute is over, the failures the full table did not
  // name (`unnamed`; the text is the first of those paths). False when there is none.
  struct Expired {
    const char* kind;
    char text[kTextMax + 1];
    uint32_t repeats;
    bool unnamed;
  };
  bool TakeExpired(int64_t now, const char* kind, const char* text, size_t length, Expired* out);
  // When the log goes away: every line counted since its last report, whatever its
  // minute (as TakeExpired); then Reset forgets every line and kind.
  bool TakeCounted(Expired* out) { return TakeExpired(INT64_MAX, nullptr, nullptr, 0, out); }
  void Reset();
  // Whether TakeExpired may find a line at `now` (a cheap look without the lock), and
  // whether any line has a count waiting at all.
  bool ReportDue(int64_t now) const { return now >= m_due.load(std::memory_order_relaxed); }
  bool Counting() const { return m_due.load(std::memory_order_relaxed) != INT64_MAX; }

 private:
  struct Line {
    const char* kind;  // null: free
    uint64_t hash;
    uint32_t length;
    uint32_t repeats;
    int64_t logged;
    char* text;  // own copy of the text (null when empty)
  };
  struct Kind {
    const char* kind;
    uint32_t unnamed;
    bool lined;  // a line for unnamed failures went out at `logged`
    int64_t logged;
    char* text;  // the first path counted in `unnamed` (own copy, null when none)
  };
  static bool Recent(int64_t logged, int64_t now) {
    return now >= logged && uint64_t(now) - uint64_t(logged) < uint64_t(kInterval);
  }
  static bool SameKind(const char* a, const char* b);
  static void Clear(Line* line);
  static char* CopyText(const char* text, size_t length);
  static void TakeText(char** text, char out[kTextMax + 1]);
  Kind* FindKind(const char* kind, bool add);
  // Failures of the kind that the full table did not name, once the kind's minute is
  // over (they then go with the next line of the kind); 0 otherwise.
  uint32_t TakeUnnamed(const char* kind, int64_t now);
  Verdict Unnamed(const char* kind, const char* text, size_t length, int64_t now);
  // The earliest moment a counted line's minute is over (INT64_MAX: none counted).
  void UpdateDue();

  Line m_lines[kLines] = {};
  Kind m_kinds[kKinds] = {};
  uint32_t m_nKinds = 0;
  std::atomic<int64_t> m_due{INT64_MAX};
  CMxSpinLock m_lock;
};
