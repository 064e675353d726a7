/*
 * Checks the content type guessed from the leading bytes of a body. The table pairs signatures
 * with near misses that lack a byte, a brand or the right letter case; a near miss falls through
 * to the last step, which gives plain text unless a binary byte occurs and octet-stream if one
 * does. A second test fixes how far into the data the guess may look.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

using namespace std::string_literals;

// Two MPEG-1 Layer III frame headers (128 kbit/s, 44.1 kHz, no padding), the second where
// the first frame of 144 * 128000 / 44100 = 417 bytes ends.
std::string twoMp3Frames() {
  // Offset 417 plus 4 header bytes makes 421, so the data ends right after the second header. The
  // frame contents are zeros.
  std::string b(421, '\0');
  // The s suffix keeps the trailing NUL. As a C string the header would be three bytes long, and
  // replacing four bytes with three would shift everything after it.
  b.replace(0, 4, "\xFF\xFB\x90\x00"s);
  // The division gives 417.96 and the fraction is dropped. The second header must sit at just this
  // offset, and the row cut to 400 bytes loses it and is no longer taken for audio.
  b.replace(417, 4, "\xFF\xFB\x90\x00"s);
  return b;
}

// The first four bytes of the ftyp rows are a big-endian size. 0x18 is 24, the full length of the
// mp4 rows, so their brands are examined. 0x140 is 320 while only 12 bytes are present, so that
// row is not accepted in spite of its mp42 brand.
TEST(SniffContentType, Table) {
  struct Case {
    const char* name;
    // Rows with a NUL inside need the s suffix, or the string would end there. Some literals are
    // split in two because a hex escape takes in every hex digit that follows: "\x10" directly
    // before "AIFF" would read the A as part of the number.
    std::string in;
    std::string_view want;
  } cases[] = {
      // Scriptable text: markers after leading whitespace bytes, any letter case, then SP or ">".
      {"doctype", "<!DOCTYPE HTML><p>x", "text/html; charset=utf-8"},
      {"doctype lower case", "<!doctype html>", "text/html; charset=utf-8"},
      {"html after whitespace", " \t\r\n\f<html>", "text/html; charset=utf-8"},
      {"script then space", "<SCRIPT src=x>", "text/html; charset=utf-8"},
      {"paragraph", "<p>hello</p>", "text/html; charset=utf-8"},
      {"comment", "<!-- c -->", "text/html; charset=utf-8"},
      {"marker needs a terminating byte", "<html", "text/plain; charset=utf-8"},
      {"marker followed by a letter", "<pre>x</pre>", "text/plain; charset=utf-8"},
      {"marker after a vertical tab is binary", "\v<html>", "application/octet-stream"},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n<?xml", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf takes no leading whitespace", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks need four bytes of input.
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-16 bom too short", "\xFE\xFF", "text/plain; charset=utf-8"},
      // Images.
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      // Audio and video.
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"riff of another kind", "RIFF\x24\x00\x00\x00XXXX"s, "application/octet-stream"},
      {"mp4 major brand",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00iso2mp41"s,
       "video/mp4"},
      {"ftyp box longer than the data",
       "\x00\x00\x01\x40"
       "ftypmp42"s,
       "application/octet-stream"},
      {"ftyp without an mp4 brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s,
       "application/octet-stream"},
      {"mp3 without id3", twoMp3Frames(), "audio/mpeg"},
      {"one mp3 frame header only", twoMp3Frames().substr(0, 400), "application/octet-stream"},
      // Fonts.
      {"embedded opentype", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"truetype", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      // Everything else: text unless a binary data byte occurs.
      {"empty", "", "text/plain; charset=utf-8"},
      {"json is plain text", "{\"err\":0,\"result\":{}}", "text/plain; charset=utf-8"},
      {"text with controls that are not binary", "a\tb\nc\fd\re\x1B[0m", "text/plain; charset=utf-8"},
      {"utf-8 text", "caff\xC3\xA8", "text/plain; charset=utf-8"},
      {"nul byte", "abc\x00"s, "application/octet-stream"},
      {"vertical tab", "a\vb", "application/octet-stream"},
      {"unit separator", "a\x1F", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.in), c.want) << c.name;
}

TEST(SniffContentType, LooksOnlyAtTheFirstBytes) {
  // Fills the examined range exactly, so that a single byte more lies just outside it.
  std::string text(kSniffLength, 'a');
  // The NUL sits at index kSniffLength, the first one not examined, so the result is still text.
  EXPECT_EQ(sniffContentType(text + '\0'), "text/plain; charset=utf-8");
  // Moves the NUL to the last examined index without changing the length, which now makes the data
  // binary.
  text.back() = '\0';
  EXPECT_EQ(sniffContentType(text), "application/octet-stream");
}

}  // namespace
}  // namespace orvane
