/*
 * Converts between 100-ns tick counts since 1601, calendar fields, Unix seconds, nanoseconds since
 * 1970 and ISO-like text. Parsing runs Scan, which reads six numbers and an optional suffix the
 * way a C scanner would. FieldsOf then checks the ranges, DateTimeToTicks gives the base count,
 * and ParseFraction adds the fraction and the zone offset. Formatting first shifts every input
 * base into ticks, then goes through TicksToDateTime and WriteText. Day counts come from
 * closed-form era arithmetic anchored at 1970-01-01 and are moved to 1601 with kDays1601To1970.
 */
#include "module/base/date_time.h"

#include "module/base/mx_format.h"

namespace {

// Whole days from 1601-01-01 to 1970-01-01; adding it turns a 1970-based day count into a
// 1601-based one.
constexpr int64_t kDays1601To1970 = 134774;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr uint32_t kMinYear = 1601;
constexpr uint32_t kMaxYear = 9999;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (era arithmetic,
// exact for every day in range without looping over years).
int64_t DaysFromCivil(int64_t y, uint32_t m, uint32_t d) {
  // Counting the year from March puts the leap day at the end of the year. Example 1970-01-01: y
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Floor division, so that negative years fall into the era before; 146097 is the number of days
  // in a 400-year Gregorian cycle.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const uint32_t yoe = static_cast<uint32_t>(y - era * 400);
  const uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil for z days since 1970-01-01. yoe is the year within the era and doy the
// day counted from March 1. The month is then shifted back, and January and February are moved
// into the following calendar year.
void CivilFromDays(int64_t z, int64_t* y, uint32_t* m, uint32_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint32_t doe = static_cast<uint32_t>(z - era * 146097);
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint32_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The fields of "%d-%d-%dT%d:%d:%d%23s", scanned the way the C scanner reads them:
// numbers skip leading white space and take a sign; literals must match exactly.
struct ScannedText {
  int count = 0;  // items read
  bool overflow = false;
  int64_t number[6] = {0, 0, 0, 0, 0, 0};
  char suffix[24] = {0};
};

// Skips white space, then reads an optional sign and at least one digit. On failure p stays where
// it was, so the caller sees the unmatched character. Digits after the value passes 100000000 are
// consumed but only set overflow, which keeps v below 1000000010.
bool ScanNumber(const char*& p, int64_t* value, bool* overflow) {
  const char* s = p;
  while (IsSpace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  if (!IsDigit(*s)) return false;
  int64_t v = 0;
  for (; IsDigit(*s); ++s) {
    if (v > 100000000) *overflow = true;  // any such value is out of range anyway
    else v = v * 10 + (*s - '0');
  }
  *value = negative ? -v : v;
  p = s;
  return true;
}

// count shows how far the text matched. 5 means year through minute, when the character after the
// minute is not ':'. 6 adds seconds, and 7 adds a non-empty suffix. The suffix is read only after
// all six numbers; it ends at 23 characters or at the first white space, and anything after it is
// ignored.
ScannedText Scan(const char* text, bool withSuffix) {
  ScannedText out;
  if (text == nullptr) return out;
  static const char kSeparators[6] = {'-', '-', 'T', ':', ':', 0};
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    if (!ScanNumber(p, &out.number[i], &out.overflow)) return out;
    ++out.count;
    if (i == 5) break;
    if (*p != kSeparators[i]) return out;
    ++p;
  }
  if (!withSuffix) return out;
  while (IsSpace(*p)) ++p;
  size_t n = 0;
  while (n < 23 && p[n] != 0 && !IsSpace(p[n])) {
    out.suffix[n] = p[n];
    ++n;
  }
  if (n > 0) ++out.count;
  return out;
}

// Fields of a scanned text checked for range; false when it is not a date-time.
bool FieldsOf(const ScannedText& s, MxDateTimeFields* f) {
  // Fewer than five numbers, or any number that set overflow, is rejected; a missing second counts
  // as 0.
  if (s.count < 5 || s.overflow) return false;
  const int64_t second = s.count >= 6 ? s.number[5] : 0;
  if (s.number[0] < kMinYear || s.number[0] > kMaxYear) return false;
  if (s.number[1] < 1 || s.number[1] > 12) return false;
  const uint32_t year = static_cast<uint32_t>(s.number[0]);
  const uint32_t month = static_cast<uint32_t>(s.number[1]);
  // The day bound follows month and leap year, e.g. 2023-02-29 fails because DaysInMonth gives 28.
  if (s.number[2] < 1 || s.number[2] > DaysInMonth(year, month)) return false;
  if (s.number[3] < 0 || s.number[3] > 23 || s.number[4] < 0 || s.number[4] > 59) return false;
  if (second < 0 || second > 59) return false;
  *f = MxDateTimeFields{static_cast<uint16_t>(year), static_cast<uint16_t>(month), 0,
                        static_cast<uint16_t>(s.number[2]), static_cast<uint16_t>(s.number[3]),
                        static_cast<uint16_t>(s.number[4]), static_cast<uint16_t>(second), 0};
  return true;
}

// Writes the date-time and, when n (nanoseconds, 0..999999999) is not 0, the
// fraction without trailing zeros.
bool WriteText(int64_t ticks, uint32_t n, char* buffer, size_t size) {
  MxDateTimeFields f;
  if (!TicksToDateTime(ticks, &f)) return false;
  char text[48];
  int len = FormatString(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(f.year),
                         static_cast<int>(f.month), static_cast<int>(f.day), static_cast<int>(f.hour),
                         static_cast<int>(f.minute), static_cast<int>(f.second));
  if (len < 0) return false;
  if (n != 0) {
    // Adding 1000000000 always yields ten digits with the leading zeros of n kept. The leading '1'
    // is then replaced by '.', and the trailing zeros are cut. Example n = 500000000: "1500000000"
    // becomes ".500000000", then ".5". Because n is not 0, the stripping stops before the point.
    int fl = FormatString(text + len, sizeof text - static_cast<size_t>(len), "%llu",
                          static_cast<unsigned long long>(n) + 1000000000ULL);
    if (fl != 10) return false;
    text[len] = '.';
    len += fl;
    while (text[len - 1] == '0') text[--len] = 0;
  }
  // The whole text plus its terminator must fit before anything is copied, so a short buffer is
  // left untouched.
  if (static_cast<size_t>(len) >= size) return false;
  for (int i = 0; i <= len; ++i) buffer[i] = text[i];
  return true;
}

}  // namespace

bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TicksToDateTime(int64_t ticks, MxDateTimeFields* fields) {
  if (ticks < 0 || fields == nullptr) return false;
  // ticks is non-negative here, so plain division and remainder give the day and the second within
  // it.
  const int64_t days = ticks / kDtTicksPerDay;
  const int64_t secondOfDay = (ticks / kDtTicksPerSecond) % 86400;
  int64_t y;
  uint32_t m, d;
  CivilFromDays(days - kDays1601To1970, &y, &m, &d);
  fields->year = static_cast<uint16_t>(y);
  fields->month = static_cast<uint16_t>(m);
  fields->day = static_cast<uint16_t>(d);
  fields->dayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  fields->hour = static_cast<uint16_t>(secondOfDay / 3600);
  fields->minute = static_cast<uint16_t>(secondOfDay / 60 % 60);
  fields->second = static_cast<uint16_t>(secondOfDay % 60);
  // The sub-second part is kept in milliseconds; the last four tick digits are dropped.
  fields->millisecond = static_cast<uint16_t>(ticks % kDtTicksPerSecond / 10000);
  return true;
}

bool DateTimeToTicks(const MxDateTimeFields& f, int64_t* ticks) {
  // A month outside 1..12 is rejected through DaysInMonth, which returns 0 for it, so no day
  // passes.
  if (ticks == nullptr || f.year < kMinYear || f.year > kMaxYear || f.day < 1 || f.day > DaysInMonth(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || f.second > 59 || f.millisecond > 999)
    return false;
  const int64_t days = DaysFromCivil(f.year, f.month, f.day) + kDays1601To1970;
  const int64_t ms = ((static_cast<int64_t>(f.hour) * 60 + f.minute) * 60 + f.second) * 1000 + f.millisecond;
  *ticks = days * kDtTicksPerDay + ms * 10000;
  return true;
}

// Returns the fraction in scale units, with a zone offset subtracted for '+' and added for '-',
// moving local time to UTC. Example: scale 10000000 and ".25+01:30" give 2000000 + 500000 =
// 2500000 from the digits, minus 5400 s * 10000000 = 54000000000 for the offset.
int64_t ParseFraction(const char* suffix, int64_t scale) {
  if (suffix == nullptr) return 0;
  const char* p = suffix;
  int64_t value = 0;
  if (*p == '.') {
    ++p;
    int64_t divisor = 1;
    for (; IsDigit(*p); ++p) {
      // Digits below the scale's resolution add nothing; stop growing the divisor
      // before it could wrap.
      if (divisor <= scale) divisor *= 10;
      value += (*p - '0') * scale / divisor;
    }
  }
  if (*p == 0 || *p == 'Z') return value;
  // After the fraction, any character other than 'Z', '+' or '-' ends parsing, and the fraction
  // alone is returned.
  if (*p != '+' && *p != '-') return value;
  const bool plus = *p++ == '+';
  // Seconds per digit of hhmm: tens and units of hours, then tens and units of minutes. A colon is
  // skipped only before the minutes, and a missing digit just ends the offset.
  static const int64_t kWeights[4] = {36000, 3600, 600, 60};
  int64_t offset = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == 2 && *p == ':') ++p;
    if (!IsDigit(*p)) break;
    offset += (*p++ - '0') * kWeights[i];
  }
  return plus ? value - offset * scale : value + offset * scale;
}

// Stricter than ParseFraction: a point needs a digit after it, 'Z' must end the text, and an
// offset must be exactly hh, hhmm or hh:mm.
bool IsValidDateTimeText(const char* text) {
  const ScannedText s = Scan(text, true);
  MxDateTimeFields f;
  if (!FieldsOf(s, &f)) return false;
  if (s.count < 7) return true;
  const char* p = s.suffix;
  if (*p == '.') {
    ++p;
    if (!IsDigit(*p)) return false;
    while (IsDigit(*p)) ++p;
  }
  if (*p == 0) return true;
  if (*p == 'Z') return p[1] == 0;
  if (*p != '+' && *p != '-') return false;
  ++p;
  if (!IsDigit(p[0]) || !IsDigit(p[1])) return false;
  p += 2;
  if (*p == 0) return true;
  if (*p == ':') ++p;
  return IsDigit(p[0]) && IsDigit(p[1]) && p[2] == 0;
}

int64_t ParseDateTimeSeconds(const char* text) {
  MxDateTimeFields f;
  int64_t ticks;
  // Scans without the suffix, so the fraction and the zone offset are ignored; dates before 1970
  // give negative seconds.
  if (!FieldsOf(Scan(text, false), &f) || !DateTimeToTicks(f, &ticks)) return 0;
  return (ticks - kDtTicks1601To1970) / kDtTicksPerSecond;
}

int64_t ParseDateTime(const char* text) {
  const ScannedText s = Scan(text, true);
  MxDateTimeFields f;
  int64_t ticks, ns, result;
  if (!FieldsOf(s, &f) || !DateTimeToTicks(f, &ticks)) return 0;
  // Nanoseconds since 1970 overflow int64 after about the year 2262; such dates give 0 instead of
  // a wrapped value.
  if (__builtin_mul_overflow(ticks - kDtTicks1601To1970, int64_t{100}, &ns)) return 0;
  if (s.count < 7) return ns;
  if (__builtin_add_overflow(ns, ParseFraction(s.suffix, kNsPerSecond), &result)) return 0;
  return result;
}

int64_t ParseDateTimeTicks(const char* text) {
  const ScannedText s = Scan(text, true);
  MxDateTimeFields f;
  int64_t ticks;
  if (!FieldsOf(s, &f) || !DateTimeToTicks(f, &ticks)) return 0;
  return s.count < 7 ? ticks : ticks + ParseFraction(s.suffix, kDtTicksPerSecond);
}

bool FormatDateTimeSeconds(uint32_t unixSeconds, char* buffer, size_t size) {
  if (buffer == nullptr || size < 24) return false;
  // uint32 seconds limit the range to 1970 through 2106, and no fraction is written.
  return WriteText(kDtTicks1601To1970 + static_cast<int64_t>(unixSeconds) * kDtTicksPerSecond, 0, buffer, size);
}

bool FormatDateTimeFraction(int64_t nanoseconds, char* buffer, size_t size) {
  if (buffer == nullptr || size < 32) return false;
  int64_t seconds = nanoseconds / kNsPerSecond;
  int64_t n = nanoseconds % kNsPerSecond;
  if (n < 0) {  // floor, so that times before 1970 keep a positive fraction
    n += kNsPerSecond;
    --seconds;
  }
  // Example: -1 gives seconds -1 and n 999999999, written as 1969-12-31T23:59:59.999999999.
  return WriteText(kDtTicks1601To1970 + seconds * kDtTicksPerSecond, static_cast<uint32_t>(n), buffer, size);
}

bool FormatDateTime(uint64_t ticks, char* buffer, size_t size) {
  if (buffer == nullptr || size < 32 || ticks > static_cast<uint64_t>(INT64_MAX)) return false;
  const int64_t t = static_cast<int64_t>(ticks);
  // A tick is 100 ns, so the remainder times 100 is nanoseconds, and the fraction shows at most
  // seven significant digits.
  return WriteText(t, static_cast<uint32_t>(t % kDtTicksPerSecond) * 100, buffer, size);
}
