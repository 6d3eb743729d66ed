// vardek_show URI DATABASE [PREFIX]: prints each lastlogin_ collection of
// DATABASE with the documents whose user begins with PREFIX (all when it is
// not given), their login and store times in local time, for the demo.
#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "support/servers.h"

namespace {

// "YYYY-MM-DD HH:MM:SS" in local time, milliseconds after the point when
// withMs.
std::string localTime(int64_t ms, bool withMs) {
  time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  tm parts{};
  localtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  if (!withMs) return buf;
  return fmt::format("{}.{:03d}", buf, ((ms % 1000) + 1000) % 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: vardek_show URI DATABASE [PREFIX]\n");
    return 2;
  }
  const std::string prefix = argc == 4 ? argv[3] : "";
  vardek::test::MongoClient client(argv[1]);
  for (const std::string& name : client.collections(argv[2])) {
    std::vector<vardek::test::StoredLogin> docs;
    for (auto& d : client.find(argv[2], name)) {
      if (d.user.starts_with(prefix)) docs.push_back(std::move(d));
    }
    if (docs.empty()) continue;
    fmt::print("  {}.{}: {} documents\n", argv[2], name, docs.size());
    for (const auto& d : docs) {
      fmt::print("    user={} protocol={} ip={} date={} insert={}\n", d.user, d.protocol, d.ip,
                 localTime(d.dateMs, false), localTime(d.insertMs, true));
    }
  }
  return 0;
}
