#include "report/influxdb.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/logger.h"
#include "base/number.h"
#include "base/percent.h"
#include "base/quote.h"

namespace vardek {
namespace {

// The write settings of the batch; the query carries them by these names.
const std::vector<std::pair<std::string, std::string>> kWriteParams = {
    {"consistency", ""}, {"db", "dovecot"}, {"precision", "s"}, {"rp", ""}};

constexpr long kTimeoutMs = 2000;  // the whole exchange: connect, send, answer

std::string escape(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme as written at the start of an address ("" when it has none):
// a letter, then letters, digits, "+", "-" or ".", then ":".
std::string_view schemeOf(std::string_view address) {
  if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return {};
  for (size_t i = 1; i < address.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (c == ':') return address.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// The address's query as name -> values, in the order given; pairs that do
// not decode are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name;
    std::string value;
    if (!queryUnescape(pair.substr(0, eq), &name)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), &value)) continue;
    params[name].push_back(value);
  }
  return params;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; empty when the URL has none.
std::string urlPart(CURLU* url, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(url, what, &part, 0) != CURLUE_OK || part == nullptr) return {};
  std::string out(part);
  curl_free(part);
  return out;
}

// Keeps the start of the answer's body, enough to name what the server
// refused; the rest is read and dropped.
constexpr size_t kBodyKept = 200;

// The start of an answer's body, up to keep bytes.
struct Answer {
  std::string body;
  size_t keep = kBodyKept;
};

size_t keepStart(char* data, size_t size, size_t n, void* out) {
  auto* answer = static_cast<Answer*>(out);
  std::string& body = answer->body;
  const size_t bytes = size * n;
  if (body.size() < answer->keep) body.append(data, std::min(bytes, answer->keep - body.size()));
  return bytes;
}

// The answer's body on one line, its control bytes as blanks.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Sets up one request on c: target, the method, the headers, the time limit,
// TLS checks, no proxy; the answer's start goes to *answer and curl's text
// of a failure to detail.
void setRequest(CURL* c, const std::string& target, const std::string* body, curl_slist* headers,
                Answer* answer, char* detail) {
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "InfluxDBClient");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keepStart);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
}

// Posts body to target once (a GET when body is null), without retry: an
// error when the exchange failed (including the time limit) or the answer is
// not 2xx. The start of the answer's body is left in *answer.
Error exchange(const std::string& target, const std::string* body, Answer* answer) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("out of memory");
  // "Name;" sends the header with an empty value; "Name:" removes curl's own.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type;");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  char detail[CURL_ERROR_SIZE] = {};
  setRequest(curl.get(), target, body, header_list.get(), answer, detail);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return Error(detail[0] != '\0' ? detail : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status / 100 == 2) return {};
  const std::string text = oneLine(answer->body);
  return Error(text.empty() ? fmt::format("status {}", status)
                            : fmt::format("status {}: {}", status, text));
}

Error post(const std::string& target, const std::string& body) {
  Answer answer;
  return exchange(target, &body, &answer);
}

// The value of the first "error" member of a JSON answer; empty when none.
std::string jsonError(const std::string& body) {
  constexpr std::string_view kKey = "\"error\":\"";
  const size_t at = body.find(kKey);
  if (at == std::string::npos) return {};
  const size_t from = at + kKey.size();
  return body.substr(from, body.find('"', from) - from);
}

}  // namespace

std::string pointLine(const StatsPoint& p) {
  constexpr std::string_view kTagSpecials = ", =";
  std::vector<std::pair<std::string, std::string>> tags = {
      {escape("server", kTagSpecials), escape(p.server, kTagSpecials)},
      {escape("domain", kTagSpecials), escape(p.domain, kTagSpecials)}};
  std::sort(tags.begin(), tags.end());

  std::string line = escape("tolvane", ", ");
  for (const auto& [key, value] : tags) {
    if (value.empty()) continue;
    line += fmt::format(",{}={}", key, value);
  }
  // Fields in name order.
  const RunTotals& t = p.totals;
  line += fmt::format(" dup={}i,err={}i,log={}i,rem={}i,stop={},user={}i", t.dup, t.err, t.log,
                      t.rem, formatFloatPlain(t.stop), t.user);
  line += fmt::format(" {}\n", p.start.time_since_epoch().count() / 1000000000);
  return line;
}

