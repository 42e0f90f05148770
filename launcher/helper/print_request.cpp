#include "print_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json.h"

namespace kc {

namespace {

// As deep as the tree reader goes (json.cpp), so that both read alike.
constexpr std::size_t maxDepth = 1000;
// An integer literal longer than this is beyond 64 bits in any case.
constexpr std::size_t numberKeep = 24;

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -2;
  return -1;
}

}  // namespace

void Base64Decoder::put(char c) {
  if (bad_ || c == '\r' || c == '\n') return;
  if (padded_) {  // nothing may follow the padding
    bad_ = true;
    out_ = {};
    return;
  }
  group_[n_++] = c;
  if (n_ < 4) return;
  n_ = 0;
  int v[4];
  for (int i = 0; i < 4; ++i) v[i] = base64Value(group_[i]);
  bool ok = v[0] >= 0 && v[1] >= 0 && v[2] != -1 && v[3] != -1 && !(v[2] == -2 && v[3] != -2);
  if (!ok) {
    bad_ = true;
    out_ = {};
    return;
  }
  out_ += char(v[0] << 2 | v[1] >> 4);
  if (v[2] == -2) {
    padded_ = true;
    return;
  }
  out_ += char((v[1] & 15) << 4 | v[2] >> 2);
  if (v[3] == -2) {
    padded_ = true;
    return;
  }
  out_ += char((v[2] & 3) << 6 | v[3]);
}

std::optional<std::string> Base64Decoder::finish() {
  if (bad_ || n_ != 0) return std::nullopt;  // a last group not filled up fails too
  return std::move(out_);
}

void NumberReader::put(char c) {
  if (c == 'e' || c == 'E') {
    part_ = 2;
  } else if (part_ == 2) {
    if (c == '-')
      exponentNegative_ = true;
    else if (c != '+' && exponent_ < 1000000000)
      exponent_ = exponent_ * 10 + (c - '0');
  } else if (c == '-') {
    negative_ = true;
  } else if (c == '.') {
    part_ = 1;
  } else if (digits_.empty() && c == '0') {
    if (part_ == 1) --point_;  // a zero between the point and the first significant digit
  } else {
    if (part_ == 0) ++point_;
    if (digits_.size() < keepDigits)
      digits_ += c;
    else if (c != '0')
      beyond_ = true;
  }
}

double NumberReader::value() const {
  if (digits_.empty()) return json::numberValue(negative_ ? "-0" : "0");
  // Beyond 10^±10000 every such literal is infinite or zero as a double.
  const std::int64_t e = std::clamp<std::int64_t>(point_ + (exponentNegative_ ? -exponent_ : exponent_), -10000, 10000);
  std::string text = negative_ ? "-0." : "0.";
  text += digits_;
  // Digits past those kept: a 1 in their place leaves the value between the
  // same two doubles, or halfway points, as the whole literal (each of those
  // has at most 768 significant digits), so it rounds the same way.
  if (beyond_) text += '1';
  text += 'e' + std::to_string(e);
  return json::numberValue(text);
}

std::int64_t printKeep(const PrintRequest& r) {
  const double seconds = r.Keep >= 0 ? std::min(r.Keep, maxPrintKeep) : 0;
  return std::llround(seconds);
}

std::chrono::milliseconds printWait(const PrintRequest& r) {
  const double seconds = r.Wait >= 0 ? std::min(r.Wait, maxPrintWait) : 0;
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

enum class PrintRequestDecoder::Mode : std::uint8_t {
  Start,        // before the body's value
  Value,        // a value must follow (after ":" or "," in an array)
  ArrayFirst,   // after "["
  ObjectFirst,  // after "{"
  Key,          // after "," in an object
  Colon,        // after a key
  After,        // after a value inside a container
  Text,         // inside a text
  Escape,       // after "\" in a text
  Hex,          // in the four digits of "\u"
  AfterHigh,    // after a high surrogate escape
  AfterHighSlash,
  Literal,
  Number,
};

PrintRequestDecoder::PrintRequestDecoder() : mode_(Mode::Start) {}

bool PrintRequestDecoder::done() const { return result_ != Result::Reading; }

std::size_t PrintRequestDecoder::feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (result_ != Result::Reading) return i;
    step(static_cast<unsigned char>(bytes[i]));
  }
  return bytes.size();
}

PrintRequest PrintRequestDecoder::finish() {
  if (result_ != Result::Done) return PrintRequest{};  // cut short, or broken
  PrintRequest r = std::move(out_);
  r.ok = true;
  if (b64Seen_) r.Data = b64_.finish();
  return r;
}

