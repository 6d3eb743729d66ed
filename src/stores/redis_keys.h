// Every key a run reads or writes, in one place: the keys of one user and
// those that all users share. Whatever asks about the keys of a run (the
// check's ACL DRYRUN, the test that grants a user exactly these) takes them
// from here, so a new key of a user goes here and nowhere else first: a run
// that touches a key this list lacks fails that test, and a key in the list
// that the check does not ask about fails the check's.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace vardek {

// What the run's form changes in its keys.
struct KeyForm {
  bool cluster = false;  // a redis-cluster:// address: the lease keys carry the slot tag
  bool lease = false;    // -lease: the lease keys and the record of users owed back
  bool once = false;     // -once: the record of the copies a pass stored
};

// The keys of one user that a run reads or writes; a key the form does not
// use is empty.
struct UserKeys {
  std::string list;   // the user's list of login entries: the user's name
  std::string lease;  // -lease: the user's lease (redis_lease.h)
  std::string mark;   // -lease on a cluster: the mark beside the lease
  std::string once;   // -once: the record of the copies stored (redis_once.h)

  // The keys set, in the order above.
  std::vector<std::string> all() const;
  // A copy with every key set replaced by key: the same commands, asked
  // about another key.
  UserKeys replacedBy(const std::string& key) const;
};

UserKeys userKeysOf(const std::string& user, KeyForm form);

// The keys every user's pass shares: llindex, the record of the users popped
// and not finished (redis_popped.h), and with -lease the record of the users
// owed back to it.
std::vector<std::string> sharedKeys(KeyForm form);

}  // namespace vardek