Error writeTarget(std::string_view address, std::string* target) {
  std::string scheme = lower(schemeOf(address));
  if (scheme != "http" && scheme != "https") {
    return Error(fmt::format(
        "Unsupported protocol scheme: {}, your address must start with http:// or https://",
        scheme));
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("out of memory");
  std::string text(address);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  // The address itself stays out of the message: it may carry a password.
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));

  auto params = parseQuery(urlPart(url.get(), CURLUPART_QUERY));
  for (const auto& [name, value] : kWriteParams) params[name] = {value};
  std::string query;
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      if (!query.empty()) query += '&';
      query += queryEscape(name) + '=' + queryEscape(value);
    }
  }

  std::string port = urlPart(url.get(), CURLUPART_PORT);
  *target = scheme + "://" + urlPart(url.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port) +
            "/write?" + query;
  return {};
}

namespace {

// Every value of the query parameter p (the password of InfluxDB's query
// authentication), as written in the address.
std::vector<std::string_view> queryPasswords(std::string_view address) {
  std::vector<std::string_view> out;
  const size_t question = address.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = address.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.starts_with("p=")) out.push_back(pair.substr(2));
  }
  return out;
}

// A server's or curl's error text as printed: the address's passwords (in
// the user information or the query, as written or decoded) masked, outside
// bytes escaped.
std::string shownError(std::string_view text, std::string_view address) {
  std::string out = maskedText(text, address);
  for (std::string_view written : queryPasswords(address)) {
    std::string decoded;
    if (queryUnescape(written, &decoded)) out = maskedSecret(out, decoded);
    out = maskedSecret(out, written);
  }
  return escaped(out);
}

}  // namespace

Error checkInflux(std::string_view address) {
  std::string target;
  if (Error e = writeTarget(address, &target); !e.ok()) return e;
  // The write's own query goes along: it carries InfluxDB's query
  // authentication (u and p) when the address has it.
  const size_t write = target.find("/write?");
  const std::string base = target.substr(0, write);
  const std::string params = target.substr(write + std::string_view("/write?").size());
  Answer answer;
  if (Error e = exchange(base + "/ping?" + params, nullptr, &answer); !e.ok()) {
    return Error("ping: " + shownError(e.message(), address));
  }
  const std::string& db = kWriteParams[1].second;
  answer = Answer{"", 2000};
  const std::string query =
      base + "/query?" + params + "&q=" + queryEscape("SHOW RETENTION POLICIES ON \"" + db + "\"");
  if (Error e = exchange(query, nullptr, &answer); !e.ok()) {
    return Error("query: " + shownError(e.message(), address));
  }
  if (std::string why = jsonError(answer.body); !why.empty()) {
    return Error(shownError(why, address));
  }
  return {};
}

std::string statsDatabase() {
  return kWriteParams[1].second;
}

void writeStats(const ReportTarget& to, const RunTotals& totals, TimePoint start) {
  if (to.debug) {
    writeOut(fmt::format("writing to influxdb server: {}", maskedInfluxAddress(to.influxdb)));
  }
  std::string target;
  if (Error e = writeTarget(to.influxdb, &target); !e.ok()) {
    writeOut(fmt::format("Error: {}\n", shownError(e.message(), to.influxdb)));
    return;
  }
  const StatsPoint point{to.hostname, to.database, totals, start};
  // Still fire-and-forget: nothing is retried and the run's status stays,
  // but a point the server did not take leaves one line.
  if (Error e = post(target, pointLine(point)); !e.ok()) {
    const std::string line =
        fmt::format("Influxdb write error: {}\n", shownError(e.message(), to.influxdb));
    if (to.debug) writeOut(line);
    logLine(line);
    tellJournal(line);
  }
}

}  // namespace vardek