bool PrintRequestDecoder::step(unsigned char c) {
  switch (mode_) {
    case Mode::Start:
      if (space(c)) return true;
      // Only an object or null can be the record; anything else fails,
      // whatever follows.
      if (c == '{') {
        stack_.push_back('{');
        mode_ = Mode::ObjectFirst;
        return true;
      }
      if (c == 'n') {
        topNull_ = true;
        literal_ = "null";
        literalPos_ = 1;
        mode_ = Mode::Literal;
        return true;
      }
      fail();
      return false;
    case Mode::Value:
      if (space(c)) return true;
      return startValue(c);
    case Mode::ArrayFirst:
      if (space(c)) return true;
      if (c == ']') {
        stack_.pop_back();
        return afterValue();
      }
      return startValue(c);
    case Mode::ObjectFirst:
    case Mode::Key:
      if (space(c)) return true;
      if (c == '}' && mode_ == Mode::ObjectFirst) {
        stack_.pop_back();
        return afterValue();
      }
      if (c != '"') return fail(), false;
      inKey_ = true;
      key_.clear();
      keyLong_ = false;
      mode_ = Mode::Text;
      return true;
    case Mode::Colon:
      if (space(c)) return true;
      if (c != ':') return fail(), false;
      mode_ = Mode::Value;
      return true;
    case Mode::After:
      if (space(c)) return true;
      if (c == ',') {
        mode_ = stack_.back() == '{' ? Mode::Key : Mode::Value;
        return true;
      }
      if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
        stack_.pop_back();
        return afterValue();
      }
      return fail(), false;
    case Mode::Text:
    case Mode::AfterHigh:
    case Mode::AfterHighSlash: return stringByte(c);
    case Mode::Escape: return escaped(c);
    case Mode::Hex: {
      int h = hexDigit(c);
      if (h < 0) return fail(), false;
      hex_ = hex_ * 16 + std::uint32_t(h);
      if (--hexLeft_ > 0) return true;
      mode_ = Mode::Text;
      return codeUnit(hex_);
    }
    case Mode::Literal:
      if (c != static_cast<unsigned char>(literal_[literalPos_])) return fail(), false;
      if (literal_[++literalPos_] != '\0') return true;
      if (topNull_) {
        result_ = Result::Done;
        return false;
      }
      if (valueField_ == Field::Confirm && literal_[0] != 'n') out_.Confirm = literal_[0] == 't';
      if (valueField_ == Field::Hold && literal_[0] != 'n') out_.Hold = literal_[0] == 't';
      return afterValue();
    case Mode::Number:
      if (numberByte(c)) return true;
      if (result_ != Result::Reading || !numberEnd()) return false;
      return step(c);  // the byte after the number belongs to its container
  }
  return false;
}

// The first byte of a value inside the record (or deeper).
bool PrintRequestDecoder::startValue(unsigned char c) {
  if (stack_.size() > maxDepth) return fail(), false;
  // A member of the record itself: its value must have the field's type.
  valueField_ = stack_.size() == 1 ? field_ : Field::None;
  field_ = Field::None;
  const bool number = valueField_ == Field::Port || valueField_ == Field::Wait || valueField_ == Field::Keep;
  const bool flag = valueField_ == Field::Confirm || valueField_ == Field::Hold;
  switch (c) {
    case '{':
    case '[':
      if (valueField_ != Field::None) return fail(), false;
      stack_.push_back(char(c));
      mode_ = c == '{' ? Mode::ObjectFirst : Mode::ArrayFirst;
      return true;
    case '"':
      if (number || flag) return fail(), false;
      if (valueField_ == Field::Printer) out_.Printer.clear();
      if (valueField_ == Field::Job) out_.Job.emplace();
      if (valueField_ == Field::IP) out_.IP.clear();
      if (valueField_ == Field::B64) {
        b64_.reset();
        b64Seen_ = true;
      }
      inKey_ = false;
      mode_ = Mode::Text;
      return true;
    case 't':
    case 'f':
    case 'n':
      if (c != 'n' && valueField_ != Field::None && !flag) return fail(), false;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literalPos_ = 1;
      mode_ = Mode::Literal;
      return true;
    default:
      if (c != '-' && (c < '0' || c > '9')) return fail(), false;
      if (!number && valueField_ != Field::None) return fail(), false;
      number_.assign(1, char(c));
      if (valueField_ == Field::Wait || valueField_ == Field::Keep) {
        wait_.reset();
        wait_.put(char(c));
      }
      numberLong_ = numberFraction_ = false;
      numberState_ = c == '-' ? 0 : c == '0' ? 1 : 2;
      mode_ = Mode::Number;
      return true;
  }
}

