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

#include <string>
#include <string_view>

namespace vardek {

// The record keeps the field names that the system's messages speak of: the
// field PID shares the struct's name. C++ allows a data member named like its
// class as long as the class has no user-declared constructor, which is why
// PID has none. Inside the struct the name PID means the field.
struct PID {
  // Process id read from an existing PID file, as text, with every trailing
  // line feed dropped; empty until check has run and when the file is
  // missing or unreadable.
  std::string PID;
  // Path of the PID file; the run driver copies opts.Pidfile into it.
  std::string PIDFile;

  // Reads PIDFile into PID; true when it names a live process (see readCmd).
  // A missing or unreadable file gives false and no message.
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
  // cannot be opened; otherwise the file then holds the own process id. The
  // flag sends those two lines to the log (true) or standard output (false).
  // The ends are direct: no clean-up, no static destructors.
  void Write(bool flag);

  // Deletes PIDFile; a failure prints the "RM file error: " line on standard
  // output and nothing else follows from it.
  void Remove();
};

extern PID pid;

// True when text is a process id in the form that Write stores.
bool isProcessId(std::string_view text);

}  // namespace vardek
