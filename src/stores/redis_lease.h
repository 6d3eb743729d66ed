// The per-user lease in Redis: the three server-side steps that keep copies of
// vardek on several hosts from handling one user at once, as commands to send
// on a RedisConn and conversions of their replies.
//
// A lease is a string key of its own, kLeasePrefix followed by the user name,
// whose value is the token of the run that holds it and which always carries
// an expiry. A copy that finds the lease held by another token leaves a mark,
// kAgainPrefix followed by the user name, with the lease's remaining lifetime;
// the holder's release deletes the mark and puts the name back into llindex.
// Each step is one Lua script, so it runs as one atomic step on the server:
//
//   acquire   take the lease (SET NX PX) and read the list window in the same
//             step, or, when another token holds it, leave the mark
//   renew     give the lease (and a mark) its full lifetime again, only while
//             the token is ours
//   release   drop the lease, only while the token is ours, and put the name
//             back into llindex when a mark was left
//
// A colon never occurs in a login name before its '@' (nor in a plain login),
// so no user's list key begins with "vardek:", and the two prefixes differ
// before their first user character: a lease key is never a user's list, and
// never the mark of another user.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "stores/redis.h"

namespace vardek {

inline constexpr std::string_view kLeasePrefix = "vardek:lease:";
inline constexpr std::string_view kAgainPrefix = "vardek:again:";

// "<host>:<pid>:<32 hex digits>": random per call, so two runs never share a
// token; the host name and the pid tell people whose lease they look at.
std::string newLeaseToken(std::string_view host);

// The lifetime in whole milliseconds, as the scripts take it (at least 1).
std::string leaseMillis(Duration lifetime);

// Acquire-or-mark, with the lrange of the user's list from index 1 to window
// folded in: one command, one round trip, replacing the plain lrange.
std::vector<std::string> leaseAcquireCommand(const std::string& user, const std::string& token,
                                             const std::string& millis, const std::string& window);

// The outcome of an acquire.
struct LeaseAcquired {
  // True when the lease is now this token's (also when the list could not be
  // read: the release then drops it as usual). False when another token
  // holds it; the mark is then left.
  bool held = false;
  // The elements read, in list order, when held and read.
  std::vector<std::string> logins;
  // The list could not be read (an error reply about the user's key); the
  // lease is held.
  Error listError;
};

// The reply of an acquire. An error result is a failure of the command itself
// (connection, or the script refused): then nothing is known of the lease.
Error leaseAcquireReply(const RedisResult& r, LeaseAcquired* out);

// Release-and-re-add.
std::vector<std::string> leaseReleaseCommand(const std::string& user, const std::string& token);

// What a release did.
enum class LeaseReleased {
  Dropped,  // the lease was ours and is gone; no mark
  ReAdded,  // ... and a mark was left: the name is back in llindex
  NotOurs,  // another token holds it (ours had run out); nothing changed
};

Error leaseReleaseReply(const RedisResult& r, LeaseReleased* out);

// Renew comparing the token.
std::vector<std::string> leaseRenewCommand(const std::string& user, const std::string& token,
                                           const std::string& millis);

// *ours is false when the lease is gone or another token's.
Error leaseRenewReply(const RedisResult& r, bool* ours);

}  // namespace vardek