bool PrintRequestDecoder::afterValue() {
  valueField_ = Field::None;
  if (stack_.empty()) {
    result_ = Result::Done;
    return false;
  }
  mode_ = Mode::After;
  return true;
}

bool PrintRequestDecoder::stringByte(unsigned char c) {
  if (mode_ == Mode::AfterHigh) {
    if (c == '\\') {
      mode_ = Mode::AfterHighSlash;
      return true;
    }
    high_ = 0;
    emit(0xFFFD);
    mode_ = Mode::Text;
  } else if (mode_ == Mode::AfterHighSlash) {
    high_ = 0;
    mode_ = Mode::Text;
    if (c == 'u') {
      // Perhaps the low half; codeUnit decides.
      high_ = hex_;
      mode_ = Mode::Hex;
      hexLeft_ = 4;
      hex_ = 0;
      return true;
    }
    emit(0xFFFD);
    return escaped(c);
  }
  if (utf8Need_ > 0) {
    // The next byte of a multi-byte sequence, or the sign that it is broken:
    // then each byte taken so far stands for U+FFFD.
    unsigned char lo = 0x80, hi = 0xBF;
    if (utf8Have_ == 1) {
      if (utf8_[0] == 0xE0) lo = 0xA0;
      if (utf8_[0] == 0xED) hi = 0x9F;
      if (utf8_[0] == 0xF0) lo = 0x90;
      if (utf8_[0] == 0xF4) hi = 0x8F;
    }
    if (c >= lo && c <= hi) {
      utf8_[utf8Have_++] = c;
      if (utf8Have_ == utf8Need_) {
        for (int i = 0; i < utf8Have_; ++i) emitByte(utf8_[i]);
        utf8Have_ = utf8Need_ = 0;
      }
      return true;
    }
    for (int i = 0; i < utf8Have_; ++i) emit(0xFFFD);
    utf8Have_ = utf8Need_ = 0;
  }
  if (c == '"') {
    if (inKey_) {
      inKey_ = false;
      field_ = Field::None;
      if (stack_.size() == 1 && !keyLong_) {
        // Keys match without regard to letter case, as simple case folding
        // has it: the Kelvin sign (U+212A) folds to the "k" of "keep"; the
        // long s, the other fold that reaches ASCII, occurs in no name. All
        // of them fit in key_.
        std::string k = key_;
        for (char& ch : k)
          if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
        for (std::size_t at; (at = k.find("\xE2\x84\xAA")) != std::string::npos;) k.replace(at, 3, "k");
        if (k == "printer")
          field_ = Field::Printer;
        else if (k == "ip")
          field_ = Field::IP;
        else if (k == "port")
          field_ = Field::Port;
        else if (k == "b64")
          field_ = Field::B64;
        else if (k == "confirm")
          field_ = Field::Confirm;
        else if (k == "wait")
          field_ = Field::Wait;
        else if (k == "job")
          field_ = Field::Job;
        else if (k == "hold")
          field_ = Field::Hold;
        else if (k == "keep")
          field_ = Field::Keep;
      }
      mode_ = Mode::Colon;
      return true;
    }
    return afterValue();
  }
  if (c < 0x20) return fail(), false;
  if (c == '\\') {
    mode_ = Mode::Escape;
    return true;
  }
  if (c < 0x80) {
    emitByte(c);
  } else if (c >= 0xC2 && c <= 0xF4) {
    utf8_[0] = c;
    utf8Have_ = 1;
    utf8Need_ = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
  } else {
    emit(0xFFFD);
  }
  return true;
}

bool PrintRequestDecoder::escaped(unsigned char c) {
  mode_ = Mode::Text;
  switch (c) {
    case '"': emitByte('"'); return true;
    case '\\': emitByte('\\'); return true;
    case '/': emitByte('/'); return true;
    case 'b': emitByte('\b'); return true;
    case 'f': emitByte('\f'); return true;
    case 'n': emitByte('\n'); return true;
    case 'r': emitByte('\r'); return true;
    case 't': emitByte('\t'); return true;
    case 'u':
      mode_ = Mode::Hex;
      hexLeft_ = 4;
      hex_ = 0;
      return true;
    default: return fail(), false;
  }
}

