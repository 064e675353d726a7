/*
 * Checks and rewrites a JSON object by plain code, and makes random or damaged inputs to run
 * through it. referenceRewrite sends the whole body through one Parser, then walks the top level
 * again with a second one that relies on the first having succeeded. The raw slices found there
 * become map keys through decodeName and map values through compactValue, and referenceJsonString
 * writes the keys and the token. The generators keep no state but constant tables, so what they
 * produce depends on the caller's engine and arguments.
 */
#include "json_reference.h"

#include <cstdint>
#include <map>
#include <vector>

namespace orvane::testing {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor over text that it views but does not own, so the text must outlive the parser. The
// grammar methods return true with pos_ just past what they matched. After a false result pos_
// stays where the scan stopped, so a failed parser cannot be used to try something else.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  // The end of the text reads as '\0', which no rule accepts, so the grammar methods need no
  // bounds check of their own around it. A real NUL byte reads the same and is refused the same
  // way.
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }
  std::size_t pos() const { return pos_; }

  bool string() {
    if (peek() != '"') return false;
    ++pos_;
    for (;;) {
      if (atEnd()) return false;
      // Where char is signed, bytes from 0x80 up would be negative and fail the control character
      // test below.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return false;
        const char e = s_[pos_];
        if (e == 'u') {
          // pos_ is on the 'u' here, so the digits are at pos_ + 1 to pos_ + 4, and a step of 5
          // lands on the byte after them.
          for (int i = 1; i <= 4; ++i)
            if (pos_ + i >= s_.size() || !isHex(s_[pos_ + i])) return false;
          pos_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++pos_;
        } else {
          return false;
        }
      } else {
        ++pos_;
      }
    }
  }

  // Stops at the first character that cannot continue the number and leaves it to the caller. For
  // "01" it takes just the "0" and returns true; the caller then finds '1' where a comma, a
  // bracket or the end must be, and refuses the text.
  bool number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (isDigit(peek())) ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    return true;
  }

  // substr shortens itself at the end of the text, so a cut-off word such as "tru" compares
  // unequal instead of reading past the end.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A value at nesting level `depth` (the top-level value is level 1).
  bool value(int depth) {
    switch (peek()) {
      case '{': {
        // Only containers are limited: an array at level 10000 may hold a number at level 10001,
        // but not another array. The test comes before the recursion, which bounds the stack used.
        if (depth > 10000) return false;
        ++pos_;
        skipSpace();
        // The empty object is settled before the loop, so inside the loop a name must follow each
        // comma. `{"a":1,}` therefore fails in string(), which finds '}' instead of a quote.
        if (peek() == '}') {
          ++pos_;
          return true;
        }
        for (;;) {
          skipSpace();
          if (!string()) return false;
          skipSpace();
          if (peek() != ':') return false;
          ++pos_;
          skipSpace();
          if (!value(depth + 1)) return false;
          skipSpace();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() != '}') return false;
          ++pos_;
          return true;
        }
      }
      case '[': {
        if (depth > 10000) return false;
        ++pos_;
        skipSpace();
        // As for objects, this is the one place where ']' may come without a value before it; in
        // `[1,]` the bracket reaches number() and is refused.
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        for (;;) {
          skipSpace();
          if (!value(depth + 1)) return false;
          skipSpace();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() != ']') return false;
          ++pos_;
          return true;
        }
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Anything that starts no other value ends up here, the end of the text included, and
      // number() refuses it unless it begins with '-' or a digit.
      default: return number();
    }
  }

  // Moves without any check. referenceRewrite uses it to step over punctuation that its first pass
  // has already proved to be there.
  void advanceTo(std::size_t p) { pos_ = p; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or length 0 when
// the byte does not begin a well-formed sequence (Unicode table 3-7).
std::pair<std::uint32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i) {
  // Past the end this gives -1, which lies outside the range for continuation bytes, so a sequence
  // cut off by the end of the text is refused like any other malformed one.
  auto b = [&](std::size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  const int c = b(0);
  if (c < 0x80) return {static_cast<std::uint32_t>(c), 1};
  int len = 0;
  std::uint32_t cp = 0;
  // The lead bytes C0 and C1 could begin only overlong forms, and those above F4 only values
  // beyond U+10FFFF. They fall through to the last branch together with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return {0, 0};
  }
  for (int k = 1; k < len; ++k) {
    const int d = b(k);
    if (d < 0x80 || d > 0xBF) return {0, 0};
    // Each continuation byte adds six bits. E2 80 A8 starts as 0x2, becomes 0x80 and then 0x2028.
    cp = cp << 6 | (d & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. E0 80 AF would
  // give 0x2F, which is below 0x800 and so overlong. ED A0 80 gives 0xD800 and is refused as a
  // surrogate.
  const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, static_cast<std::size_t>(len)};
}

// Does no checking: callers must pass a code point up to 0x10FFFF that is not a surrogate, and
// those here replace anything else with U+FFFD first. U+00E9 comes out as C3 A9.
void putUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The decoded name: the content between the quotes of a valid string.
std::string decodeName(std::string_view raw) {
  // The look-ahead reads below have no bounds checks of their own; they depend on Parser::string
  // having accepted this text.
  std::string out;
  std::size_t i = 0;
  // k is the index of the backslash, so the four hex digits start two characters later.
  auto unitAt = [&](std::size_t k) {
    return static_cast<std::uint32_t>(std::stoul(std::string(raw.substr(k + 2, 4)), nullptr, 16));
  };
  while (i < raw.size()) {
    if (raw[i] == '\\') {
      const char e = raw[i + 1];
      if (e == 'u') {
        const std::uint32_t u = unitAt(i);
        i += 6;
        if (u >= 0xD800 && u <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' &&
            unitAt(i) >= 0xDC00 && unitAt(i) <= 0xDFFF) {
          putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unitAt(i) - 0xDC00));
          i += 6;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
          putUtf8(out, 0xFFFD);
        } else {
          putUtf8(out, u);
        }
        continue;
      }
      // The two tables run in parallel: 'n' is at index 5 in the first and a line feed is at index
      // 5 in the second. The lookup cannot miss, because string() lets through these same eight
      // letters and 'u' alone.
      const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      out += to[from.find(e)];
      i += 2;
      continue;
    }
    const auto [cp, len] = decodeUtf8(raw, i);
    if (len == 0) {
      // One replacement for each bad byte, then decoding starts again at the next one. E2 80
      // followed by a plain letter thus gives two U+FFFD and the letter.
      putUtf8(out, 0xFFFD);
      ++i;
    } else {
      putUtf8(out, cp);
      i += len;
    }
  }
  return out;
}

