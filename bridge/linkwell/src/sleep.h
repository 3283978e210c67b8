#pragma once
// Keeping the machine awake while an ECU session is open: a logind "idle"
// inhibitor lock, held for as long as the SleepAssertion lives.

#include <functional>
#include <memory>
#include <string_view>

namespace linkwell {

class SleepAssertion {
 public:
  virtual ~SleepAssertion() = default;

  // Takes the inhibitor under the given name; nothing (after one line on
  // standard error) when there is no system bus or logind refuses.
  static std::unique_ptr<SleepAssertion> acquire(std::string_view name);
};

// How the bridge takes its assertion; tests count instead of asking logind.
using SleepAcquirer = std::function<std::unique_ptr<SleepAssertion>(std::string_view name)>;

inline constexpr std::string_view kSessionAssertionName = "Orvane ECU session active";

}  // namespace linkwell
