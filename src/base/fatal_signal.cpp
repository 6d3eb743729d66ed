#include "base/fatal_signal.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "base/logger.h"

namespace vardek {
namespace {

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

std::atomic<long> utcOffset{0};  // seconds east of UTC at installation

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "SIGABRT";
  }
}

// A fixed buffer that the handler fills without allocating.
struct Line {
  char text[96];
  size_t n = 0;

  void append(const char* s) {
    while (*s != '\0' && n < sizeof text) text[n++] = *s++;
  }
  void digits(long v, int width) {
    char d[20];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && k < 20);
    while (k < width && k < 20) d[k++] = '0';
    while (k > 0 && n < sizeof text) text[n++] = d[--k];
  }
  void put(char c) {
    if (n < sizeof text) text[n++] = c;
  }
};

// The log's prefix ("2006/01/02 15:04:05 ") of local seconds since the
// epoch, by the civil-from-days rule of the proleptic Gregorian calendar.
void prefix(Line* l, long local) {
  long days = local / 86400;
  long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const long z = days + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  l->digits(year, 4);
  l->put('/');
  l->digits(month, 2);
  l->put('/');
  l->digits(day, 2);
  l->put(' ');
  l->digits(secs / 3600, 2);
  l->put(':');
  l->digits(secs / 60 % 60, 2);
  l->put(':');
  l->digits(secs % 60, 2);
  l->put(' ');
}

void writeLine(int fd, const Line& l) {
  size_t done = 0;
  while (done < l.n) {
    const ssize_t w = ::write(fd, l.text + done, l.n - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

void message(Line* l, int sig) {
  l->append("Fatal signal ");
  l->append(signalName(sig));
  l->put('\n');
}

void onFatalSignal(int sig) {
  Line plain;
  // Under the journal the line fails the run like the others: "<3>".
  if (journalIsStderr()) {
    if (takeJournalOpenLine()) plain.put('\n');
    plain.append("<3>");
  }
  message(&plain, sig);
  writeLine(STDERR_FILENO, plain);
  const int log = logFd();
  if (log != STDERR_FILENO) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Line logged;
    prefix(&logged, static_cast<long>(now.tv_sec) + utcOffset.load());
    message(&logged, sig);
    writeLine(log, logged);
  }
  // The default action, raised again: pending until this handler returns,
  // since the signal is blocked while it runs; a fault would come back by
  // itself at the same instruction. One of the two ends outside the
  // process's one way out (the other is a stop not honoured in its grace
  // period): the process ends by the signal, so that the parent sees which
  // one it was, and nothing else of the run is safe to take from here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

void installFatalSignalHandlers() {
  // A sanitizer's own report says more than this line.
  if (kSanitizerBuild) return;
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) utcOffset.store(local.tm_gmtoff);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kFatal) ::sigaction(sig, &sa, nullptr);
}

}  // namespace vardek
