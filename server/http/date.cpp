/*
 * Formats the current UTC time into a per-thread buffer and rewrites it only when the second
 * differs. The view from http_date() points into that buffer, so a later call on the same thread
 * can change its bytes.
 */
#include "server/http/date.hpp"

#include <cstring>
#include <ctime>

namespace http {

const DateCache& date_now() {
  thread_local DateCache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&now, &tm);
    char* p = cache.text;
    auto two = [&p](int v) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    // Three letters per name: tm_wday 2 copies from offset 6, "Tue".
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
    // 2024 is written as 20, then 24.
    two(year / 100);
    two(year % 100);
    *p++ = ' ';
    two(tm.tm_hour);
    *p++ = ':';
    two(tm.tm_min);
    *p++ = ':';
    two(tm.tm_sec);
    std::memcpy(p, " GMT", 4);
    cache.second = now;
  }
  return cache;
}

std::string_view http_date() {
  const DateCache& d = date_now();
  // The text fills all 29 bytes with no terminator, so the length is explicit.
  return {d.text, sizeof d.text};
}

}  // namespace http
