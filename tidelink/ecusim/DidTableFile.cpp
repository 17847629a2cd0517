// The DID table against its file as it is now: the one rule for every
// change of the table on disk (CECU_Sim_DID::UpdateFile) and the reload of
// a file another process or a hand edit changed (ReloadIfChanged).
#include <fcntl.h>
#include <platform/checked_file_writer.h>
#include <platform/winapi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/FileLogMsg.h"
#include "ecusim/EcuSimDid.h"

#define DIDLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

namespace {

// Nanoseconds since the epoch as one integer, so two stamps compare exactly: 2 s and 5 ns give
// 2000000005.
int64_t Ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The file's stamp now (invalid when it cannot be found under the
// writer's link rule).
bool StampNow(const std::string& file, struct stat* st) {
  std::string why;
  // The file is found the way the writer finds it, so the stamp belongs to the file a save would
  // replace; the stat comes from that descriptor, not from the path.
  const int fd = plat::OpenCheckedForRead(file, &why, st);
  if (fd < 0) return false;
  const bool ok = ::fstat(fd, st) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

CECU_Sim_DID::FileStamp CECU_Sim_DID::StampOf(const struct stat& st) {
  FileStamp s;
  // Set so that a stamp of a real file never equals the default, invalid FileStamp.
  s.valid = true;
  s.dev = uint64_t(st.st_dev);
  s.ino = uint64_t(st.st_ino);
  s.size = uint64_t(st.st_size);
  s.mtimeNs = Ns(st.st_mtim);
  s.ctimeNs = Ns(st.st_ctim);
  return s;
}

bool CECU_Sim_DID::UpdateFile(const std::string& path, const TableChange& change, std::string* why) {
  const std::string file = plat::NativePath(path);
  // LoadFile marked this file as unreadable or not kept as .bad, so it is refused before any lock
  // is taken.
  if (!m_strProtected.empty() && file == m_strProtected) {
    *why = file + " could not be read or kept when it was loaded; it is not written";
    return false;
  }
  const uint64_t bound = MaxTableSize();
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    CCheckedFileWriter::Options options;
    options.readModifyWrite = true;
    // The file never gains permission bits beyond the mode LoadFile saw.
    if (m_bLoadedMode) options.maxMode = m_loadedMode;
    CCheckedFileWriter writer;
    if (!writer.Open(file, options)) {
      *why = writer.ErrorText();
      return false;
    }
    std::string text;
    struct stat st {};
    const int readErr = writer.ReadCurrent(&text, size_t(bound), &st);
    // The damaged (or oversized) file LoadFile kept as ".bad" may go.
    struct stat seen {};
    // Matched by stamp, not by name: once the kept file is edited or replaced, its stamp differs
    // and it is refused like any other file.
    const bool keptAsBad = m_badStamp.valid && StampNow(file, &seen) && StampOf(seen) == m_badStamp;
    if (readErr == EFBIG && !keptAsBad) {
      *why = file + " is larger than the table's bound DidTableMaxSize (" + std::to_string(bound) +
             " bytes); it cannot be read whole and is not written";
      return false;
    }
    if (readErr != 0 && readErr != EFBIG) {
      *why = writer.ErrorText() + "; the table is not written";
      return false;
    }
    CECU_Sim_DIDUsr fresh;
    if (!writer.Existed()) {
      fresh = m_root;
    } else if (readErr != 0 || !ParseTableText(text, &fresh)) {
      if (!keptAsBad) {
        *why = file + " does not parse as a whole table (changed by hand?); the table is not written";
        return false;
      }
      fresh = CECU_Sim_DIDUsr();
    }
    // change works on the fresh copy and m_root moves only after the commit, so a refusal leaves
    // this object as it was.
    if (!change(fresh, why)) return false;
    std::string out;
    if (!TableText(fresh, &out)) {
      *why = "the table cannot be written as an archive";
      return false;
    }
    if (out.size() > bound) {
      *why = "the table would be " + std::to_string(out.size()) + " bytes, more than its bound DidTableMaxSize (" +
             std::to_string(bound) + " bytes); nothing is written";
      return false;
    }
    if (writer.Write(out.data(), out.size()) && writer.Commit()) {
      m_root = fresh;
      struct stat now {};
      // Stamped through a new open so that ReloadIfChanged takes this write as already read; a
      // file that cannot be stamped leaves an invalid stamp, so the next reload reads it.
      m_stamp = StampNow(file, &now) ? StampOf(now) : FileStamp();
      return true;
    }
    // Another writer came first: read its table and apply the change again.
    if (writer.Error() == EAGAIN || writer.Error() == EEXIST) continue;
    *why = writer.ErrorText();
    return false;
  }
  *why = file + " was changed by other writers " + std::to_string(kUpdateAttempts) +
         " times while this change was made; not written";
  return false;
}

bool CECU_Sim_DID::ReloadIfChanged(const std::string& path) {
  const std::string file = plat::NativePath(path);
  std::string why;
  struct stat st {};
  const int fd = plat::OpenCheckedForRead(file, &why, &st);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return false;
  const FileStamp now = StampOf(st);
  // Neither the version last read or written nor the one already refused is read again, so a
  // half-done edit is logged once, not on every call.
  if (now == m_stamp || now == m_refusedStamp) return false;
  const uint64_t bound = MaxTableSize();
  std::string text;
  // A file that stat shows over the bound is refused unread; the loop below also refuses one that
  // grows past the bound while it is read.
  bool whole = uint64_t(st.st_size) <= bound;
  char chunk[65536];
  while (whole) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file (0) means the file was read whole; a read error refuses it.
      whole = n == 0;
      break;
    }
    if (text.size() + size_t(n) > bound) whole = false;
    else text.append(chunk, size_t(n));
  }
  CECU_Sim_DIDUsr fresh;
  if (!whole || !ParseTableText(text, &fresh)) {
    // m_stamp stays as it is, so a later version that parses is still reloaded.
    m_refusedStamp = now;
    DIDLOG("CECU_Sim_DID::Load:%s changed but cannot be read as a whole table; the rows read before stay",
           file.c_str());
    return false;
  }
  m_root = fresh;
  m_stamp = now;
  return true;
}
