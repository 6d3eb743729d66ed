// The PID file guard: keeps a second copy of vardek from running beside one
// that is already running. A running copy keeps its process id, in decimal and
// nothing else, in the PID file; at start-up Write refuses to go on when the
// file names a live process and otherwise stores the own id, and the normal
// end of the run deletes the file with Remove. Whether an id is alive, and
// what runs under it, is read from /proc/<id>/cmdline.
//
// The guard runs on the main thread only (start-up and final clean-up); it
// takes no lock. The check and the write are two steps and the file is not
// locked, so two copies started at the same instant can both pass.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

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

// The record keeps the field names that the system's messages speak of (the
// "PID {<PID> <PIDFile>} used by" line prints the record): the field PID
// shares the struct's name. C++ allows a data member named like its
// class as long as the class has no user-declared constructor, which is why
// PID has none. Inside the struct the name PID means the field.
// Where Write puts the line of a refusal (always on standard error as well).
enum class RefusalLine { ToLog, ToStandardOutput };

struct PID {
  // Process id read from an existing PID file, as text, with every trailing
  // line feed dropped; empty until check has run and when the file is
  // missing or unreadable.
  std::string PID;
  // Path of the PID file; the run driver copies opts.Pidfile into it.
  std::string PIDFile;
  // The open log file, which must not serve as the PID file too; the run
  // driver sets it before Write.
  FileId logFile;
  // The file that Write wrote; Remove deletes nothing else.
  FileId written;

  // Reads PIDFile into PID; true when it names a live process other than
  // this one (see readCmd). A missing or unreadable file, or one that holds
  // the own id (left by an earlier process with the same id), gives false and
  // no message.
  bool check();

  // Looks up the command line of the process whose id is in PID. False, with
  // the "cmdline error: " line on standard output, when there is no such
  // process. True otherwise; when the command line does not contain opts.Exe
  // the "PID {..} used by .." line is printed on standard output first, as a
  // live process of another program blocks the start too.
  //
  // Only a plain decimal process id (digits, no sign, no leading zero, not
  // zero, within pid_t) is ever put into the /proc path. Any other text -
  // empty, "self", "../1", " 12", "12\r" - names no live process: a PID file
  // written by Write never holds it, so such a file counts as stale and is
  // overwritten, and it cannot reach another /proc entry than a process's.
  bool readCmd();

  // Ends the process with status 250 after the "Running: " line when check is
  // true, or with status 251 after the "PID file error: " line when the file
  // cannot be opened or is no regular file of its own (a symbolic link, which
  // is not followed; a device, FIFO or directory; the log file); otherwise
  // the file then holds the own process id. The open never waits (a FIFO
  // fails at once). where sends those lines to the log or standard output.
  // The ends are direct: no clean-up, no static destructors.
  void Write(RefusalLine where);

  // Deletes PIDFile when it is still the file Write wrote (same device and
  // inode, a regular file holding the own id); otherwise, or when deleting
  // fails, prints the "RM file error: " line on standard output and leaves
  // the path alone. Nothing else follows from a failure.
  void Remove();
};

extern PID pid;

// True when text is a process id in the form that Write stores.
bool isProcessId(std::string_view text);

}  // namespace vardek
