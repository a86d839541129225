/*
 * Converts between the fixed 20-character UTC form and seconds since 1970. Parsing checks the
 * shape first, then the digits, then the ranges, and only then does the calendar arithmetic;
 * formatting clamps its input and runs the same arithmetic backwards. Both count years from March
 * 1, which puts the leap day at the end of a year.
 */
#include "runner/updates/feed_time.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 9999-12-31T23:59:59Z.
constexpr int64_t kLastTime = 253402300799;

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t DaysInMonth(int64_t year, int64_t month) {
  constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // January and February count as the last months of the year before. For 1970-01-01 this gives
  // year 1969, era 4, year_of_era 369 and day_of_year 306, so 584388 + 135080 - 719468 = 0.
  year -= month <= 2;
  const int64_t era = year / 400;
  const int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April (m
  // = 1), 306 for January (m = 10).
  const int64_t day_of_year =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The digits at text[at, at + count), which must all be digits.
std::optional<int64_t> Digits(std::string_view text, size_t at, size_t count) {
  int64_t value = 0;
  // Does no bounds check: the caller must have made sure that the text reaches at + count.
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Appends `value` (0 or more) as exactly `count` digits, zeros first.
void AppendDigits(std::string* text, int64_t value, size_t count) {
  std::string digits(count, '0');
  // Digits beyond `count` would be dropped from the front; the clamp in FormatFeedTime keeps the
  // year to four.
  for (size_t i = count; i > 0 && value > 0; --i, value /= 10) {
    digits[i - 1] = static_cast<char>('0' + value % 10);
  }
  *text += digits;
}

}  // namespace

std::optional<int64_t> ParseFeedTime(std::string_view text) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SS Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  const std::optional<int64_t> year = Digits(text, 0, 4);
  const std::optional<int64_t> month = Digits(text, 5, 2);
  const std::optional<int64_t> day = Digits(text, 8, 2);
  const std::optional<int64_t> hour = Digits(text, 11, 2);
  const std::optional<int64_t> minute = Digits(text, 14, 2);
  const std::optional<int64_t> second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::nullopt;
  }
  // The order matters: the month's range is tested before DaysInMonth uses it as an index. A leap
  // second, written :60, is refused.
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 ||
      *day > DaysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 +
         *minute * 60 + *second;
}

std::string FormatFeedTime(int64_t seconds) {
  // Clamped so that the divisions below see no negative number and the text keeps its 20
  // characters.
  if (seconds < 0) seconds = 0;
  if (seconds > kLastTime) seconds = kLastTime;
  const int64_t days = seconds / kSecondsPerDay;
  const int64_t of_day = seconds % kSecondsPerDay;
  // The inverse of DaysFromCivil.
  const int64_t shifted = days + 719468;
  const int64_t era = shifted / 146097;
  const int64_t day_of_era = shifted - era * 146097;
  // The corrections take out leap days before dividing by 365. Day 1460 is the leap day that ends
  // year 3: (1460 - 1) / 365 = 3, where a plain division would give 4.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 +
                               day_of_era / 36524 - day_of_era / 146096) /
                              365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Undoes the month formula: day 306 gives 1532 / 153 = 10, which is January, and the day comes
  // out as 306 - 306 + 1 = 1.
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February go back to the calendar year they were moved out of.
  const int64_t year = year_of_era + era * 400 + (month <= 2);
  std::string text;
  AppendDigits(&text, year, 4);
  text += '-';
  AppendDigits(&text, month, 2);
  text += '-';
  AppendDigits(&text, day, 2);
  text += 'T';
  AppendDigits(&text, of_day / 3600, 2);
  text += ':';
  AppendDigits(&text, of_day / 60 % 60, 2);
  text += ':';
  AppendDigits(&text, of_day % 60, 2);
  text += 'Z';
  return text;
}
