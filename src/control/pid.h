// The PID file guard: keeps a second copy of vardek from running beside one
// that is already running. A running copy holds an exclusive flock on the PID
// file for the whole run, and the lock alone decides: at start-up Write
// refuses to go on when another process holds it, and otherwise stores the
// own id, in decimal and nothing else. A file nobody holds is stale, whatever
// process now has the id it names; what runs under that id is read from
// /proc/<id>/cmdline for the line that says so. Every end of a run that wrote
// the file deletes it with Remove, which unlinks before it lets go of the
// lock, so that a copy starting meanwhile never locks a file that is about to
// leave the path. Only SIGKILL or a crash leaves a file behind, and the next
// start takes it as stale.
//
// The guard runs on the main thread only (start-up and final clean-up).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vardek {

// The identity of a file (device and inode), to tell whether two paths, or
// one path at two moments, name the same file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool set = false;  // false: no file; is() never holds

  bool is(const struct stat& st) const;
  static FileId of(const struct stat& st);
};

// Where Write puts the line of a refusal (always on standard error as well).
enum class RefusalLine { ToLog, ToStandardOutput };

// The record keeps the field names that the system's messages speak of (the
// "PID {<PID> <PIDFile>} used by" line prints the record): the field PID
// shares the struct's name. C++ allows a data member named like its
// class as long as the class has no user-declared constructor, which is why
// PID has none. Inside the struct the name PID means the field.
struct PID {
  // Process id read from an existing PID file, as text, with every trailing
  // line feed dropped; empty until check has run and when the file is
  // missing or unreadable.
  std::string PID;
  // Path of the PID file; the run driver copies opts.Pidfile into it.
  std::string PIDFile;
  // The program whose command line makes a live holder of the id one of
  // ours (readCmd); the run driver copies opts.Exe into it.
  std::string Exe;
  // The open log file, which must not serve as the PID file too; the run
  // driver sets it before Write.
  FileId logFile;
  // The file that Write wrote; Remove deletes nothing else.
  FileId written;
  // The descriptor that holds the lock, from Write until Remove; -1 before.
  int lockFd = -1;

  // Reads PIDFile into PID; true when it names a live process other than
  // this one (see readCmd). Write calls it, with the lock held, only for the
  // line that tells what now runs under a stale id. A missing or unreadable file, or one that holds
  // the own id (left by an earlier process with the same id), gives false and
  // no message.
  bool check();

  // Looks up the command line of the process whose id is in PID. False, with
  // the "cmdline error: " line on standard output, when there is no such
  // process. True otherwise; when the command line does not contain Exe
  // the "PID {..} used by .." line is printed on standard output first, as a
  // live process of another program blocks the start too.
  //
  // Only a plain decimal process id (digits, no sign, no leading zero, not
  // zero, within pid_t) is ever put into the /proc path. Any other text -
  // empty, "self", "../1", " 12", "12\r" - names no live process: a PID file
  // written by Write never holds it, so such a file counts as stale and is
  // overwritten, and it cannot reach another /proc entry than a process's.
  bool readCmd();

  // Refuses with the "Running: " line (with the holder's id) when another
  // process holds the lock on the file, the error's code status::kRunning;
  // or with the "PID file error: " line when the file cannot be opened or
  // locked or is no regular file of its own (a symbolic link, which is not
  // followed; a device, FIFO or directory; the log file), the code
  // status::kPidFile. The line is written (where sends it to the log or
  // standard output, and it goes to standard error too) and is the error's
  // message; the caller ends the run with the code. Otherwise the file is
  // opened without truncating, locked, checked to be still the file at the
  // path (the same inode; else opened again), and only then truncated and
  // given the own process id; the lock stays held. The open never waits (a
  // FIFO fails at once).
  Error Write(RefusalLine where);

  // Deletes PIDFile when it is still the file Write wrote (same device and
  // inode, a regular file holding the own id); otherwise, or when deleting
  // fails, prints the "RM file error: " line on standard output and leaves
  // the path alone. Then lets go of the lock. Nothing else follows from a
  // failure.
  void Remove();

 private:
  // Opens and locks PIDFile into *locked, which stays as it was when the
  // locked file is no longer the one at the path. Refuses like Write.
  Error lockedFile(RefusalLine where, int* locked);
  // The refusal of a lock that flock did not give on fd, with flock's errno:
  // another copy holds it, or the lock failed. Closes fd.
  Error lockRefused(RefusalLine where, int fd);
  void removeOwnFile();
  // Writes the line of a refusal and gives it back as the error of code.
  Error fail(RefusalLine where, int code, const std::string& line);
};

// True when text is a process id in the form that Write stores.
bool isProcessId(std::string_view text);

}  // namespace vardek
