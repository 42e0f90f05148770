/*
 * Reads JSON into Value trees and writes them back. A recursive-descent Parser walks a string_view
 * with a single position; fail() and cut() tell a syntax error apart from a text that ran out,
 * which parseFirst reports as Incomplete. parse and parseTree add checks for trailing text and
 * finite numbers on top of it. decodeRecord copies object members into typed targets through
 * FieldDecoder, and write serialises a tree with members sorted by key, using quote and number for
 * the leaves.
 */
#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "text.h"

namespace kc::json {

Value::Value() = default;

Value Value::fromBool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::fromNumber(double d) {
  Value v;
  v.kind = Kind::Number;
  v.number = d;
  return v;
}

Value Value::fromString(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

// Scans every member and keeps the last match, so for a duplicated key the member read last wins;
// the cost is linear in the member count.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

// Reuses the const lookup; casting the result back is sound because this object is itself
// non-const here.
Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->find(key)); }

void Value::set(std::string_view key, Value v) {
  // Removing every earlier copy first leaves at most one member with this key; the new one always
  // goes to the end, so set can change member order.
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  members.emplace_back(std::string(key), std::move(v));
}

namespace {

// Deep enough for any real settings file, shallow enough for a thread's stack.
constexpr int maxDepth = 1000;

// Holds the text, the read position and whether the last failure was caused by the text ending;
// pos_ is never reset.
class Parser {
 public:
  // atEnd false means more bytes may still arrive, which matters for numbers and for sequences cut
  // off at the end.
  Parser(std::string_view t, bool atEnd) : t_(t), atEnd_(atEnd) {}

  // Leading white space is skipped but trailing white space is not: for "  [1] x" end is 5, just
  // past the bracket.
  FirstValue first() {
    FirstValue r;
    skipSpace();
    if (value(r.value, 0)) {
      r.status = ParseStatus::Ok;
      r.end = pos_;
    } else {
      // The parse stops at its first failure, so incomplete_ holds what that failure reported; a
      // plain false, such as a depth overflow, leaves it false.
      r.status = incomplete_ ? ParseStatus::Incomplete : ParseStatus::Error;
    }
    return r;
  }

  std::size_t pos() const { return pos_; }
  // Only the four JSON white-space bytes are skipped, so a byte-order mark reaches value() and
  // fails as a syntax error.
  void skipSpace() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }

 private:
  bool eof() { return pos_ >= t_.size(); }
  bool fail() {
    // A check that failed at the end of the text might pass with more bytes, so it counts as
    // incomplete; anywhere else it is a syntax error.
    incomplete_ = eof();
    return false;
  }
  // The text ended where more bytes could still complete the value.
  bool cut() {
    incomplete_ = true;
    return false;
  }

  bool value(Value& v, int depth) {
    if (eof()) return fail();
    // Depth grows by one per nested array or object, and a value deeper than maxDepth fails as an
    // error however the text continues.
    if (depth > maxDepth) return false;
    switch (t_[pos_]) {
      case '{': return object(v, depth);
      case '[': return array(v, depth);
      case '"': v.kind = Value::Kind::String; return string(v.text);
      case 't': return literal("true", v, Value::fromBool(true));
      case 'f': return literal("false", v, Value::fromBool(false));
      case 'n': return literal("null", v, Value::null());
      // Any other first byte is tried as a number; a stray byte such as 'x' fails there as an
      // error.
      default: return numberToken(v);
    }
  }

  // Compares byte by byte, so "tr" at the end of the text is incomplete while "tx" is an error;
  // the byte after the word is left to the caller.
  bool literal(std::string_view word, Value& v, Value result) {
    for (char c : word) {
      if (eof()) return fail();
      if (t_[pos_] != c) return false;
      ++pos_;
    }
    v = std::move(result);
    return true;
  }

