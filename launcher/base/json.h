// JSON as the launcher reads and writes it: files, HTTP bodies and replies.
//
// Reading: one value with white space around it (files) or the first value
// of a text (HTTP bodies); a byte-order mark is a syntax error; bytes that are
// not valid UTF-8 inside texts become U+FFFD. Records are filled from objects
// by decodeRecord: keys match without regard to letter case, the last of a
// duplicated key counts, null leaves a field as it is, and a value of the
// wrong type makes the whole read fail while the other keys are still taken.
//
// Writing: compact; object members in ascending byte order of their keys;
// "<", ">", "&", U+2028 and U+2029 escaped; numbers in the shortest
// round-trip form laid out as ECMAScript does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kc::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;                                   // Number: the value as a double (may be infinite when read)
  std::string text;                                    // String: the text; Number: the literal as read, if read
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in reading order

  // Defined in json.cpp, where Value is complete: clang would otherwise
  // instantiate the vectors of the still incomplete Value here.
  Value();

  static Value null() { return {}; }
  static Value fromBool(bool b);
  static Value fromNumber(double d);
  static Value fromString(std::string s);
  static Value array();
  static Value object();

  bool isObject() const { return kind == Kind::Object; }
  // The value of the last member named exactly `key`, or null.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // Replaces every member named `key` by one with `v`, or appends it.
  void set(std::string_view key, Value v);
};

enum class ParseStatus { Ok, Incomplete, Error };

struct FirstValue {
  ParseStatus status = ParseStatus::Error;
  Value value;
  std::size_t end = 0;  // offset just past the value when Ok
};

// Reads the first JSON value of `text`, after optional white space. Incomplete
// means the text ended inside the value; with atEnd a number that runs to the
// end of the text counts as complete.
FirstValue parseFirst(std::string_view text, bool atEnd = true);

// The whole text must be one value with nothing but white space around it.
std::optional<Value> parse(std::string_view text);

// Like parse, and every number must lie within the range of a double.
std::optional<Value> parseTree(std::string_view text);

// The value of a number literal as the reader takes it: the nearest double,
// infinite (or zero) beyond the range of a double.
double numberValue(std::string_view literal);

// A record field that decodeRecord fills. A double takes any number, an
// int64 only a whole one written without fraction or exponent.
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, std::int64_t*, double*, std::vector<std::string>*> target;
};

// Fills the fields from an object (null leaves them as they are). Returns
// false when `v` is neither an object nor null, or when a member had the wrong
// type; the members of the right type are taken all the same.
bool decodeRecord(const Value& v, std::initializer_list<Field> fields);

std::string quote(std::string_view s);  // a JSON string literal
std::string number(double d);           // ECMAScript number layout
std::string write(const Value& v);      // compact

}  // namespace kc::json