// A valid value's raw text made compact: white space outside strings dropped, `<` `>`
// `&` U+2028 U+2029 escaped.
std::string compactValue(std::string_view raw) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    // An escape is copied as a pair, so the quote in \" does not end the string. In a valid value
    // a character always follows the backslash, which keeps ++i in range.
    if (c == '\\') {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      // Together with the loop's own ++i this passes all three bytes of the character.
      i += 2;
    } else if (raw.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string referenceJsonString(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decodeUtf8(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          out += "\\u00";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          putUtf8(out, cp);
        }
    }
  }
  return out + "\"";
}

// Gives nullopt for malformed text, for text after the value and for a top level that is not an
// object. `{}` with the token t gives `{"access_token":"t"}`.
std::optional<std::string> referenceRewrite(std::string_view body, std::string_view token) {
  // Validate the whole body first.
  Parser check(body);
  check.skipSpace();
  if (!check.value(1)) return std::nullopt;
  check.skipSpace();
  // value() stops at the end of one value, so without this test `{} x` would pass.
  if (!check.atEnd()) return std::nullopt;

  // Decode the top level.
  Parser p(body);
  // From here on the results of string() and value() are ignored, and the loop has no test for the
  // end of the text. That holds only because the same body has just passed the full check.
  p.skipSpace();
  if (p.peek() != '{') return std::nullopt;  // null and every other non-object
  p.advanceTo(p.pos() + 1);
  std::map<std::string, std::string> payload;  // ordered by unsigned bytes
  p.skipSpace();
  while (p.peek() != '}') {
    const std::size_t nameBegin = p.pos();
    p.string();
    // Cuts off both quotes. For "ab" starting at 5 the parser stops at 9, so the slice starts at 6
    // and has 9 - 5 - 2 = 2 characters.
    const std::string name = decodeName(body.substr(nameBegin + 1, p.pos() - nameBegin - 2));
    p.skipSpace();
    p.advanceTo(p.pos() + 1);  // ':'
    p.skipSpace();
    const std::size_t valueBegin = p.pos();
    // Members of the top-level object are at level 2, so the nesting limit falls at the same place
    // as in the first pass.
    p.value(2);
    payload[name] = compactValue(body.substr(valueBegin, p.pos() - valueBegin));
    p.skipSpace();
    if (p.peek() == ',') {
      p.advanceTo(p.pos() + 1);
      p.skipSpace();
    }
  }
  // Set after the loop, so the token replaces any member of that name, however the body spelled
  // it.
  payload["access_token"] = referenceJsonString(token);

  std::string out = "{";
  for (const auto& [name, value] : payload) {
    // out starts as "{", so a size above 1 means that a member has already been written.
    if (out.size() > 1) out += ',';
    out += referenceJsonString(name) + ":" + value;
  }
  return out + "}";
}

