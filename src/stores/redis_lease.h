// The per-user lease in Redis: the server-side steps that keep copies of
// vardek on several hosts from handling one user at once, as commands to send
// on a RedisConn and conversions of their replies.
//
// A lease is a string key of its own, kLeasePrefix followed by the user name,
// whose value is the token of the run that holds it and which always carries
// an expiry. A copy that pops a user whose lease another token holds records
// the user in kAgainKey, a sorted set whose score is the end of that lease
// (the server's clock, Unix milliseconds): the name is owed back to llindex
// once that copy is done. The holder's release puts it back at once and
// clears the record; a holder that died leaves the record to come due, and
// the recovery step of any copy moves the due names back into llindex. Each
// step is one Lua script, so it runs as one atomic step on the server:
//
//   acquire   take the lease (SET PX), or, when another token holds it,
//             record the user; the lease is first tried with a plain
//             SET NX PX, and the script runs only when that finds the key
//   renew     give the lease its full lifetime again, only while the token is
//             ours
//   release   drop the lease, only while the token is ours, and put the name
//             back into llindex when the user was recorded
//   recover   put the names whose record came due back into llindex
//
// The record lives in llindex's hash slot ({llindex}) so that llindex and the
// record can be changed in one step on a Redis Cluster too, and a name leaves
// the record only after its sadd, in the same script: a step cut between the
// two leaves the name owed twice, never lost.
//
// On a Redis Cluster (a connection whose slotBound() holds) a script reaches
// the keys of one hash slot only, so the lease takes the user's slot:
// kLeasePrefix, then "{<slot tag>}" (redis_slot.h: the tag of the slot of
// the user's list key), then the user. Beside it, in the same slot, the
// mark (kMarkPrefix, the tag, the user) says that another copy popped the
// user while the lease was held. What touches llindex goes to llindex's node
// as a command of its own:
//
//   acquire   SET NX PX as above; when the key is there, first the record
//             (the user with the server's time plus one lifetime, by the
//             record script, on llindex's node), then the acquire script on
//             the user's node, which sets the mark when another token holds
//             the lease
//   release   drop the lease and the mark; "put back" (PutBack) when the
//             mark was there: the caller then sends leasePutBackCommands,
//             the sadd first and the record's removal after it, so that a
//             stop between the two leaves the name owed, never lost
//   renew     as above, on the key of the cluster's form
//   recover   as above: llindex and the record share llindex's slot
//
// The plain address keeps the keys and scripts above as they are.
//
// The scripts go out by their SHA-1 digest (EVALSHA), which Redis keeps once
// it has run a script's text; a server that does not know the digest (after
// a restart or a SCRIPT FLUSH) answers NOSCRIPT, and the command is sent
// again with the text (EVAL), which the server then keeps. Nothing is loaded
// ahead (no SCRIPT LOAD), so the only right the digests add is EVALSHA.
//
// A colon never occurs in a login name before its '@' (nor in a plain login),
// so no user's list key begins with "vardek:", and the lease prefix and the
// record differ before their first user character.
//
// Pure functions except runLeaseScript and leaseAcquireAndRead, which use
// the connection they are given; safe from any thread.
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
inline constexpr std::string_view kAgainKey = "vardek:again:{llindex}";
inline constexpr std::string_view kMarkPrefix = "vardek:again:";

// The key of user's lease: kLeasePrefix and the user, with the slot tag of
// the user's slot between them on a cluster.
std::string leaseKeyOf(const std::string& user, bool cluster);
// On a cluster: the key of the mark that another copy waited on user's lease.
std::string leaseMarkKey(const std::string& user);

// "<host>:<pid>:<32 hex digits>": random per call, so two runs never share a
// token; the host name and the pid tell people whose lease they look at.
std::string newLeaseToken(std::string_view host);

// The lifetime in whole milliseconds, as the scripts take it (at least 1).
std::string leaseMillis(Duration lifetime);

// True for the server's answer to a digest it does not know.
bool isNoScript(const Error& e);

// The EVAL form of one of the lease commands below (the script's text in
// place of its digest), to send when the EVALSHA form met NOSCRIPT.
std::vector<std::string> leaseScriptText(const std::vector<std::string>& bySha);

// Sends a lease command and, on NOSCRIPT, its EVAL form: one round trip when
// the server knows the script, two the first time.
RedisResult runLeaseScript(RedisConn& conn, const std::vector<std::string>& bySha);

// Acquire-or-record.
std::vector<std::string> leaseAcquireCommand(const std::string& user, const std::string& token,
                                             const std::string& millis);

// The reply of an acquire: *held is true when the lease is now this token's,
// false when another token holds it (the user is then recorded). An error
// result is a failure of the command itself (connection, or the script
// refused): then nothing is known of the lease.
Error leaseAcquireReply(const RedisResult& r, bool* held);

// What an acquire with its read gave.
struct LeasedRead {
  bool held = false;
  // The read's own result; the caller's to convert, and worth nothing unless
  // held.
  RedisResult read;
  // The results of the reads given behind it, in their order; the same.
  std::vector<RedisResult> also;
};

// Takes the user's lease and reads the user's list (read, the lrange) in one
// round trip when no copy holds it: a plain SET NX PX of the lease key, the
// read behind it in the same write, both replies read. Only when the key is
// there (another copy's lease, or one of this token whose release did not
// get through) does the acquire's script decide, with the read behind it
// again: a second round trip for a user that is contended, none more for
// the others. On NOSCRIPT the script and the read go once more, the script
// with its text.
//
// The read is not inside a script (a list read by a script costs Redis
// several times a plain LRANGE, its entries copied into Lua and back), and
// needs not be: Redis runs one connection's commands in order, so the read
// follows the acquire, and once the lease is this token's no other copy
// reads or deletes the list until it is released; a read behind an acquire
// that found the lease held is dropped unread. The error is the acquire's.
// The commands of also (the -once record's read) go behind the read in the
// same write, and their results into out->also.
Error leaseAcquireAndRead(RedisConn& conn, const std::string& user, const std::string& token,
                          const std::string& millis, const std::vector<std::string>& read,
                          LeasedRead* out, const std::vector<std::vector<std::string>>& also = {});

// Release-and-re-add, or on a cluster release-and-say-so.
std::vector<std::string> leaseReleaseCommand(const RedisConn& link, const std::string& user,
                                             const std::string& token);
// On a cluster, after a PutBack: the name back into llindex, then out of the
// record, one connection, in this order.
std::vector<std::vector<std::string>> leasePutBackCommands(const std::string& user);

// What a release did.
enum class LeaseReleased {
  Dropped,  // the lease was ours and is gone; the user was not recorded
  ReAdded,  // ... and it was: the name is back in llindex, the record cleared
  NotOurs,  // another token holds it (ours had run out); nothing changed
  PutBack,  // on a cluster: dropped, and another copy waited on it: the name
            // is owed to llindex (leasePutBackCommands)
};

Error leaseReleaseReply(const RedisResult& r, LeaseReleased* out);

// Renew comparing the token.
std::vector<std::string> leaseRenewCommand(const RedisConn& link, const std::string& user,
                                           const std::string& token, const std::string& millis);

// *ours is false when the lease is gone or another token's.
Error leaseRenewReply(const RedisResult& r, bool* ours);

// Moves at most limit names whose record came due back into llindex.
std::vector<std::string> leaseRecoverCommand(int64_t limit);

// The names moved, in the order of their records' ends.
Error leaseRecoverReply(const RedisResult& r, std::vector<std::string>* users);

}  // namespace vardek
