#include "binding/watch_options.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "binding/napi_string.h"

namespace treewatch {
namespace {

using OptionResult = Result<void, BindingError>;

BindingError wrong_type(std::string_view name, std::string_view what) {
  return {BindingStatus::InvalidArg,
          "options." + std::string(name) + " must be " + std::string(what)};
}

Result<napi_valuetype, BindingError> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_status s = napi_typeof(env, value, &type); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  return type;
}

Result<napi_valuetype, BindingError> property_type(napi_env env,
                                                   napi_value object,
                                                   const char* name,
                                                   napi_value& value) {
  if (napi_status s = napi_get_named_property(env, object, name, &value);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  return type_of(env, value);
}

OptionResult read_persistent(napi_env env, napi_value value,
                             WatchOptions& options) {
  auto type = type_of(env, value);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined) return {};
  if (type.value() != napi_boolean) {
    return unexpected(wrong_type("persistent", "a boolean"));
  }
  bool flag = true;
  if (napi_status s = napi_get_value_bool(env, value, &flag); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  options.persistent = flag;
  return {};
}

// An AbortSignal is told by its shape, as Node.js does, so that a signal of
// another realm is accepted too.
OptionResult read_signal(napi_env env, napi_value value,
                         WatchOptions& /*options*/) {
  auto type = type_of(env, value);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined) return {};
  const BindingError refused = wrong_type("signal", "an AbortSignal");
  if (type.value() != napi_object) return unexpected(refused);
  napi_value member = nullptr;
  auto aborted = property_type(env, value, "aborted", member);
  if (!aborted) return unexpected(std::move(aborted).error());
  auto listen = property_type(env, value, "addEventListener", member);
  if (!listen) return unexpected(std::move(listen).error());
  if (aborted.value() != napi_boolean || listen.value() != napi_function) {
    return unexpected(refused);
  }
  return {};
}

OptionResult read_ignore(napi_env env, napi_value value,
                         WatchOptions& options) {
  auto type = type_of(env, value);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined) return {};
  const BindingError refused = wrong_type("ignore", "an array of strings");
  bool is_array = false;
  if (napi_status s = napi_is_array(env, value, &is_array); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  if (!is_array) return unexpected(refused);
  std::uint32_t length = 0;
  if (napi_status s = napi_get_array_length(env, value, &length);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status s = napi_get_element(env, value, i, &element);
        s != napi_ok) {
      return unexpected(BindingError::from_status(s));
    }
    auto element_type = type_of(env, element);
    if (!element_type) return unexpected(std::move(element_type).error());
    if (element_type.value() != napi_string) return unexpected(refused);
    auto text = read_string_arg(env, element);
    if (!text) return unexpected(std::move(text).error());
    options.ignore.push_back(std::move(text).value());
  }
  return {};
}

// Any whole number from 1 up to the largest that a double holds exactly.
OptionResult read_high_water_mark(napi_env env, napi_value value,
                                  WatchOptions& options) {
  auto type = type_of(env, value);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined) return {};
  const BindingError refused =
      wrong_type("highWaterMark", "a positive integer");
  if (type.value() != napi_number) return unexpected(refused);
  double number = 0;
  if (napi_status s = napi_get_value_double(env, value, &number);
      s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  constexpr double kLargestExact = 9007199254740991.0;
  if (!(number >= 1 && number <= kLargestExact) ||
      std::trunc(number) != number) {
    return unexpected(refused);
  }
  options.high_water_mark = static_cast<std::size_t>(number);
  return {};
}

OptionResult read_poll(napi_env env, napi_value value, WatchOptions& options) {
  auto type = type_of(env, value);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined) return {};
  const BindingError refused =
      wrong_type("poll", "'auto', 'always' or 'never'");
  if (type.value() != napi_string) return unexpected(refused);
  auto text = read_string_arg(env, value);
  if (!text) return unexpected(std::move(text).error());
  struct Mode {
    std::string_view name;
    PollMode mode;
  };
  constexpr Mode kModes[] = {{"auto", PollMode::Auto},
                             {"always", PollMode::Always},
                             {"never", PollMode::Never}};
  for (const Mode& mode : kModes) {
    if (text.value() == mode.name) {
      options.polling.mode = mode.mode;
      return {};
    }
  }
  return unexpected(refused);
}

OptionResult read_poll_interval(napi_env env, napi_value value,
                                WatchOptions& options) {
  auto type = type_of(env, value);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined) return {};
  const BindingError refused = wrong_type(
      "pollInterval", "a whole number of milliseconds from " +
                          std::to_string(kMinPollIntervalMs) + " to " +
                          std::to_string(kMaxPollIntervalMs));
  if (type.value() != napi_number) return unexpected(refused);
  double ms = 0;
  if (napi_status s = napi_get_value_double(env, value, &ms); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  // NaN fails both comparisons.
  if (!(ms >= kMinPollIntervalMs && ms <= kMaxPollIntervalMs) ||
      ms != static_cast<double>(static_cast<int>(ms))) {
    return unexpected(refused);
  }
  options.polling.interval_ms = static_cast<int>(ms);
  return {};
}

OptionResult read_poll_notice(napi_env env, napi_value value,
                              WatchOptions& options) {
  auto type = type_of(env, value);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined) return {};
  if (type.value() != napi_boolean) {
    return unexpected(wrong_type("pollNotice", "a boolean"));
  }
  bool flag = true;
  if (napi_status s = napi_get_value_bool(env, value, &flag); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  options.polling.notice = flag;
  return {};
}

struct OptionRule {
  const char* name;
  OptionResult (*read)(napi_env, napi_value, WatchOptions&);
};

// In the order they are checked.
constexpr OptionRule kOptionRules[] = {
    {"persistent", read_persistent},
    {"signal", read_signal},
    {"ignore", read_ignore},
    {"poll", read_poll},
    {"pollInterval", read_poll_interval},
    {"pollNotice", read_poll_notice},
    {"highWaterMark", read_high_water_mark},
};

}  // namespace

Result<WatchOptions, BindingError> read_watch_options(napi_env env,
                                                      napi_value options) {
  WatchOptions result;
  auto type = type_of(env, options);
  if (!type) return unexpected(std::move(type).error());
  if (type.value() == napi_undefined || type.value() == napi_null) {
    return result;
  }
  bool is_array = false;
  if (napi_status s = napi_is_array(env, options, &is_array); s != napi_ok) {
    return unexpected(BindingError::from_status(s));
  }
  if (type.value() != napi_object || is_array) {
    return unexpected(BindingError{BindingStatus::InvalidArg,
                                   std::string(kOptionsNotObjectReason)});
  }
  for (const OptionRule& rule : kOptionRules) {
    napi_value value = nullptr;
    if (napi_status s =
            napi_get_named_property(env, options, rule.name, &value);
        s != napi_ok) {
      return unexpected(BindingError::from_status(s));
    }
    if (auto read = rule.read(env, value, result); !read) {
      return unexpected(std::move(read).error());
    }
  }
  return result;
}

}  // namespace treewatch
