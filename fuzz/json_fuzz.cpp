// The JSON reader and writer on any bytes. Whatever reads as a tree is
// written back, and the written text reads as an equal tree and writes the
// same text again. The settings records go the same way: what decodes from
// a value is written as the product writes it, read back and decoded again,
// and must come out equal. Every number read a character at a time in
// bounded memory (as the /print body's "wait") has the tree's value.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "check.h"
#include "client.h"
#include "json.h"
#include "print_request.h"
#include "text.h"

using kc::fuzz::check;
using kc::json::Value;

namespace {

// Equal as JSON: numbers by value, objects by their last member of each key
// (the writer keeps only that one), texts byte for byte.
bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.boolean == b.boolean;
    case Value::Kind::Number: return a.number == b.number;
    case Value::Kind::String: return a.text == b.text;
    case Value::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
      return true;
    case Value::Kind::Object: {
      std::map<std::string_view, const Value*> ma, mb;
      for (const auto& [k, v] : a.members) ma[k] = &v;
      for (const auto& [k, v] : b.members) mb[k] = &v;
      if (ma.size() != mb.size()) return false;
      for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib)
        if (ia->first != ib->first || !same(*ia->second, *ib->second)) return false;
      return true;
    }
  }
  return false;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = kc::decodeUtf8(s, i);
    if (c == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

bool textsValid(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return validUtf8(v.text);
    case Value::Kind::Array:
      for (const auto& i : v.items)
        if (!textsValid(i)) return false;
      return true;
    case Value::Kind::Object:
      for (const auto& [k, m] : v.members)
        if (!validUtf8(k) || !textsValid(m)) return false;
      return true;
    default: return true;
  }
}

void treeRoundTrip(std::string_view text) {
  auto plain = kc::json::parse(text);
  auto tree = kc::json::parseTree(text);
  check(!tree || plain, "parseTree read a text that parse refused", text);
  if (plain) {
    auto first = kc::json::parseFirst(text, true);
    check(first.status == kc::json::ParseStatus::Ok && same(first.value, *plain), "parseFirst disagrees with parse",
          text);
    check(textsValid(*plain), "a text read holds bytes that are not UTF-8", text);
  }
  if (!tree) return;
  std::string written = kc::json::write(*tree);
  auto again = kc::json::parseTree(written);
  check(again.has_value(), "the written text does not read back", text, written);
  check(same(*tree, *again), "the written text reads as another value", text, written);
  std::string rewritten = kc::json::write(*again);
  check(rewritten == written, "writing twice gives another text", written, rewritten);
}

void numbersOneByOne(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number: {
      kc::NumberReader r;
      for (char c : v.text) r.put(c);
      const double d = r.value();
      check(d == v.number && std::signbit(d) == std::signbit(v.number),
            "a number read a character at a time has another value", v.text, kc::json::number(d));
      return;
    }
    case Value::Kind::Array:
      for (const auto& i : v.items) numbersOneByOne(i);
      return;
    case Value::Kind::Object:
      for (const auto& m : v.members) numbersOneByOne(m.second);
      return;
    default: return;
  }
}

// client.json: read by readClient's decoding, written by clientText.
void clientRoundTrip(const Value& v) {
  kc::ClientConf c;
  if (!kc::json::decodeRecord(v, {{"mode", &c.Mode}, {"address", &c.Address}, {"port", &c.Port}, {"name", &c.Name}}))
    return;
  std::string text = kc::clientText(c);
  auto back = kc::json::parse(text);
  check(back.has_value(), "client.json as written does not read", text);
  kc::ClientConf d;
  check(
      kc::json::decodeRecord(*back, {{"mode", &d.Mode}, {"address", &d.Address}, {"port", &d.Port}, {"name", &d.Name}}),
      "client.json as written does not decode", text);
  check(c.Mode == d.Mode && c.Address == d.Address && c.Port == d.Port && c.Name == d.Name,
        "client.json reads back other fields", text);
}

// kelmor-print.json's origins and the other record field kinds, written
// through the generic writer.
void recordRoundTrip(const Value& v) {
  std::vector<std::string> origins;
  std::string printer;
  bool desktop = false;
  std::int64_t port = 0;
  double wait = 8;
  if (!kc::json::decodeRecord(
          v, {{"origins", &origins}, {"printer", &printer}, {"desktop", &desktop}, {"port", &port}, {"wait", &wait}}))
    return;
  Value out = Value::object();
  Value list = Value::array();
  for (const auto& o : origins) list.items.push_back(Value::fromString(o));
  out.set("origins", std::move(list));
  out.set("printer", Value::fromString(printer));
  out.set("desktop", Value::fromBool(desktop));
  // Whole numbers beyond 2^53 have no exact double: the writer cannot keep them.
  if (std::llabs(port) <= (std::int64_t(1) << 53)) out.set("port", Value::fromNumber(double(port)));
  // Nor has JSON a text for an infinite number.
  if (std::isfinite(wait)) out.set("wait", Value::fromNumber(wait));
  std::string text = kc::json::write(out);
  auto back = kc::json::parse(text);
  check(back.has_value(), "a written record does not read", text);
  std::vector<std::string> origins2;
  std::string printer2;
  bool desktop2 = false;
  std::int64_t port2 = std::llabs(port) <= (std::int64_t(1) << 53) ? 0 : port;
  double wait2 = std::isfinite(wait) ? 0 : wait;
  check(
      kc::json::decodeRecord(
          *back,
          {{"Origins", &origins2}, {"PRINTER", &printer2}, {"desktop", &desktop2}, {"port", &port2}, {"WAIT", &wait2}}),
      "a written record does not decode", text);
  check(origins == origins2 && printer == printer2 && desktop == desktop2 && port == port2 && wait == wait2,
        "a written record reads back other fields", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  treeRoundTrip(text);
  if (auto v = kc::json::parse(text)) {
    numbersOneByOne(*v);
    clientRoundTrip(*v);
    recordRoundTrip(*v);
  }
  return 0;
}
