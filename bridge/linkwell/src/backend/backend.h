#pragma once
// The process's one device backend: a Driver lists ECUs and opens one as a
// Port. Both may be called from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/port.h"
#include "bridge_core/protocol.h"

namespace linkwell {

// A Port, or the status number that says why there is none.
struct OpenResult {
  std::unique_ptr<Port> port;
  Status status = FT_OK;

  static OpenResult failed(Status s) { return OpenResult{nullptr, s}; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // The devices present now, in the backend's order; none when the scan
  // could not be made (out of descriptors, say), which says nothing of what
  // is plugged in.
  virtual std::optional<std::vector<bridge_core::DeviceInfo>> list() = 0;
  // `index` is the entry's position in the list the caller just obtained,
  // `info` a copy of it; FT_DEVICE_NOT_FOUND when it can no longer be found.
  virtual OpenResult open(std::size_t index, const bridge_core::DeviceInfo& info) = 0;
};

// The backend this build carries: libftdi1 and libusb, or the stub that
// lists nothing (built with LINKWELL_STUB_BACKEND).
std::unique_ptr<Driver> new_driver();

// "libftdi" or "stub", as the banner and the version line name it.
std::string_view backend_name();

}  // namespace linkwell
