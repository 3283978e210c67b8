// A backend that finds nothing, for builds without libftdi1. It names itself
// "stub" so that the host application refuses it.

#ifdef LINKWELL_STUB_BACKEND

#include "backend/backend.h"

namespace linkwell {
namespace {

class StubDriver final : public Driver {
 public:
  std::optional<std::vector<bridge_core::DeviceInfo>> list() override { return std::vector<bridge_core::DeviceInfo>{}; }
  OpenResult open(std::size_t, const bridge_core::DeviceInfo&) override {
    return OpenResult::failed(FT_DEVICE_NOT_FOUND);
  }
};

}  // namespace

std::unique_ptr<Driver> new_driver() { return std::make_unique<StubDriver>(); }

std::string_view backend_name() { return "stub"; }

}  // namespace linkwell

#endif  // LINKWELL_STUB_BACKEND
