// Lines of failures that repeat, keyed by what they name: a line is its format text
// (its kind) and the text that fills the format's '%s' (a path, a type name; empty for
// a format without one). The first failure of each distinct line goes out at once;
// the same line again within a minute is only counted, and its next line after the
// minute carries the count. The table of lines is bounded: lines whose minute is over
// and that have nothing counted make room; when it is full, a failure of a line not
// in the table is counted for its kind, and at most once a minute per kind a line of
// that kind goes out that says how many such failures it did not name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "module/base/mx_spin_lock.h"

class CLnkRepeatLog {
 public:
  // Minute in the 100-ns ticks of the server's clock.
  static constexpr int64_t kInterval = 60LL * 10000000LL;
  static constexpr uint32_t kLines = 64;
  static constexpr uint32_t kKinds = 48;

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

 private:
  struct Line {
    const char* kind;  // null: free
    uint64_t hash;
    uint32_t length;
    uint32_t repeats;
    int64_t logged;
  };
  struct Kind {
    const char* kind;
    uint32_t unnamed;
    bool lined;  // a line for unnamed failures went out at `logged`
    int64_t logged;
  };
  static bool Recent(int64_t logged, int64_t now) { return now >= logged && now - logged < kInterval; }
  static bool SameKind(const char* a, const char* b);
  Kind* FindKind(const char* kind, bool add);
  // Failures of the kind that the full table did not name, once the kind's minute is
  // over (they then go with the next line of the kind); 0 otherwise.
  uint32_t TakeUnnamed(const char* kind, int64_t now);
  Verdict Unnamed(const char* kind, int64_t now);

  Line m_lines[kLines] = {};
  Kind m_kinds[kKinds] = {};
  uint32_t m_nKinds = 0;
  CMxSpinLock m_lock;
};
