// Content-type detection: every signature from real file headers, the rules
// around them (leading whitespace, case, the byte after an HTML tag, masks,
// the 512-byte window) and the text test.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/http/sniff.hpp"

namespace tests {
namespace {

using namespace std::string_literals;

// `data` owns its bytes and may contain NULs, provided the literal carries the `s` suffix; a plain
// literal would be cut at the first one. `type` is only a view, so it must refer to a literal or
// to one of the constants below.
struct Case {
  std::string name;
  std::string data;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

void check(const std::vector<Case>& cases) {
  // The cases run strictly in the order given, which the last test in this file relies on. A
  // mismatch is reported with its name and the loop goes on.
  for (const Case& c : cases) EXPECT_EQ(http::detect_content_type(c.data), c.type) << c.name;
}

TEST(Sniff, HtmlAndXml) {
  std::vector<Case> cases;
  // Each of the 17 openings yields six cases. A tag counts only when ">" or a space follows it, so
  // "<Bx>" and a bare "<B" are both plain text. The "x" is chosen so that it does not turn one tag
  // of the list into another, as an "r" after "<b" would.
  for (std::string tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    cases.push_back({tag + ">", tag + ">x", kHtml});
    cases.push_back({tag + " then a space", tag + " x", kHtml});
    std::string lower = tag;
    // `std::tolower` is defined only for values of unsigned char and EOF, hence the cast before
    // the call.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    cases.push_back({lower + " in lower case", lower + ">", kHtml});
    // These are the five bytes skipped in front of a tag: tab, line feed, form feed, carriage
    // return and space.
    cases.push_back({tag + " after whitespace", "\t\n\x0c\r " + tag + ">", kHtml});
    cases.push_back({tag + " followed by a letter", tag + "x>", kText});
    cases.push_back({tag + " alone", tag, kText});
  }
  cases.push_back({"xml declaration", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"});
  // Unlike the tags, the declaration needs no byte after it: "<?xml" at the very end of the data
  // is enough.
  cases.push_back({"xml after whitespace", "  <?xml", "text/xml; charset=utf-8"});
  cases.push_back({"xml is case-sensitive", "<?XML", kText});
  cases.push_back({"some other tag", "<svg>", kText});
  check(cases);
}

// Some literals are split or spell a letter as an escape because a hex escape swallows each hex
// digit that follows: "\x18ftyp" would take in the "f", and "\x00AIFF" the "A", which is therefore
// written as "\x41".
TEST(Sniff, Signatures) {
  // In the RIFF and FORM rows bytes 4 to 7 hold a size that differs from row to row and must not
  // affect the match. For mp4 the first four bytes are the box length: 0x18 is 24, exactly the
  // data given, while 0x40 asks for 64 bytes where only 16 exist, so there is no match. The brand
  // may stand at byte 8 or among the compatible ones from byte 16, but bytes 12 to 15 are the
  // minor version and are skipped.
  check({
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", kText},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x0c\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"webp needs VP", "RIFF\x24\x00\x00\x00WEBPXX"s, kBinary},
      {"mp3 with id3", "ID3\x03\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"aiff", "FORM\x00\x00\x10\x00\x41IFFCOMM"s, "audio/aiff"},
      {"avi", "RIFF\x00\x10\x00\x00\x41VI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"riff of another kind", "RIFF\x24\x08\x00\x00XXXX"s, kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 brand among the compatible ones",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00iso2mp41"s,
       "video/mp4"},
      {"mp4 box longer than the data",
       "\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00"s,
       kBinary},
      {"ftyp without an mp4 brand",
       "\x00\x00\x00\x10"
       "ftypqt  \x00\x00\x00\x00"s,
       kBinary},
      {"mp4 in the minor version only",
       "\x00\x00\x00\x10"
       "ftypqt  mp4 "s,
       kBinary},
      {"ttf", "\x00\x01\x00\x00\x00\x0c"s, "font/ttf"},
      {"otf", "OTTO\x00\x0c"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
  });
}

TEST(Sniff, WhereSignaturesAreLookedFor) {
  // Leading whitespace is skipped for tags and XML only, so " %PDF" is text. A signature cut short
  // falls through to the text test, where its bytes decide: "PK" with 0x03 is binary, "GIF89" is
  // text. Empty data has no binary byte and so is text.
  check({
      {"binary signatures start at the first byte", " %PDF-1.7", kText},
      {"a truncated signature is no match", "GIF89", kText},
      {"a truncated PNG signature is text: 0x89 is no control byte", "\x89PNG"s, kText},
      {"a truncated zip signature is binary by its control byte", "PK\x03"s, kBinary},
      {"empty", "", kText},
      {"whitespace only", " \t\r\n", kText},
  });
}

TEST(Sniff, TheTextTest) {
  std::vector<Case> cases = {
      {"the greeting", "hello from GO!!!\n", kText},
      {"utf-8 letters", "h\xc3\xa9llo", kText},
      {"escape is allowed", "a\x1b[0m", kText},
      {"DEL is allowed", "a\x7f", kText},
  };
  // These values include both ends of each binary range: 0x00 to 0x08, 0x0B, 0x0E to 0x1A and 0x1C
  // to 0x1F.
  for (int byte : {0x00, 0x01, 0x08, 0x0B, 0x0E, 0x1A, 0x1C, 0x1F})
    cases.push_back(
        {"binary byte " + std::to_string(byte), "ab"s + static_cast<char>(byte), kBinary});
  for (int byte : {0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x20})
    cases.push_back({"text byte " + std::to_string(byte), "ab"s + static_cast<char>(byte), kText});
  // Every byte value at every place of a 16-byte run and of the bytes after
  // it: the runs are checked together, the rest one by one.
  for (std::size_t at : {0, 5, 15, 16, 31, 33}) {
    // The 34 bytes form two runs of 16 and a rest of two. The positions cover the first, a middle
    // and the last byte of the first run, both ends of the second, and the last byte of the rest.
    for (int byte = 0; byte < 0x20; ++byte) {
      std::string body(34, 'a');
      body[at] = static_cast<char>(byte);
      // The rule is restated here independently of the code under test, for bytes below 0x20 only:
      // tab, line feed, form feed, carriage return and escape are text, the others binary. 0x0C,
      // for instance, fails all three conditions and so is text.
      bool binary = byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte != 0x1B);
      cases.push_back({"byte " + std::to_string(byte) + " at " + std::to_string(at), body,
                       binary ? kBinary : kText});
    }
  }
  // The binary byte stands at offset 12, inside the first run of 16 and behind seven permitted
  // control bytes, which must not hide it. The literal is split because the "e" would otherwise
  // become part of the escape.
  cases.push_back({"text control bytes before a binary one in one run",
                   "a\tb\r\n\x0c\x1b\tc\r\nd\x02"
                   "efgh"s,
                   kBinary});
  // Offset 511 is the last byte of the window; the next row puts the same byte one place further,
  // where it is no longer looked at.
  cases.push_back({"a binary byte at 511 counts", std::string(511, 'a') + '\x01', kBinary});
  cases.push_back({"one at 512 does not", std::string(512, 'a') + '\x01', kText});
  // The whitespace fills the whole window, so the tag begins just outside it and only the blanks
  // are judged.
  cases.push_back({"a tag past 512 bytes of whitespace", std::string(512, ' ') + "<html>", kText});
  check(cases);
}

// One after another, as a thread's replies come: each answer is that of its
// own bytes, whatever was asked before, the same bytes again or bytes of the
// same length that differ in one place.
TEST(Sniff, EachBodyAfterTheOneBefore) {
  std::string long_text(64, 'a');
  // It has the same 64 bytes as `long_text` except for the last, so neither the length nor the
  // beginning tells them apart.
  std::string long_binary = long_text.substr(0, 63) + '\x01';
  std::string longer_binary = std::string(65, 'a') + '\x01';
  // The order of the rows is the test: a body is asked for, repeated, replaced by one of equal
  // length with a different answer, and asked for again. Sorting the rows or removing the repeats
  // would leave nothing to check. "<html>" and "<htmlx" are such a pair as well, differing only in
  // the sixth byte.
  check({
      {"text", "abcd", kText},
      {"the same text", "abcd", kText},
      {"binary in its last byte", "abc\x01"s, kBinary},
      {"the same binary", "abc\x01"s, kBinary},
      {"the text again", "abcd", kText},
      {"html", "<html>", kHtml},
      {"no tag in its last byte", "<htmlx", kText},
      {"empty", "", kText},
      {"64 bytes of text", long_text, kText},
      {"64 bytes, binary in the last", long_binary, kBinary},
      {"64 bytes of text again", long_text, kText},
      {"longer, binary", longer_binary, kBinary},
      {"longer, binary, again", longer_binary, kBinary},
      {"and the short text", "abcd", kText},
  });
}

}  // namespace
}  // namespace tests