// A "\u" escape: a low half completes a waiting high one; alone, either half
// stands for U+FFFD.
bool PrintRequestDecoder::codeUnit(std::uint32_t u) {
  if (high_) {
    std::uint32_t h = high_;
    high_ = 0;
    if (u >= 0xDC00 && u <= 0xDFFF) {
      emit(0x10000 + ((h - 0xD800) << 10) + (u - 0xDC00));
      return true;
    }
    emit(0xFFFD);
  }
  if (u >= 0xD800 && u <= 0xDBFF) {
    hex_ = u;  // kept for AfterHighSlash
    mode_ = Mode::AfterHigh;
    return true;
  }
  emit(u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
  return true;
}

void PrintRequestDecoder::emit(std::uint32_t cp) {
  if (cp < 0x80) {
    emitByte(static_cast<unsigned char>(cp));
  } else if (cp < 0x800) {
    emitByte(static_cast<unsigned char>(0xC0 | (cp >> 6)));
    emitByte(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    emitByte(static_cast<unsigned char>(0xE0 | (cp >> 12)));
    emitByte(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    emitByte(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else {
    emitByte(static_cast<unsigned char>(0xF0 | (cp >> 18)));
    emitByte(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
    emitByte(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    emitByte(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  }
}

// A byte of decoded text goes to the key or field that is being read, if any.
void PrintRequestDecoder::emitByte(unsigned char b) {
  if (inKey_) {
    if (stack_.size() != 1) return;
    if (key_.size() < 8)
      key_ += char(b);
    else
      keyLong_ = true;
    return;
  }
  switch (valueField_) {
    case Field::Printer: out_.Printer += char(b); break;
    case Field::IP: out_.IP += char(b); break;
    case Field::Job: *out_.Job += char(b); break;
    case Field::B64: b64_.put(char(b)); break;
    default: break;
  }
}

// States: 0 after "-", 1 after a leading "0", 2 in the integer digits, 3 after
// ".", 4 in the fraction, 5 after "e", 6 after its sign, 7 in the exponent.
bool PrintRequestDecoder::numberByte(unsigned char c) {
  const bool digit = c >= '0' && c <= '9';
  int next = -1;
  switch (numberState_) {
    case 0: next = c == '0' ? 1 : digit ? 2 : -1; break;
    case 1: next = c == '.' ? 3 : (c == 'e' || c == 'E') ? 5 : -1; break;
    case 2: next = digit ? 2 : c == '.' ? 3 : (c == 'e' || c == 'E') ? 5 : -1; break;
    case 3: next = digit ? 4 : -1; break;
    case 4: next = digit ? 4 : (c == 'e' || c == 'E') ? 5 : -1; break;
    case 5: next = digit ? 7 : (c == '+' || c == '-') ? 6 : -1; break;
    case 6: next = digit ? 7 : -1; break;
    case 7: next = digit ? 7 : -1; break;
  }
  if (next < 0) {
    // The number ends here if it is complete; a missing digit is an error.
    if (numberState_ == 0 || numberState_ == 3 || numberState_ == 5 || numberState_ == 6) fail();
    return false;
  }
  numberState_ = next;
  if (valueField_ == Field::Wait || valueField_ == Field::Keep) wait_.put(char(c));
  if (valueField_ == Field::Port) {
    if (next >= 3) numberFraction_ = true;
    if (number_.size() < numberKeep)
      number_ += char(c);
    else
      numberLong_ = true;
  }
  return true;
}

bool PrintRequestDecoder::numberEnd() {
  if (valueField_ == Field::Port) {
    // Only a whole number within 64 bits, written without fraction or exponent.
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), n);
    if (numberFraction_ || numberLong_ || ec != std::errc() || ptr != number_.data() + number_.size())
      return fail(), false;
    out_.Port = n;
  }
  if (valueField_ == Field::Wait) out_.Wait = wait_.value();
  if (valueField_ == Field::Keep) out_.Keep = wait_.value();
  return afterValue();
}

PrintRequest decodePrintRequest(const std::function<std::size_t(char*, std::size_t)>& read, std::size_t limit) {
  PrintRequestDecoder decoder;
  char buf[16384];
  std::size_t total = 0;
  while (!decoder.done() && total < limit) {
    std::size_t got = read ? read(buf, std::min(sizeof buf, limit - total)) : 0;
    if (got == 0) break;
    total += got;
    decoder.feed(std::string_view(buf, got));
  }
  return decoder.finish();
}

PrintRequest decodePrintRequest(const std::vector<std::string_view>& pieces, std::size_t limit) {
  PrintRequestDecoder decoder;
  std::size_t total = 0;
  for (std::string_view p : pieces) {
    if (decoder.done() || total >= limit) break;
    p = p.substr(0, limit - total);
    total += p.size();
    decoder.feed(p);
  }
  return decoder.finish();
}

std::optional<std::string> decodeBase64(std::string_view text) {
  Base64Decoder d;
  for (char c : text) d.put(c);
  return d.finish();
}

}  // namespace kc
