// The body of POST /print, read in one pass as it arrives: only the members
// of the record are kept, every other value is checked and skipped
// without being built, and the base64 data is decoded while it streams in.
// Memory follows the slip, not the shape of the body.
//
// The result is the same as reading the first JSON value of the whole text
// (json::parseFirst) and filling the record from it (json::decodeRecord),
// however the body is cut into pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print.h"

namespace kc {

// RFC 4648 base64 (standard alphabet, padded; CR and LF skipped), a
// character at a time.
class Base64Decoder {
 public:
  void put(char c);
  // The bytes, or nothing when the text was not base64.
  std::optional<std::string> finish();
  void reset() { *this = Base64Decoder(); }

 private:
  std::string out_;
  char group_[4] = {};
  int n_ = 0;
  bool padded_ = false;
  bool bad_ = false;
};

// RFC 4648 base64, standard alphabet, padded; CR and LF are skipped.
std::optional<std::string> decodeBase64(std::string_view text);

// A JSON number literal, a character at a time (the characters of a valid
// literal), in bounded memory: its value comes out as json::numberValue gives
// it for the whole literal. Past the first keepDigits significant digits
// only whether any is not zero counts for the nearest double; an exponent
// far beyond a double's range is held at one that is still beyond it.
class NumberReader {
 public:
  static constexpr std::size_t keepDigits = 800;

  void put(char c);
  double value() const;
  void reset() { *this = NumberReader(); }

 private:
  std::string digits_;  // the significant digits, from the first that is not 0
  bool negative_ = false;
  bool beyond_ = false;    // a digit other than 0 after those kept
  std::uint8_t part_ = 0;  // 0 integer, 1 fraction, 2 exponent
  bool exponentNegative_ = false;
  std::int64_t point_ = 0;     // the value is 0.<digits_> * 10^(point_ +/- exponent_)
  std::int64_t exponent_ = 0;  // held at about a billion
};

// How long a confirmed print waits for the printer by default, and at most,
// in seconds as the body gives them.
constexpr double defaultPrintWait = double(defaultConfirmWait.count());
constexpr double maxPrintWait = double(maxConfirmWait.count());
// How long a held slip may wait by default, and at most, in seconds.
constexpr double defaultPrintKeep = 900;
constexpr double maxPrintKeep = 86400;

struct PrintRequest {
  bool ok = false;  // false: the body is not readable as the record
  std::string Printer;
  std::string IP;
  std::int64_t Port = 0;
  // The decoded "b64": empty when absent or null, nothing when not base64.
  std::optional<std::string> Data = std::string();
  // "confirm": whether the page wants to know that the slip was printed.
  bool Confirm = false;
  // "wait": seconds, as read (any JSON number, so possibly negative or
  // infinite); defaultPrintWait when absent or null. printWait() bounds it.
  double Wait = defaultPrintWait;
  // "job": the page's id for the job; nothing when absent or null.
  std::optional<std::string> Job;
  // "hold": keep the slip when its printer cannot print it now.
  bool Hold = false;
  // "keep": how long a held slip may wait, in seconds as read;
  // defaultPrintKeep when absent or null. printKeep() bounds it.
  double Keep = defaultPrintKeep;

  bool operator==(const PrintRequest&) const = default;
};

class PrintRequestDecoder {
 public:
  PrintRequestDecoder();

  // Takes the next bytes of the body. Returns how many it used: fewer than
  // given once the first JSON value has ended (or cannot be read), after
  // which done() is true and nothing more is looked at.
  std::size_t feed(std::string_view bytes);
  bool done() const;
  // The body ended (or the read limit was reached): the result.
  PrintRequest finish();

 private:
  enum class Mode : std::uint8_t;
  enum class Field : std::uint8_t { None, Printer, IP, Port, B64, Confirm, Wait, Job, Hold, Keep };

  bool step(unsigned char c);  // false once the value is over
  bool startValue(unsigned char c);
  bool afterValue();
  bool stringByte(unsigned char c);
  bool escaped(unsigned char c);
  bool codeUnit(std::uint32_t u);
  void emit(std::uint32_t cp);
  void emitByte(unsigned char b);
  bool numberByte(unsigned char c);
  bool numberEnd();
  void fail() { result_ = Result::Bad; }

  enum class Result : std::uint8_t { Reading, Done, Bad };
  Result result_ = Result::Reading;
  Mode mode_;
  std::vector<char> stack_;    // '{' or '[' of each open container
  bool inKey_ = false;         // the string being read is a key of the record
  Field field_ = Field::None;  // the record member whose value is being read
  Field valueField_ = Field::None;
  std::string key_;
  bool keyLong_ = false;
  // Texts: escapes, surrogates and UTF-8 sequences in progress.
  int hexLeft_ = 0;
  std::uint32_t hex_ = 0;
  std::uint32_t high_ = 0;  // a high surrogate waiting for its low half
  unsigned char utf8_[4] = {};
  int utf8Have_ = 0, utf8Need_ = 0;
  // Literals and numbers.
  const char* literal_ = nullptr;
  int literalPos_ = 0;
  int numberState_ = 0;
  std::string number_;  // the "port" literal, as far as it matters
  bool numberLong_ = false, numberFraction_ = false;
  NumberReader wait_;  // the "wait" or "keep" literal
  bool topNull_ = false;

  PrintRequest out_;
  Base64Decoder b64_;
  bool b64Seen_ = false;
};

// The request's wait held to [0, maxPrintWait] seconds, to the nearest
// millisecond.
std::chrono::milliseconds printWait(const PrintRequest& r);

// The request's keep held to [0, maxPrintKeep] seconds, whole seconds.
std::int64_t printKeep(const PrintRequest& r);

// Reads and decodes a body with `read` (the next bytes into a buffer; 0 at the
// end), at most `limit` bytes, stopping at the end of the first JSON value.
PrintRequest decodePrintRequest(const std::function<std::size_t(char*, std::size_t)>& read, std::size_t limit);

// A whole body, given in pieces (tests and fuzzing: any cut gives the same).
PrintRequest decodePrintRequest(const std::vector<std::string_view>& pieces, std::size_t limit);

}  // namespace kc
