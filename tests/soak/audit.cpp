#include "audit.h"

#include <map>
#include <sstream>

#include "support/e2e.h"
#include "support/servers.h"

namespace vardek::soak {

namespace {

// The text between after and the first until behind it; "" when absent.
std::string between(const std::string& line, const std::string& after, const std::string& until) {
  const size_t from = line.find(after);
  if (from == std::string::npos) return "";
  const size_t start = from + after.size();
  const size_t end = line.find(until, start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A pass is begun by its first page's PROD line and goes on after an LREM
// line while its last page was a full one (more pages may follow).
void passesOpen(const std::string& output, std::set<std::string>* open) {
  constexpr int64_t kFullPage = 1000;
  std::map<std::string, int64_t> lastPage;  // the entries of the pass's last page read
  std::map<std::string, bool> reading;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PROD (", 0) == 0) {
      const std::string user = between(line, "user=", " login=");
      lastPage[user] = std::stoll(between(line, " login=", " "));
      reading[user] = true;
    } else if (line.rfind("LREM (", 0) == 0) {
      const std::string user = between(line, "): ", " - ");
      reading[user] = false;
    }
  }
  for (const auto& [user, busy] : reading) {
    if (busy || lastPage[user] >= kFullPage) open->insert(user);
  }
}

void readLog(const std::string& log, Evidence* e) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" Not back in llindex: ") != std::string::npos) {
      e->named.insert(between(line, " Not back in llindex: ", " - "));
    } else if (line.find(" Pop reply lost: ") != std::string::npos) {
      ++e->popsLost;
    } else if (line.find(" Insert retried: ") != std::string::npos) {
      e->retried += std::stoll(between(line, " Insert retried: ", " "));
    } else if (line.find(" Redis error: failover: ") != std::string::npos) {
      ++e->failedOver;
    }
  }
}

}  // namespace

Evidence gather(const Fleet& fleet, int hosts) {
  Evidence e;
  for (const RunRecord& r : fleet.records()) {
    if (r.killed || r.hung) passesOpen(test::readFile(r.output), &e.inFlightAtKill);
  }
  for (int h = 0; h < hosts; ++h) readLog(test::readFile(fleet.logFile(h)), &e);
  return e;
}

std::set<std::string> leftWithEntries(RedisView& client, const std::set<std::string>& users) {
  std::set<std::string> left;
  for (const std::string& u : users) {
    // The head, index 0, is never read: only what lies behind it waits.
    if (std::stoll(client.cmd({"LLEN", u})) > 1) left.insert(u);
  }
  return left;
}

Found capture(RedisView& client, const std::string& mongoUri, const std::set<std::string>& users) {
  Found f;
  for (const std::string& u : users) {
    const std::vector<std::string> list = client.list({"LRANGE", u, "0", "-1"});
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == test::kHead) continue;
      ++f.listed[loginKey(u, list[i])];
      if (i == 0) ++f.atHead;
    }
  }
  test::MongoClient mongo(mongoUri);
  for (const std::string& coll : mongo.collections("lastlogin")) {
    for (const test::StoredLogin& d : mongo.find("lastlogin", coll)) {
      const std::string text = d.protocol + ":" + std::to_string(d.dateMs / 1000) + ":" + d.ip;
      ++f.stored[loginKey(d.user, text)];
      ++f.documents;
    }
  }
  return f;
}

std::vector<std::string> vardekKeys(RedisView& client) {
  // A -once record stays, with its list's expiry, while its list does: the
  // copies it counts may still stand there (at the head, which no pass
  // reads), and the next pass numbers on from it. Any other key, or a record
  // without its list or its expiry, is left over. On a cluster the record's
  // name carries the user's slot tag in braces before the user.
  static constexpr std::string_view kOnce = "vardek:once:";
  std::vector<std::string> left;
  for (std::string& key : client.keys("vardek:*")) {
    if (key.starts_with(kOnce)) {
      std::string user = key.substr(kOnce.size());
      if (user.starts_with("{") && user.find('}') != std::string::npos) {
        user = user.substr(user.find('}') + 1);
      }
      if (client.cmd({"EXISTS", user}) == "1" && std::stoll(client.cmd({"TTL", key})) > 0) continue;
    }
    left.push_back(std::move(key));
  }
  return left;
}

}  // namespace vardek::soak
