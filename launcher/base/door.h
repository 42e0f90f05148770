// A door: a named signal between the processes of one user on one computer.
// A process holds the door open and says who it is (its process id and a
// short word, such as its build); another process of the same user opens
// the door, reads who holds it, and may ask that process, by its id, to
// leave, saying its own word. The holder decides; the asker learns the
// decision, and may then wait until the holder's process has ended. No other
// user can open the door, and every step has a time limit: a knock that its
// asker gave up (or withdrew) before the holder read it is ignored, never
// acted on later.
//
// Windows (door_windows.cpp): objects in the session's own namespace
// ("Local\"), named with the user's SID and allowing that user alone: a
// record of the holder, and per holder a mailbox with its knock and answer
// events, named with the holder's process id.
// Linux (door_posix.cpp): an abstract unix socket named with the user's id.
// It lives in the network namespace, as the helper port does, and needs no
// folder that another user could take first; both sides check the other's
// user. The holder keeps the connection of the knock it took open until its
// process ends, so the asker sees the end as the connection's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kc {

// At most this long each: connecting to a door (its queue may be full, its
// holder stopped), the holder saying who it is, and the asker's question
// after that (the holder then drops the connection).
constexpr std::chrono::milliseconds doorStep{1000};

// A word longer than this, or with bytes other than printable ASCII but
// space, is not said.
constexpr std::size_t maxDoorWord = 32;

// Who holds a door.
struct DoorHolder {
  std::uint64_t process = 0;
  std::string word;
};

class Door {
 public:
  // Decides, on the door's own thread, a knock that names this process, with
  // the asker's word: true when this process would leave. Deciding does
  // nothing yet: the asker may give up meanwhile.
  using Leave = std::function<bool(std::string_view askerWord)>;
  // Once the asker has been told "leaves" (an asker that gave up before the
  // answer reached it is never told, and the holder then stays), the door
  // closes (its name is free for the next holder) and this is called on the
  // door's thread, with the asker's word: the process stops serving.
  using Gone = std::function<void(std::string_view askerWord)>;
  // Holds the door `name`, saying `word`. Null when it cannot be held; `why`
  // then says why.
  static std::unique_ptr<Door> hold(const std::string& name, const std::string& word, Leave leave, std::string& why,
                                    Gone gone = nullptr);
  // Stops taking knocks and frees the name (a knock already taken stays
  // taken: this process is leaving).
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  struct State;

 private:
  explicit Door(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// An opened door of this user: who holds it, and a question to that holder.
class Knock {
 public:
  ~Knock();
  Knock(const Knock&) = delete;
  Knock& operator=(const Knock&) = delete;

  // Opens the door `name` and reads who holds it. Null when there is no such
  // door, it is not this user's, or its holder did not say who it is within
  // doorStep; `why` then says which.
  static std::unique_ptr<Knock> open(const std::string& name, std::string& why);

  const DoorHolder& holder() const;

  enum class Answer {
    leaves,  // the holder has stopped serving and closed its door
    stays,   // the holder refused
    none,    // no answer within the limit: the question is withdrawn
  };
  // Asks the holder, named by its process id, to leave for `word`. Asks once.
  Answer ask(std::string_view word, std::chrono::milliseconds limit);

  // After `leaves`: waits up to `limit` for the holder's process to end;
  // true once it has.
  bool waitGone(std::chrono::milliseconds limit);

  struct State;
  explicit Knock(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> state_;
};

// Where the door lives, for messages and tests: the socket's abstract name
// with a leading "@" (Linux), the name of the holder's record (Windows);
// empty when there is no place for it.
std::string doorPath(const std::string& name);

// Whether `word` can be said at a door.
bool doorWordOK(std::string_view word);

}  // namespace kc
