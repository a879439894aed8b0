// Calendar date and time: fields, tick counts and ISO-like text
// ("YYYY-MM-DDThh:mm:ss[.fraction][Z|+hh[:mm]|-hh[:mm]]").
//
// Time bases:
//  - ticks: 100-ns units since 1601-01-01 00:00 UTC (system time, OPC UA DateTime);
//  - Unix seconds: seconds since 1970-01-01 00:00 UTC;
//  - nanoseconds: nanoseconds since 1970-01-01 00:00 UTC (ParseDateTime and
//    FormatDateTimeFraction share this base, so their results round-trip).
#pragma once
#include <cstddef>
#include <cstdint>

struct MxDateTimeFields {
  uint16_t year;
  uint16_t month;      // 1..12
  uint16_t dayOfWeek;  // 0 Sunday .. 6 Saturday
  uint16_t day;        // 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
};

constexpr int64_t kDtTicksPerSecond = 10000000;
constexpr int64_t kDtTicksPerDay = 864000000000LL;
constexpr int64_t kDtTicks1601To1970 = 116444736000000000LL;
constexpr int64_t kDtTicks1601To2000 = 125911584000000000LL;

bool IsLeapYear(uint32_t year);
uint32_t DaysInMonth(uint32_t year, uint32_t month);

// Negative ticks (before 1601) give false and leave the fields untouched.
bool TicksToDateTime(int64_t ticks, MxDateTimeFields* fields);
// False for fields out of range (year 1601..9999, month, day of that month,
// hour 0..23, minute 0..59, second 0..59, millisecond 0..999); day of week ignored.
bool DateTimeToTicks(const MxDateTimeFields& fields, int64_t* ticks);

// Text -> time. A text that does not hold at least year-month-dayThour:minute, or
// whose fields are out of range, or whose value does not fit, gives 0.
int64_t ParseDateTimeSeconds(const char* text);  // Unix seconds
int64_t ParseDateTime(const char* text);         // nanoseconds since 1970
int64_t ParseDateTimeTicks(const char* text);    // ticks since 1601
// Value of a suffix (fraction and zone offset) at the given units per second.
int64_t ParseFraction(const char* suffix, int64_t scale);
bool IsValidDateTimeText(const char* text);

// Time -> text; false (nothing written) when the buffer is too small or the time
// cannot be shown as a four-digit year from 1601 on.
bool FormatDateTimeSeconds(uint32_t unixSeconds, char* buffer, size_t size);  // size >= 24
bool FormatDateTimeFraction(int64_t nanoseconds, char* buffer, size_t size);  // size >= 32
bool FormatDateTime(uint64_t ticks, char* buffer, size_t size);               // size >= 32
