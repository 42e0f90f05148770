/*
 * Sets a reply header, replacing in place the value of any header with that name, ignoring ASCII
 * case.
 */
#include "exchange.h"

#include "text.h"

namespace kc {

void HelperResponse::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers)
    if (equalAsciiFold(n, name)) {
      v = value;
      return;
    }
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace kc
