/*
 * Renders a run's totals as Prometheus gauges and swaps them in as a whole file. The last success
 * time lives in that file alone, so previousLastSuccess has to read it before writeMetricsFile
 * replaces it; the caller carries the value over in RunMetrics. Probe and write build their
 * temporary name through the same helper, so the probe tries the very folder the write will use.
 * Failures come back as an Error naming the operation and the path.
 */
#include "report/metrics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/number.h"

namespace vardek {
namespace {

// Shared by the writer and the reader, so the name written is the name looked for in the next run.
constexpr std::string_view kLastSuccess = "vardek_last_success_timestamp_seconds";

// A file larger than this is not one of ours; only its start is read.
constexpr size_t kReadLimit = 64 * 1024;

void gauge(std::string* out, std::string_view name, std::string_view help,
           const std::string& value) {
  *out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", name, help, name, name, value);
}

std::string seconds(double v) {
  return fmt::format("{:.3f}", v);
}

std::string osError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

std::string metricsText(const RunMetrics& m) {
  const RunTotals& t = m.totals;
  std::string out;
  gauge(&out, "vardek_run_users", "Users the last run took from llindex.", std::to_string(t.user));
  gauge(&out, "vardek_run_logins", "Login entries the last run read.", std::to_string(t.log));
  gauge(&out, "vardek_run_stored", "Documents the last run stored, duplicate keys included.",
        std::to_string(t.stored));
  gauge(&out, "vardek_run_malformed",
        "Entries the last run reported as malformed or too large and deleted.",
        std::to_string(t.malformed));
  gauge(&out, "vardek_run_errors", "Inserts that failed in the last run.", std::to_string(t.err));
  gauge(&out, "vardek_run_removed", "Entries the last run deleted from Redis.",
        std::to_string(t.rem));
  gauge(&out, "vardek_run_duplicates", "Entries of the last run whose document was already stored.",
        std::to_string(t.dup));
  gauge(&out, "vardek_run_duration_seconds", "Time the last run took.", formatFloatPlain(t.stop));
  gauge(&out, "vardek_run_exit_status", "Exit status of the last run (0: success).",
        std::to_string(m.status));
  gauge(&out, "vardek_run_end_timestamp_seconds", "Unix time the last run ended.",
        seconds(m.endSeconds));
  gauge(&out, kLastSuccess, "Unix time of the last run that ended with status 0 (0: none known).",
        seconds(m.lastSuccess));
  // Without a figure the gauge is left out, since a 0 would read as an empty queue.
  if (m.backlog) {
    gauge(&out, "vardek_backlog_users", "Users waiting in llindex at the end of the last run.",
          std::to_string(*m.backlog));
  }
  return out;
}

double previousLastSuccess(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // skips whatever is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text(kReadLimit, '\0');
  size_t got = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  text.resize(got);
  // The trailing blank rules out longer names that begin alike; the HELP and TYPE lines start with
  // "#" and never match.
  const std::string prefix = std::string(kLastSuccess) + " ";
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.starts_with(prefix)) continue;
    const char* start = line.c_str() + prefix.size();
    char* stop = nullptr;
    const double v = std::strtod(start, &stop);
    // The number must fill the rest of the line: "12.500" gives 12.5, while "12.500 7", "nan" and
    // "-1" give 0.
    if (stop == start || *stop != '\0' || !std::isfinite(v) || v < 0) return 0;
    return v;
  }
  return 0;
}

namespace {

// The pattern of path's temporary file, for mkostemp: a leading dot and no
// ".prom" at the end, so the collector skips the file while it is written.
std::string tempPattern(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/m/run.prom" gives "/m/.run.prom.XXXXXX"; staying in the same folder keeps the later rename
  // within one file system.
  return folder + "." + base + ".XXXXXX";
}

}  // namespace

Error probeMetricsFile(const std::string& path) {
  struct stat st {};
  // A path that does not exist yet passes, as the first write creates it.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(fmt::format("{}: not a regular file", path));
  }
  std::string temp = tempPattern(path);
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error(osError("create", temp, errno));
  ::close(fd);
  ::unlink(temp.c_str());
  return {};
}

Error writeMetricsFile(const std::string& path, const std::string& text) {
  std::string temp = tempPattern(path);
  // mkostemp puts the real name into temp, which the later calls and messages use.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error(osError("create", temp, errno));
  // Takes the error number by value, because close and unlink may change errno.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error(osError(op, temp, err));
  };
  // mkostemp creates the file as 0600, and fchmod is not subject to the umask.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that a crash does not leave the new name on unwritten data.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error(osError("close", temp, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error(fmt::format("rename {} to {}: {}", temp, path, std::strerror(err)));
  }
  return {};
}

}  // namespace vardek
