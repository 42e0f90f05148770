/*
 * Accepts a door word only when it is non-empty, short enough, and printable ASCII without space.
 */
#include "door.h"

namespace kc {

bool doorWordOK(std::string_view word) {
  if (word.empty() || word.size() > maxDoorWord) return false;
  for (char c : word)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace kc
