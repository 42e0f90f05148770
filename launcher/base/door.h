// A door: a named signal between the processes of one user on one computer.
// A process holds the door open; another process of the same user knocks on
// it, and may then wait until the holder has gone. No other user can knock.
//
// Windows (door_windows.cpp): a knock event and a presence mutex in the
// session's own namespace, both allowing the current user alone; the holder
// keeps the mutex until its process ends, so waiting for it waits for the end.
// POSIX (door_posix.cpp): a unix socket in a folder of the user's alone
// ($XDG_RUNTIME_DIR, else a 0700 folder of its own under /tmp); both sides
// check the other's user, and the holder keeps the knocker's connection open
// until its process ends, so the knocker sees the end as the connection's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kc {

class Door {
 public:
  // Holds the door `name` open for knocks of the same user; `onKnock` runs
  // on the door's own thread at the first knock. Null when it cannot be held.
  // Another process's door of the same name is taken over once that process
  // has ended.
  static std::unique_ptr<Door> hold(const std::string& name, std::function<void()> onKnock);
  // Stops waiting for knocks (a knock already answered stays answered).
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  struct State;

 private:
  explicit Door(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A knock that reached the holder of a door.
class Knock {
 public:
  ~Knock();
  Knock(const Knock&) = delete;
  Knock& operator=(const Knock&) = delete;
  // Waits up to `limit` for the holder's process to end; true once it has.
  bool waitGone(std::chrono::milliseconds limit);

  struct State;
  explicit Knock(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> state_;
};

// Knocks on the door `name` of this user. Null when there is no such door,
// or it is not this user's; `why` then says which.
std::unique_ptr<Knock> knock(const std::string& name, std::string& why);

// Where the door lives: the socket's path (POSIX), the knock event's name
// (Windows); empty when there is no place for it.
std::string doorPath(const std::string& name);

}  // namespace kc