namespace {

std::string randomString(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"a",
                                                  "b",
                                                  "Z",
                                                  "_",
                                                  "é",
                                                  "中",
                                                  "😀",
                                                  " ",
                                                  "  ",
                                                  "<",
                                                  ">",
                                                  "&",
                                                  "/",
                                                  "'",
                                                  "\x7f",
                                                  "\xE2\x80\xA8",
                                                  "\xE2\x80\xA9",
                                                  "\xE2\x80\x94",
                                                  "\xE2\x80",
                                                  "\xE9",
                                                  "\xC0\xAF",
                                                  "\xED\xA0\x80",
                                                  "\xF4\x90\x80\x80",
                                                  "\xFF",
                                                  "\\\"",
                                                  "\\\\",
                                                  "\\/",
                                                  "\\b",
                                                  "\\f",
                                                  "\\n",
                                                  "\\r",
                                                  "\\t",
                                                  "\\u0041",
                                                  "\\u00e9",
                                                  "\\u00E9",
                                                  "\\u003C",
                                                  "\\u0000",
                                                  "\\u001f",
                                                  "\\uD834\\uDD1E",
                                                  "\\ud800",
                                                  "\\udc00",
                                                  "\\uD800\\u0041",
                                                  "\\uDBFF\\uDBFF\\uDC00",
                                                  "\\u2028",
                                                  "access_token",
                                                  "lorem ipsum dolor sit amet, consectetur adipiscing elit"};
  std::string s;
  const int n = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int i = 0; i < n; ++i)
    s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  return "\"" + s + "\"";
}

std::string randomName(std::mt19937& rng) {
  static const std::vector<std::string> names = {"\"a\"",
                                                 "\"b\"",
                                                 "\"\"",
                                                 "\"access_token\"",
                                                 "\"access\\u005ftoken\"",
                                                 "\"Access_token\"",
                                                 "\"access_token \"",
                                                 "\"data\"",
                                                 "\"\\u0061\"",
                                                 "\"_x\"",
                                                 "\"B\"",
                                                 "\"é\"",
                                                 "\"abcdefghij\"",
                                                 "\"abcdefghik\""};
  if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) return randomString(rng);
  return names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)];
}

// The empty string is listed three times, so three draws in eight add no space at all.
std::string randomSpace(std::mt19937& rng) {
  static const char* spaces[] = {"",   "",       "",   " ",
                                 "\n", "\r\n  ", "\t", "\n                                          "};
  return spaces[std::uniform_int_distribution<int>(0, 7)(rng)];
}

std::string randomValue(std::mt19937& rng, int depth, int maxDepth) {
  // At maxDepth the draw stops at 6, which leaves out both containers and so ends the recursion.
  const int kind = std::uniform_int_distribution<int>(0, depth < maxDepth ? 9 : 6)(rng);
  static const char* numbers[] = {"0",
                                  "-0",
                                  "1",
                                  "42",
                                  "-12.75",
                                  "1.50E+3",
                                  "2.5e-7",
                                  "1E2",
                                  "0.0",
                                  "123456789012345678901234567890",
                                  "1e400",
                                  "-1E+400",
                                  "18446744073709551616"};
  switch (kind) {
    case 0:
    case 1:
    case 2: return randomString(rng);
    // The upper bound must follow the table above, which has 13 entries.
    case 3: return numbers[std::uniform_int_distribution<int>(0, 12)(rng)];
    case 4: return "true";
    case 5: return "false";
    case 6: return "null";
    case 7:
    case 8: {
      std::string s = "[" + randomSpace(rng);
      const int n = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < n; ++i) {
        if (i > 0) s += "," + randomSpace(rng);
        s += randomValue(rng, depth + 1, maxDepth) + randomSpace(rng);
      }
      return s + "]";
    }
    default: {
      std::string s = "{" + randomSpace(rng);
      const int n = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < n; ++i) {
        if (i > 0) s += "," + randomSpace(rng);
        s += randomName(rng) + randomSpace(rng) + ":" + randomSpace(rng) +
             randomValue(rng, depth + 1, maxDepth) + randomSpace(rng);
      }
      return s + "}";
    }
  }
}

}  // namespace

// The object itself is level 1, so its members start at level 2; with a maxDepth of 2 they are all
// scalars. The draws within one + expression have no fixed order in C++, so a seed is sure to
// repeat its text only in the same build.
std::string randomJsonObject(std::mt19937& rng, int maxDepth) {
  std::string s = randomSpace(rng) + "{" + randomSpace(rng);
  const int n = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += "," + randomSpace(rng);
    s += randomName(rng) + randomSpace(rng) + ":" + randomSpace(rng) + randomValue(rng, 2, maxDepth) +
         randomSpace(rng);
  }
  return s + "}" + randomSpace(rng);
}

// The result may still be valid JSON, for instance when a space is inserted between tokens or a
// byte is replaced by itself. A caller cannot assume that it will be refused.
std::string mutateJson(std::mt19937& rng, std::string text) {
  static const std::string interesting = "{}[]\",:\\ \t\n\r\f0123456789-+.eEtrufalsn<>&\x7f\xE2\x80\xA8\xFF";
  const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
  // An erase or a cut at 0 can empty the text, and size() - 1 would then wrap round to a huge
  // index.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
    const char c = interesting[std::uniform_int_distribution<std::size_t>(0, interesting.size() - 1)(rng)];
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0: text[at] = c; break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 2: text.erase(at, 1); break;
      case 3: text.resize(at); break;
      default: text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)); break;
    }
  }
  return text;
}

}  // namespace orvane::testing
