#include "control/resources.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vardek {
namespace {

constexpr int64_t kPerIndex = 3;
constexpr int64_t kMargin = 32;

}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are valid by now, so the open lands on fd. Where
    // /dev/null is missing, a read-only handle of the root folder holds the
    // place: writes to it fail without harm.
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) got = ::open("/", O_RDONLY | O_DIRECTORY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

int64_t descriptorsNeeded(int64_t concurrent) {
  return kPerIndex * concurrent + kMargin;
}

int64_t raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::numeric_limits<int64_t>::max();
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // An unlimited hard limit cannot be the soft one for descriptors; the
    // soft limit then stays as it is.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(lim.rlim_cur);
}

Error fileLimitRefusal(int64_t concurrent, int64_t limit) {
  if (concurrent <= 0 || descriptorsNeeded(concurrent) <= limit) return Error();
  const int64_t fits = std::max<int64_t>(0, (limit - kMargin) / kPerIndex);
  return Error(fmt::format(
      "-c {} needs up to {} open files ({} per worker index and {} more), above the open-file "
      "limit of {}; the largest -c that fits is {}\n",
      concurrent, descriptorsNeeded(concurrent), kPerIndex, kMargin, limit, fits));
}

}  // namespace vardek
