/*
 * Writes the date's 29 characters left to right through one moving pointer, then records the
 * second they stand for.
 */
#include "server/http/date.hpp"

#include <cstring>
#include <ctime>

namespace http {

void format_date(std::time_t now, DateCache& date) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&now, &tm);
  char* p = date.text;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // Names are three letters each, so weekday 2 starts at offset 6, "Tue".
  std::memcpy(p, kDays + 3 * tm.tm_wday, 3);
  p += 3;
  *p++ = ',';
  *p++ = ' ';
  two(tm.tm_mday);
  *p++ = ' ';
  std::memcpy(p, kMonths + 3 * tm.tm_mon, 3);
  p += 3;
  *p++ = ' ';
  int year = tm.tm_year + 1900;
  // `two` holds only 0 to 99, so 1994 goes out as 19 and 94.
  two(year / 100);
  two(year % 100);
  *p++ = ' ';
  two(tm.tm_hour);
  *p++ = ':';
  two(tm.tm_min);
  *p++ = ':';
  two(tm.tm_sec);
  // Fills bytes 25 to 28, the last of `text`; no terminator follows.
  std::memcpy(p, " GMT", 4);
  date.second = now;
}

}  // namespace http
