#include "pipeline/popped.h"

#include <algorithm>
#include <utility>

#include "stores/redis.h"
#include "stores/redis_popped.h"

namespace vardek {

PoppedUsers::~PoppedUsers() {
  stop();
}

int64_t popBatchFor(int64_t workers) {
  return std::max(kPopBatch, 2 * workers);
}

void PoppedUsers::start(std::string token, Duration due, int64_t batch,
                        std::shared_ptr<RedisPool> pool) {
  stop();
  token_ = std::move(token);
  due_ = due;
  batch_ = std::max<int64_t>(1, batch);
  pool_ = std::move(pool);
  // A third of the due time, as the leases' renewals: a renewal that has to
  // wait for a slow server still has two thirds left.
  renewer_.start(due_ / 3, [this] { renewOnce(); });
}

void PoppedUsers::stop() {
  renewer_.stop();
}

std::vector<std::string> PoppedUsers::takeCleared() {
  MutexLock lock(mu_);
  return std::exchange(cleared_, {});
}

// A clearing whose command failed is tried again with the next one: clearing
// a record twice changes nothing.
void PoppedUsers::giveBackCleared(const std::vector<std::string>& users) {
  MutexLock lock(mu_);
  cleared_.insert(cleared_.end(), users.begin(), users.end());
}

bool PoppedUsers::takeQueued(Taken* out) {
  MutexLock lock(mu_);
  if (queue_.empty()) return false;
  out->user = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

// A queued user is taken without waiting for a pop under way; with none
// queued, the producer waits for that pop and takes from its batch, or pops
// the next batch itself.
PoppedUsers::Taken PoppedUsers::take(RedisConn& conn) {
  Taken out;
  if (takeQueued(&out)) return out;
  MutexLock pop(popMu_);
  if (takeQueued(&out)) return out;
  const std::vector<std::string> cleared = takeCleared();
  const RedisResult r = runPoppedScript(conn, popBatchCommand(token_, due_, batch_, cleared));
  out.sent = r.sent;
  std::vector<std::string> users;
  out.err = popBatchReply(r, &users);
  if (!out.err.ok()) {
    giveBackCleared(cleared);
    return out;
  }
  if (users.empty()) {
    out.err = Error("redis: nil returned", kRedisNil);
    return out;
  }
  MutexLock lock(mu_);
  for (const std::string& u : users) ++held_[u];
  out.user = users.front();
  queue_.insert(queue_.end(), users.begin() + 1, users.end());
  return out;
}

void PoppedUsers::finished(const std::string& user) {
  MutexLock lock(mu_);
  auto it = held_.find(user);
  if (it == held_.end()) return;
  if (--it->second > 0) return;
  held_.erase(it);
  cleared_.push_back(user);
}

Error PoppedUsers::putBackQueued(RedisConn& conn, std::vector<std::string>* notBack) {
  std::vector<std::string> users;
  {
    MutexLock lock(mu_);
    users.assign(queue_.begin(), queue_.end());
    queue_.clear();
  }
  notBack->clear();
  if (users.empty()) return Error();
  int64_t n = 0;
  const Error e = replyCount(runPoppedScript(conn, putBackCommand(token_, users)), "put back", &n);
  if (!e.ok()) {
    *notBack = std::move(users);
    return e;
  }
  // Their records are gone with the put-back: nothing is left to clear.
  MutexLock lock(mu_);
  for (const std::string& u : users) {
    auto it = held_.find(u);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }
  return Error();
}

Error PoppedUsers::clearFinished(RedisConn& conn) {
  const std::vector<std::string> cleared = takeCleared();
  if (cleared.empty()) return Error();
  std::vector<std::string> gone;
  const Error e = renewRecordsReply(
      runPoppedScript(conn, renewRecordsCommand(token_, due_, {}, cleared)), &gone);
  if (!e.ok()) giveBackCleared(cleared);
  return e;
}

bool PoppedUsers::owesRedis() {
  MutexLock lock(mu_);
  return !queue_.empty() || !cleared_.empty();
}

size_t PoppedUsers::queuedCount() {
  MutexLock lock(mu_);
  return queue_.size();
}

// One script for every record held and every clearing due. A failure is
// left to the next round; a record that came due meanwhile brings its user
// back (see the header).
void PoppedUsers::renewOnce() {
  std::vector<std::string> held;
  {
    MutexLock lock(mu_);
    for (const auto& [user, pops] : held_) held.push_back(user);
  }
  std::vector<std::string> cleared = takeCleared();
  if (held.empty() && cleared.empty()) return;
  std::unique_ptr<RedisConn> conn = pool_->borrow();
  std::vector<std::string> gone;
  const Error e = renewRecordsReply(
      runPoppedScript(*conn, renewRecordsCommand(token_, due_, held, cleared)), &gone);
  if (!e.ok()) giveBackCleared(cleared);
  conn->release();
}

}  // namespace vardek
