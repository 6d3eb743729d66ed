/*
 * Runs a private influxd for the tests. The constructor writes a configuration into a fresh
 * folder, starts the process, waits until /ping answers and creates the dovecot database. Start-up
 * and query share one curl helper, and the destructor stops the process before it removes the
 * folder.
 */
#include "support/influx_server.h"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/server_process.h"
#include "support/servers.h"

namespace vardek::test {
namespace {

constexpr const char* kInfluxd = "/usr/bin/influxd";

// curl may deliver a body in several pieces, hence the append. Returning fewer bytes than were
// given would make it fail the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One HTTP request to the server: POST with a form body when form is not
// empty, else GET. Gives the status (0 when no answer) and the body.
long request(const std::string& url, const std::string& form, std::string* body) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return 0;
  body->clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment from taking requests meant for the local server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  // curl keeps this pointer without copying the text, so form has to live until the request is
  // performed.
  if (!form.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

// Unescaped, an & or + in a statement would be read as form syntax; "a&b" is sent as "a%26b".
std::string formEscape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace

InfluxServer::InfluxServer() {
  dir_ = makeServerDir("vardek-influx");
  port_ = freePort();
  // The two listeners of the one process need different ports, so a tie is drawn again.
  int rpcPort = freePort();
  while (rpcPort == port_) rpcPort = freePort();

  std::string config = dir_ + "/influxdb.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // influxd is started.
  std::ofstream(config) << "reporting-disabled = true\n"
                        << "bind-address = \"127.0.0.1:" << rpcPort << "\"\n"
                        << "[meta]\n  dir = \"" << dir_ << "/meta\"\n"
                        << "[data]\n  dir = \"" << dir_ << "/data\"\n"
                        << "  wal-dir = \"" << dir_ << "/wal\"\n"
                        << "  query-log-enabled = false\n"
                        << "[retention]\n  enabled = false\n"
                        << "[shard-precreation]\n  enabled = false\n"
                        << "[monitor]\n  store-enabled = false\n"
                        << "[subscriber]\n  enabled = false\n"
                        << "[continuous_queries]\n  enabled = false\n"
                        << "[http]\n  enabled = true\n"
                        << "  bind-address = \"127.0.0.1:" << port_ << "\"\n"
                        << "  log-enabled = false\n";

  std::string logPath = dir_ + "/influxd.log";
  pid_ = spawnServer({kInfluxd, "-config", config}, logPath);
  std::string body;
  awaitServer(&pid_, "influxd", logPath,
              [&] { return request(url() + "/ping", "", &body) == 204; });
  if (request(url() + "/query", "q=" + formEscape("CREATE DATABASE dovecot"), &body) != 200) {
    failSetup("CREATE DATABASE dovecot: " + body);
  }
}

InfluxServer::~InfluxServer() {
  stopServer(&pid_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string InfluxServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// epoch=s asks for times as whole Unix seconds. A status other than 200 comes back as text in
// place of the result, starting with "HTTP 0" when there was no answer.
std::string InfluxServer::query(const std::string& statement, const std::string& db) {
  std::string body;
  long status =
      request(url() + "/query?epoch=s&db=" + formEscape(db), "q=" + formEscape(statement), &body);
  if (status != 200) return "HTTP " + std::to_string(status) + ": " + body;
  return body;
}

}  // namespace vardek::test
