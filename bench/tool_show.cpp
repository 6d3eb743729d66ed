// vardek_show URI DATABASE: prints each lastlogin_ collection of DATABASE with
// its document count and documents, for the demo.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "support/servers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vardek_show URI DATABASE\n");
    return 2;
  }
  vardek::test::MongoClient client(argv[1]);
  for (const std::string& name : client.collections(argv[2])) {
    auto docs = client.find(argv[2], name);
    fmt::print("  {}.{}: {} documents\n", argv[2], name, docs.size());
    for (const auto& d : docs) {
      fmt::print("    user={} protocol={} ip={} date={}\n", d.user, d.protocol, d.ip, d.dateMs / 1000);
    }
  }
  return 0;
}
