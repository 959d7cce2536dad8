// One file's transfer into the staging folder, resumed where an earlier
// attempt stopped and hashed while it is written, and the progress reported.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/HubDigest.hpp"
#include "Platform/HubHttp.hpp"
#include "Platform/HubStaging.hpp"

namespace tavelo::hub {

inline constexpr double kProgressStep = 0.005;

class ProgressReporter {
 public:
  ProgressReporter(std::uint64_t total, const std::function<void(double)>& report) : total_(total), report_(report) {}

  // Reports are monotonic: a file started over does not move the bar back.
  void update(std::uint64_t completed, bool force) {
    if (!report_) return;
    double fraction = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(completed) / static_cast<double>(total_));
    fraction = std::max(fraction, last_);
    if (force || fraction >= last_ + kProgressStep || (fraction == 1.0 && last_ < 1.0)) {
      last_ = fraction;
      report_(fraction);
    }
  }

 private:
  std::uint64_t total_;
  const std::function<void(double)>& report_;
  double last_ = 0.0;
};

void downloadFile(Session& session, HashPool& pool, ProgressReporter& progress, std::uint64_t completedBefore,
                  const StagedFile& file, const std::string& url);

}  // namespace tavelo::hub
