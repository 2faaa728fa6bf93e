#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace treewatch {

// One watcher configuration option with its value.
class WatcherConfig {
 public:
  enum class Option : std::uint8_t {
    OngoingEvents,
    PreciseEvents,
    NoticeEvents
  };

  static WatcherConfig ongoing_events(
      std::optional<std::chrono::nanoseconds> every);
  static WatcherConfig precise_events(bool on);
  static WatcherConfig notice_events(bool on);

  Option option() const { return option_; }
  // "PreciseEvents(false)", "OngoingEvents(None)", "OngoingEvents(Some(...))".
  std::string debug_text() const;

 private:
  WatcherConfig(Option o, std::optional<std::chrono::nanoseconds> d, bool f)
      : option_(o), duration_(d), flag_(f) {}
  Option option_;
  std::optional<std::chrono::nanoseconds> duration_;  // OngoingEvents only
  bool flag_;                                         // the other two
};

class WatchErrorKind {
 public:
  enum class Tag : std::uint8_t {
    Generic,
    Io,
    NoSuchPath,
    NoSuchWatch,
    InvalidConfiguration,
    WatchLimitReached,
  };

  static WatchErrorKind generic(std::string text);
  static WatchErrorKind io(std::error_code error);
  static WatchErrorKind no_such_path();
  static WatchErrorKind no_such_watch();
  static WatchErrorKind invalid_configuration(WatcherConfig config);
  static WatchErrorKind watch_limit_reached();

  Tag tag() const;
  // The kind's own message, without paths.
  std::string message() const;

 private:
  using Payload = std::variant<std::string,      // Generic
                               std::error_code,  // Io
                               std::monostate,   // NoSuchPath
                               std::monostate,   // NoSuchWatch
                               WatcherConfig,    // InvalidConfiguration
                               std::monostate>;  // WatchLimitReached
  explicit WatchErrorKind(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// The watcher's failure record: a kind and the paths it concerns.
class WatchError {
 public:
  explicit WatchError(WatchErrorKind kind) : kind_(std::move(kind)) {}

  WatchError& add_path(std::string_view path) {
    paths_.emplace_back(path);
    return *this;
  }

  const WatchErrorKind& kind() const { return kind_; }
  const std::vector<std::string>& paths() const { return paths_; }
  // The message, then " about " and the debug list when there are paths.
  std::string display() const;

 private:
  WatchErrorKind kind_;
  std::vector<std::string> paths_;
};

// ["a", "b"], each path in its escaped debug form.
std::string debug_list(const std::vector<std::string>& paths);

}  // namespace treewatch