  // Called on the opening brace; members are appended in reading order with duplicates kept, and
  // each member value is read one level deeper.
  bool object(Value& v, int depth) {
    v = Value::object();
    ++pos_;
    skipSpace();
    if (eof()) return fail();
    if (t_[pos_] == '}') return ++pos_, true;
    for (;;) {
      skipSpace();
      if (eof()) return fail();
      if (t_[pos_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (eof()) return fail();
      if (t_[pos_] != ':') return false;
      ++pos_;
      skipSpace();
      Value member;
      if (!value(member, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (eof()) return fail();
      if (t_[pos_] == '}') return ++pos_, true;
      // A trailing comma, as in {"a":1,}, fails at the next key check because '}' is not a quote.
      if (t_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // Same shape as object(); "[1,]" fails because the ']' after the comma is read as a value and
  // rejected by numberToken.
  bool array(Value& v, int depth) {
    v = Value::array();
    ++pos_;
    skipSpace();
    if (eof()) return fail();
    if (t_[pos_] == ']') return ++pos_, true;
    for (;;) {
      skipSpace();
      Value item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skipSpace();
      if (eof()) return fail();
      if (t_[pos_] == ']') return ++pos_, true;
      if (t_[pos_] != ',') return false;
      ++pos_;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 on error (incomplete_ set at the end).
  long hex4() {
    long u = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(), -1;
      int h = hex(t_[pos_]);
      if (h < 0) return -1;
      u = u * 16 + h;
      ++pos_;
    }
    return u;
  }

  // Called on the opening quote; copies UTF-8 through, decodes escapes and leaves pos_ just past
  // the closing quote.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (eof()) return fail();
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') return ++pos_, true;
      // Control bytes must be escaped in a JSON string, so a raw newline inside one is an error.
      if (c < 0x20) return false;
      if (c != '\\') {
        auto [cp, len] = decodeUtf8(t_, pos_);
        // An invalid byte is replaced by U+FFFD and skipped alone, while a valid sequence is
        // copied as its own bytes. A UTF-8 sequence has at most four bytes, so only a tail shorter
        // than four bytes is tested as a possible cut sequence.
        if (cp == 0xFFFD && len == 1 && c >= 0x80) {
          // A sequence cut off by the end of a partial text may still complete.
          if (!atEnd_ && t_.size() - pos_ < 4 && truncatedPrefix()) return cut();
          appendUtf8(out, 0xFFFD);
        } else {
          out.append(t_.substr(pos_, len));
        }
        pos_ += len;
        continue;
      }
      ++pos_;
      if (eof()) return fail();
      // The byte after the backslash is consumed here, so every case below starts on the next
      // byte.
      char e = t_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          long u = hex4();
          if (u < 0) return false;
          char32_t cp = char32_t(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate pairs with a following low one; alone it is U+FFFD.
            std::size_t save = pos_;
            if (t_.size() - pos_ >= 2 && t_[pos_] == '\\' && t_[pos_ + 1] == 'u') {
              pos_ += 2;
              long lo = hex4();
              if (lo < 0) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
              } else {
                cp = 0xFFFD;
                pos_ = save;
              }
            } else if (!atEnd_ && (eof() || (t_.size() - pos_ == 1 && t_[pos_] == '\\'))) {
              // What follows may still be the "\u" of a low surrogate.
              return cut();
            } else {
              cp = 0xFFFD;
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low surrogate without a high one before it becomes U+FFFD.
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // Whether the bytes from pos_ to the end could begin a valid UTF-8 sequence.
  bool truncatedPrefix() {
    // Pads the tail with continuation bytes so the decoder sees a whole sequence; the tail is a
    // prefix when that decodes and needs more bytes than are left. For example, E2 82 padded
    // decodes as three bytes, and 3 > 2.
    std::string probe(t_.substr(pos_));
    probe.append(4, '\x80');
    auto [cp, len] = decodeUtf8(probe, 0);
    return !(cp == 0xFFFD && len == 1) && len > t_.size() - pos_;
  }

  bool digits() {
    std::size_t start = pos_;
    while (!eof() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    // Reports whether at least one digit was read, which the fraction and exponent require.
    return pos_ > start;
  }

  // Follows the JSON grammar: an optional minus, then a single 0 or a run starting with 1-9, then
  // an optional fraction and exponent. So "01" reads 0 and leaves "1", while "+1" and ".5" fail.
  bool numberToken(Value& v) {
    std::size_t start = pos_;
    if (t_[pos_] == '-') ++pos_;
    if (eof()) return fail();
    if (t_[pos_] == '0') {
      ++pos_;
    } else if (t_[pos_] >= '1' && t_[pos_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (!eof() && t_[pos_] == '.') {
      ++pos_;
      // A fraction or exponent without digits is incomplete at the end of the text ("1." or "1e-")
      // and an error elsewhere ("1.x").
      if (!digits()) return fail();
    }
    if (!eof() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (!eof() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digits()) return fail();
    }
    // More digits may follow in a text that has not ended yet.
    if (eof() && !atEnd_) return fail();
    v.kind = Value::Kind::Number;
    // The literal is kept so decodeInt can read whole numbers beyond 2^53 exactly:
    // 9007199254740993 keeps its last digit although the double rounds it.
    v.text = std::string(t_.substr(start, pos_ - start));
    // Can be infinite, as for 1e400; parseTree rejects such trees and parse accepts them.
    v.number = numberValue(v.text);
    return true;
  }

  std::string_view t_;
  bool atEnd_;
  std::size_t pos_ = 0;
  bool incomplete_ = false;
};

// Walks the tree recursively and is false as soon as any number is infinite or NaN.
bool allFinite(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number: return std::isfinite(v.number);
    case Value::Kind::Array: return std::all_of(v.items.begin(), v.items.end(), allFinite);
    case Value::Kind::Object:
      return std::all_of(v.members.begin(), v.members.end(), [](const auto& m) { return allFinite(m.second); });
    default: return true;
  }
}

bool decodeInt(const Value& v, std::int64_t& out) {
  if (v.kind != Value::Kind::Number) return false;
  // Empty text marks a number built in code; it is taken when whole and within 9.2e18, a bound
  // below 2^63, so the cast cannot overflow.
  if (v.text.empty()) {
    if (v.number != std::floor(v.number) || std::fabs(v.number) > 9.2e18) return false;
    out = static_cast<std::int64_t>(v.number);
    return true;
  }
  // A read number must be written as a plain integer, so 1.0 and 1e3 are refused although they are
  // whole; from_chars then rejects anything outside the int64 range.
  if (v.text.find_first_of(".eE") != std::string::npos) return false;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || ptr != v.text.data() + v.text.size()) return false;
  out = n;
  return true;
}

// A visitor over a Field's target: each overload checks the value's kind and writes through the
// pointer only when that check passes.
struct FieldDecoder {
  const Value& v;
  bool operator()(std::string* s) const {
    if (v.kind != Value::Kind::String) return false;
    *s = v.text;
    return true;
  }
  bool operator()(bool* b) const {
    if (v.kind != Value::Kind::Bool) return false;
    *b = v.boolean;
    return true;
  }
  bool operator()(std::int64_t* n) const { return decodeInt(v, *n); }
  bool operator()(double* d) const {
    if (v.kind != Value::Kind::Number) return false;
    *d = v.number;
    return true;
  }
  bool operator()(std::vector<std::string>* list) const {
    if (v.kind != Value::Kind::Array) return false;
    bool ok = true;
    // The list takes the array's length at once: string items are copied, null items stay empty
    // strings, and any other kind makes the result false while the remaining items are still
    // copied.
    list->assign(v.items.size(), std::string());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const Value& item = v.items[i];
      if (item.kind == Value::Kind::String)
        (*list)[i] = item.text;
      else if (item.kind != Value::Kind::Null)
        ok = false;
    }
    return ok;
  }
};

// Writes compact JSON recursively, adding no white space between tokens.
void writeTo(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::Number: out += number(v.number); break;
    case Value::Kind::String: out += quote(v.text); break;
    case Value::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeTo(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object: {
      std::vector<const std::pair<std::string, Value>*> order;
      for (const auto& m : v.members) order.push_back(&m);
      // Sorts pointers so the Value itself is left unchanged; std::string compares bytes as
      // unsigned, and stable_sort keeps equal keys in reading order. For members b, a, b2 (the
      // second b), the order is a, b, b2 and the output holds a and b2.
      std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool firstMember = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Of members with the same key, the last one read counts.
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        if (!firstMember) out += ',';
        firstMember = false;
        out += quote(order[i]->first);
        out += ':';
        writeTo(out, order[i]->second);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// from_chars gives the nearest double; when the value is out of range it leaves d unchanged, so
// strtod supplies the overflowed or underflowed result, for example infinity for "1e400".
double numberValue(std::string_view literal) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(literal).c_str(), nullptr);
  return d;
}

FirstValue parseFirst(std::string_view text, bool atEnd) { return Parser(text, atEnd).first(); }

// Only white space may follow the first value, so "1 2" and "{} x" fail, and an incomplete text
// fails like any other error.
std::optional<Value> parse(std::string_view text) {
  Parser p(text, true);
  FirstValue r = p.first();
  if (r.status != ParseStatus::Ok) return std::nullopt;
  p.skipSpace();
  if (p.pos() != text.size()) return std::nullopt;
  return std::move(r.value);
}

std::optional<Value> parseTree(std::string_view text) {
  auto v = parse(text);
  if (v && !allFinite(*v)) return std::nullopt;
  return v;
}

bool decodeRecord(const Value& v, std::initializer_list<Field> fields) {
  // Null leaves every field as it is and counts as success.
  if (v.kind == Value::Kind::Null) return true;
  if (v.kind != Value::Kind::Object) return false;
  bool ok = true;
  for (const auto& [key, member] : v.members) {
    for (const Field& f : fields) {
      // Each member goes to the first field whose key matches it ignoring ASCII letter case;
      // unmatched members are ignored, and a later duplicate overwrites an earlier one.
      if (!equalAsciiFold(key, f.key)) continue;
      // A wrong-typed member makes the result false, but the loop goes on, so the other members
      // are still taken.
      if (member.kind != Value::Kind::Null && !std::visit(FieldDecoder{member}, f.target)) ok = false;
      break;
    }
  }
  return ok;
}

std::string quote(std::string_view s) {
  static const char hexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hexDigits[c >> 4];
            out += hexDigits[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s, i);
    if (cp == 0xFFFD && len == 1)
      out += "\\ufffd";
    else if (cp == 0x2028)
      out += "\\u2028";
    else if (cp == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

// Lays out the shortest round-trip digits the way ECMAScript does. to_chars in scientific form
// supplies the digits and exponent, n is where the decimal point falls, and the branches below
// choose an integer, a fraction, a leading-zero form or an exponent form.
std::string number(double d) {
  if (!std::isfinite(d)) return "null";  // never produced by the reader's values
  // The comparison also catches -0, which is written as 0, as in ECMAScript.
  if (d == 0) return "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digitsText;
  for (char c : sci.substr(0, e))
    if (c != '.') digitsText += c;
  // atoi reads the signed exponent as to_chars writes it, such as "+20" or "-07".
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = int(digitsText.size());
  const int n = exp10 + 1;  // the decimal point stands after n digits
  // For 1e20, digits "1" and n = 21 give 1 followed by 20 zeros; 1e21 has n = 22 and falls through
  // to the exponent form.
  if (k <= n && n <= 21) {
    out += digitsText;
    out.append(std::size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digitsText.substr(0, std::size_t(n));
    out += '.';
    out += digitsText.substr(std::size_t(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(std::size_t(-n), '0');
    out += digitsText;
  } else {
    // For 1.5e-7, this gives "1.5e-7", and 1e21 gives "1e+21": the exponent is n - 1 with an
    // explicit sign.
    out += digitsText[0];
    if (k > 1) {
      out += '.';
      out += digitsText.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string write(const Value& v) {
  std::string out;
  writeTo(out, v);
  return out;
}

}  // namespace kc::json
