// The one way the library and the tools open a file they read (registry
// store, INI files, the MQTT CA file, the DID table, the firmware catalogue
// and images, key files, logs and CAN logs).
//
// The path is opened without blocking (O_NONBLOCK), so that a FIFO, a
// terminal or another device at the path never holds the open, and the
// opened file is refused unless it is a regular file. A read of a regular
// file never waits for a writer, so no read through here can hold a call
// longer than the file takes to read from disk. Every failure comes with its
// reason: "<path>: <what>".
//
// These open the path by name, following links: for files only read. A
// file that is read to be written back (INI files, the registry store, the
// DID table) is read through the one file writer instead
// (CCheckedFileWriter::ReadCurrent, plat::OpenCheckedForRead in
// platform/checked_file_writer.h), from the descriptor it found under its
// link rule.
//
// Threads: any thread; nothing is shared between calls. Each call may be
// made any number of times.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace plat {

// The errno of a path that names something other than a regular file
// (a directory: EISDIR).
constexpr int kNotRegularFile = EINVAL;

// Opens path for reading: a close-on-exec descriptor of a regular file,
// back in blocking mode; or -1 with errno set (the open's errno; EISDIR for
// a directory; EINVAL for a FIFO, socket or device, which is closed again
// at once without any byte read) and *reason, when given, set. *st, when
// given, receives the opened file's status.
int OpenFileForRead(const std::string& path, std::string* reason = nullptr,
                    struct stat* st = nullptr);

// Reads the whole regular file at path into *content (cleared first):
// 0, or the errno (as OpenFileForRead; EFBIG for a file larger than
// maxSize, content then empty) with *reason set when given.
int ReadFileBytes(const std::string& path, std::string* content, size_t maxSize,
                  std::string* reason = nullptr, struct stat* st = nullptr);

}  // namespace plat
