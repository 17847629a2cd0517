/*
 * Groups file system helpers behind one lazily created instance: existence checks, directory
 * creation, copying and removal, listings, sizes, and whole-file reads and writes. Reads pass
 * through ReadWhole, capped at kMaxReadSize, and writes through WriteFileChecked. ReadBinaryFile
 * and WriteBinaryFile add an optional little-endian CRC header and Cipher encryption of the
 * payload. The CryptoAPI routines keep their handles in a CryptSession released on scope exit, and
 * firmware files are base64 text of a CRC-32 followed by an RC4 container.
 */
#include "common/BoostFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include <boost/filesystem.hpp>

#include "common/Base64.h"
#include "platform/checked_file_writer.h"
#include "common/Cipher.h"
#include "common/CrcUtil.h"
#include "common/Util.h"
#include "platform/crypto.h"
#include "platform/file_reader.h"
#include "platform/winapi.h"

namespace fs = boost::filesystem;

namespace {

// Guarded by g_instanceMutex: GetInstance creates the instance on first use and ReleaseInstance
// deletes it, so pointers obtained before a release must not be used after it.
std::mutex g_instanceMutex;
CBoostFileUtils* g_instance = nullptr;

fs::path NativeFsPath(const std::string& path) { return fs::path(plat::NativePath(path)); }

// Reads four bytes low byte first: the bytes 01 02 00 00 give 0x0201.
uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Inverse of LoadLE32: 0x0201 becomes the four bytes 01 02 00 00.
std::string LE32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char((v >> (8 * i)) & 0xFF);
  return out;
}

// The largest file the helpers read whole (firmware images and catalogues
// are a few MiB).
constexpr size_t kMaxReadSize = 256u << 20;

// Whole regular file into data, opened without blocking; false (the reason
// on standard error unless the file is missing) when it cannot be opened
// or read.
bool ReadWhole(const std::string& path, std::string& data) {
  std::string why;
  const int err = plat::ReadFileBytes(plat::NativePath(path), &data, kMaxReadSize, &why);
  // A missing file is reported only through the false result, never on standard error.
  if (err != 0 && err != ENOENT) std::cerr << "Cannot read the file: " << why << std::endl;
  return err == 0;
}

// Writes bytes to path with the rules of CCheckedFileWriter: never a cut
// file, and the path keeps its kind (link, hard-linked or read-only file).
bool WriteFileChecked(const std::string& path, const std::string& bytes) {
  return CCheckedFileWriter::WriteWhole(path, bytes);
}

// Both files are read whole; if either cannot be read they count as different.
bool SameContents(const fs::path& a, const fs::path& b) {
  std::string da, db;
  return ReadWhole(a.string(), da) && ReadWhole(b.string(), db) && da == db;
}

// Callers invoke this right after the failing call, so GetLastError still holds that call's code.
void CryptError(const char* step) {
  std::fprintf(stderr, "An error occurred in the program. \n");
  std::fprintf(stderr, "%s\n", step);
  std::fprintf(stderr, "Error number %x.\n", unsigned(GetLastError()));
}

// Releases the CryptoAPI handles of one encryption or decryption.
struct CryptSession {
  // Zero means not obtained; the destructor releases only non-zero handles, and it frees the hash
  // and keys before the provider they belong to.
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTKEY exchange = 0;
  HCRYPTHASH hash = 0;
  ~CryptSession() {
    if (hash) CryptDestroyHash(hash);
    if (key) CryptDestroyKey(key);
    if (exchange) CryptDestroyKey(exchange);
    if (prov) CryptReleaseContext(prov, 0);
  }
};

// Hashes the password with MD5 and derives a 128-bit RC4 key from that hash into s.key. The same
// password therefore gives the same key on encryption and decryption.
bool DeriveFromPassword(CryptSession& s, const std::string& password) {
  if (!CryptCreateHash(s.prov, CALG_MD5, 0, 0, &s.hash)) {
    CryptError("Error during CryptCreateHash!");
    return false;
  }
  std::printf("A hash object has been created. \n");
  if (!CryptHashData(s.hash, reinterpret_cast<const BYTE*>(password.data()), DWORD(password.size()), 0)) {
    CryptError("Error during CryptHashData. \n");
    return false;
  }
  std::printf("The password has been added to the hash. \n");
  if (!CryptDeriveKey(s.prov, CALG_RC4, s.hash, KEYLENGTH_128, &s.key)) {
    CryptError("Error during CryptDeriveKey!\n");
    return false;
  }
  std::printf("An encryption key is derived from the password hash. \n");
  return true;
}

// Opens the existing key-exchange pair of the container. Only when create is set and the failure
// is NTE_NO_KEY does it generate a new exportable pair.
bool UserExchangeKey(CryptSession& s, bool create) {
  if (CryptGetUserKey(s.prov, AT_KEYEXCHANGE, &s.exchange)) return true;
  if (create && GetLastError() == NTE_NO_KEY &&
      CryptGenKey(s.prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &s.exchange)) {
    return true;
  }
  CryptError("User public key is not available and may not exist.");
  return false;
}

// Runs the RC4 stream over the input in 1000-byte chunks, the last marked final.
bool CryptStream(CryptSession& s, std::istream& in, std::string& out, bool encrypt) {
  const size_t kChunk = 1000;
  std::vector<char> buffer(kChunk);
  for (;;) {
    in.read(buffer.data(), std::streamsize(kChunk));
    const std::streamsize got = in.gcount();
    if (in.bad()) return false;
    // Peeking detects the end right after the last full chunk, so the final flag goes with real
    // data rather than an extra empty call. For example, 2000 bytes give two calls and only the
    // second is final. Empty input gives one final call with zero bytes.
    const bool final = in.eof() || in.peek() == std::char_traits<char>::eof();
    DWORD n = DWORD(got);
    // n goes in as the count of bytes read and comes back as the count produced; exactly those
    // bytes are appended.
    BOOL ok = encrypt ? CryptEncrypt(s.key, 0, final ? TRUE : FALSE, 0,
                                     reinterpret_cast<BYTE*>(buffer.data()), &n, DWORD(kChunk))
                      : CryptDecrypt(s.key, 0, final ? TRUE : FALSE, 0,
                                     reinterpret_cast<BYTE*>(buffer.data()), &n);
    if (!ok) {
      CryptError(encrypt ? "Error during CryptEncrypt. \n" : "Error during CryptDecrypt!");
      return false;
    }
    out.append(buffer.data(), n);
    if (final) return true;
  }
}

bool AcquireProvider(CryptSession& s) {
  // A null container name selects the user's default key container in the enhanced RSA provider.
  if (!CryptAcquireContextA(&s.prov, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) {
    CryptError("Error during CryptAcquireContext!");
    return false;
  }
  std::printf("A cryptographic provider has been acquired. \n");
  return true;
}

}  // namespace

CBoostFileUtils* CBoostFileUtils::GetInstance() {
  // Creation under the lock makes concurrent first calls share one instance.
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) g_instance = new CBoostFileUtils();
  return g_instance;
}

void CBoostFileUtils::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance;
  g_instance = nullptr;
}

bool CBoostFileUtils::FileExists(const std::string& path) {
  if (path.empty()) return false;
  boost::system::error_code ec;
  // The error_code overload turns failures such as denied access into false instead of an
  // exception.
  return fs::exists(NativeFsPath(path), ec);
}

bool CBoostFileUtils::IsDirectory(const std::string& path) {
  try {
    fs::path p = NativeFsPath(path);
    // The throwing overloads are used here, so an inaccessible path is printed to standard error
    // and gives false.
    return fs::exists(p) && fs::is_directory(p);
  } catch (const fs::filesystem_error& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
}

bool CBoostFileUtils::CreateDirectory(const std::string& path) {
  if (path.empty()) return false;
  boost::system::error_code ec;
  bool created = fs::create_directory(NativeFsPath(path), ec);
  // Also false when the directory already existed, since create_directory then returns false
  // without an error.
  return !ec && created;
}

bool CBoostFileUtils::deleteFile(const std::string& path) {
  boost::system::error_code ec;
  fs::path p = NativeFsPath(path);
  // An empty or nonexistent path gives false before any removal is tried.
  if (path.empty() || !fs::exists(p, ec)) return false;
  return fs::remove(p, ec) && !ec;
}

// The result is the size of the whole file, header included, not the size stored in data. 0 means
// failure, but an empty file read without checksum also returns 0. On every failure data keeps its
// old value.
size_t CBoostFileUtils::ReadBinaryFile(const std::string& path, std::string& data, bool checksum,
                                       int width, bool decrypt, const std::string& keyText) {
  std::string content;
  if (!ReadWhole(path, content)) return 0;
  if (!checksum) {
    data = content;
    return content.size();
  }
  // Width 32 selects a 4-byte CRC-32 header; any other width selects a 2-byte masked CRC-16.
  const size_t header = width == 32 ? 4 : 2;
  if (content.size() < header) return 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(content.data());
  const std::string rest = content.substr(header);
  CrcUtil* crc = CrcUtil::GetInstance();
  bool match;
  if (width == 32) {
    match = LoadLE32(bytes) == crc->Crc32(rest.data(), rest.size());
  } else {
    // The 16-bit header is little-endian: the bytes 34 12 give 0x1234.
    const uint16_t stored = uint16_t(bytes[0] | (bytes[1] << 8));
    match = stored == crc->MaskedCrc16(rest.data(), uint32_t(rest.size()));
  }
  if (!match) return 0;
  // An empty payload is returned as is, even when decryption is requested.
  if (decrypt && !rest.empty()) {
    if (keyText.empty()) return 0;
    data = Cipher::GetInstance()->Decrypt(rest, keyText, false);
  } else {
    data = rest;
  }
  return content.size();
}

bool CBoostFileUtils::WriteBinaryFile(const std::string& path, const std::string& data, bool checksum,
                                      int width, bool encrypt, const std::string& keyText) {
  if (path.empty()) return false;
  // Without checksum the data is written as given, and encrypt and keyText have no effect.
  if (!checksum) return WriteFileChecked(path, data);
  std::string payload = data;
  if (encrypt) {
    if (keyText.empty()) return false;
    payload = Cipher::GetInstance()->Encrypt(data, keyText, false);
  }
  CrcUtil* crc = CrcUtil::GetInstance();
  std::string header;
  if (width == 32) {
    // The CRC covers the payload after encryption, matching ReadBinaryFile, which checks it before
    // decrypting.
    header = LE32(crc->Crc32(payload.data(), payload.size()));
  } else {
    const uint16_t c = crc->MaskedCrc16(payload.data(), uint32_t(payload.size()));
    // Low byte first, as ReadBinaryFile reads it.
    header = std::string{char(c & 0xFF), char(c >> 8)};
  }
  return WriteFileChecked(path, header + payload);
}

namespace {

// True when path is base or lies below it (both made canonical first).
bool IsInside(const fs::path& path, const fs::path& base) {
  std::string b = base.string(), p = path.string();
  // Trailing slashes and a trailing "/." are trimmed from base, so "/a/." becomes "/a". A dot
  // ending a name, as in "a.", stops the trim.
  while (b.size() > 1 && (b.back() == '/' || b.back() == '.')) {
    if (b.back() == '.' && b[b.size() - 2] != '/') break;
    b.pop_back();
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (b == "/") return true;
  // The prefix must end at a separator, so "/ab" is not inside "/a".
  return p == b || (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/');
}

// Only the directory structure is recreated: files and links in the source are not copied.
// destination must not exist yet, and a failure midway leaves the directories made so far.
bool CopyDirTree(const fs::path& source, const fs::path& destination) {
  try {
    if (!fs::exists(source) || !fs::is_directory(source)) {
      std::cerr << "Source directory " << source.string()
                << " does not exist or is not a directory." << std::endl;
      return false;
    }
    if (fs::exists(destination)) {
      std::cerr << "Destination directory " << destination.string() << " already exists."
                << std::endl;
      return false;
    }
    if (!fs::create_directory(destination)) {
      std::cerr << "Unable to create destination directory" << destination.string() << std::endl;
      return false;
    }
  } catch (const fs::filesystem_error& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  try {
    for (fs::directory_iterator it(source); it != fs::directory_iterator(); ++it) {
      // Links are not followed, so a link back up the tree cannot recurse forever.
      if (fs::is_directory(it->symlink_status())) {
        if (!CopyDirTree(it->path(), destination / it->path().filename())) return false;
      }
    }
  } catch (const fs::filesystem_error& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  return true;
}

}  // namespace

bool CBoostFileUtils::CopyDir(const std::string& source, const std::string& destination) {
  const fs::path src = NativeFsPath(source), dst = NativeFsPath(destination);
  // A destination inside the source would be walked while it grows.
  boost::system::error_code ec1, ec2;
  // weakly_canonical resolves links and ".." in the existing part, so a destination reached
  // through a link into the source is still caught. If either path cannot be resolved, the check
  // is skipped.
  const fs::path s = fs::weakly_canonical(src, ec1), d = fs::weakly_canonical(dst, ec2);
  if (!ec1 && !ec2 && IsInside(d, s)) {
    std::cerr << "Destination directory " << dst.string() << " is inside the source directory "
              << src.string() << "." << std::endl;
    return false;
  }
  return CopyDirTree(src, dst);
}

void CBoostFileUtils::renameFile(const std::string& destination, const std::string& source) {
  // The destination comes first in the arguments. Errors are only printed, so the caller learns
  // nothing of the outcome.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    fs::path dst = NativeFsPath(destination), src = NativeFsPath(source);
    if (!fs::exists(src)) return;
    // The same file under another spelling, through a link or as another
    // hard link of it: nothing to move (deleting the source would lose it).
    boost::system::error_code ec;
    if (fs::exists(dst, ec) && fs::equivalent(src, dst, ec) && !ec) return;
    // Sizes are compared first so that files of different length are never read whole.
    if (fs::exists(dst) && fs::is_regular_file(src) && fs::is_regular_file(dst) &&
        fs::file_size(src) == fs::file_size(dst) && SameContents(src, dst)) {
      fs::remove(src);  // the destination already holds these bytes
      return;
    }
    fs::rename(src, dst);
  } catch (const fs::filesystem_error& e) {
    std::cerr << e.what() << std::endl;
  }
}

bool CBoostFileUtils::DiskSize(const std::string& path, uint64_t& capacity, uint64_t& free,
                               uint64_t& available) {
  try {
    // free counts all free space; available counts only what an unprivileged process may use.
    fs::space_info info = fs::space(NativeFsPath(path));
    capacity = info.capacity;
    free = info.free;
    available = info.available;
    return true;
  } catch (const fs::filesystem_error& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
}

bool CBoostFileUtils::FindFileInDir(const std::string& folder, std::string& found,
                                    const std::string& fileName) {
  boost::system::error_code ec;
  fs::recursive_directory_iterator it(NativeFsPath(folder), ec), end;
  // The first match in the depth-first walk wins. A directory that cannot be read ends the walk
  // and gives false.
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == fileName) {
      found = it->path().string();
      return true;
    }
  }
  return false;
}

bool CBoostFileUtils::ListFiles(const std::string& folder, std::list<std::string>& names) {
  boost::system::error_code ec;
  fs::directory_iterator it(NativeFsPath(folder), ec), end;
  if (ec) return false;
  // Names are appended without clearing the list, and links are followed in the regular-file test.
  // An error midway ends the listing but still returns true.
  for (; !ec && it != end; it.increment(ec)) {
    if (fs::is_regular_file(it->status())) names.push_back(it->path().filename().string());
  }
  return true;
}

namespace {

// The regular files of a folder by last write time (of files with the same
// time, the one listed last stays): the name, or with withPath the whole path.
bool ListFilesByTime(const std::string& folder, bool withPath,
                     std::map<std::time_t, std::string>& byTime) {
  boost::system::error_code ec;
  fs::directory_iterator it(NativeFsPath(folder), ec), end;
  if (ec) return false;
  for (; !ec && it != end; it.increment(ec)) {
    if (!fs::is_regular_file(it->status())) continue;
    boost::system::error_code tec;
    // Files whose time cannot be read are left out.
    std::time_t t = fs::last_write_time(it->path(), tec);
    if (!tec) byTime[t] = withPath ? it->path().string() : it->path().filename().string();
  }
  return true;
}

}  // namespace

bool CBoostFileUtils::ListFiles(const std::string& folder, std::map<std::time_t, std::string>& byTime) {
  return ListFilesByTime(folder, false, byTime);
}

bool CBoostFileUtils::ListFilesWithPath(const std::string& folder,
                                        std::map<std::time_t, std::string>& byTime) {
  return ListFilesByTime(folder, true, byTime);
}

void CBoostFileUtils::ListFilesRecursively(const std::string& folder, const std::string& extension,
                                           std::vector<std::string>& files) {
  boost::system::error_code ec;
  fs::recursive_directory_iterator it(NativeFsPath(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // extension includes its dot, as in ".log". Directories with a matching extension are listed
    // too, and every match is also printed to standard output.
    if (it->path().extension() == extension) {
      std::cout << it->path().string() << std::endl;
      files.push_back(it->path().string());
    }
  }
}

void CBoostFileUtils::ListAndRemoveFilesRecursively(const std::string& folder,
                                                    const std::string& extension) {
  std::vector<fs::path> remove;
  boost::system::error_code ec;
  fs::recursive_directory_iterator it(NativeFsPath(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == extension) {
      std::cout << it->path().string() << std::endl;
      // Only regular files are queued; links are matched and printed but not removed.
      if (fs::is_regular_file(it->symlink_status())) remove.push_back(it->path());
    }
  }
  // Removed after the walk, so the iterator never sees its folder change.
  for (const fs::path& p : remove) fs::remove(p, ec);
}

uint64_t CBoostFileUtils::FolderSize(const std::string& folder, bool includeSubFolders) {
  uint64_t total = 0;
  boost::system::error_code ec;
  fs::directory_iterator it(NativeFsPath(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // symlink_status keeps links from counting either as files or as folders to descend into.
    // Files whose size cannot be read add nothing.
    fs::file_status st = it->symlink_status();
    if (fs::is_regular_file(st)) {
      boost::system::error_code sec;
      uint64_t size = fs::file_size(it->path(), sec);
      if (!sec) total += size;
    } else if (includeSubFolders && fs::is_directory(st)) {
      total += FolderSize(plat::JoinPath(folder, it->path().filename().string()), true);
    }
  }
  return total;
}

bool CBoostFileUtils::RemoveFolder(const std::string& folder) {
  boost::system::error_code ec;
  fs::path p = NativeFsPath(folder);
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Removal errors are ignored here; anything left behind makes the final removal of the folder
  // fail, and that is what the result reports.
  for (const fs::path& e : entries) fs::remove_all(e, ec);
  ec.clear();
  bool removed = fs::remove(p, ec);
  return removed && !ec;
}

bool CBoostFileUtils::RemoveEmptyLines(const std::string& path) {
  std::string content;
  if (!ReadWhole(path, content)) return false;
  std::istringstream in(content);
  std::string line, out;
  while (std::getline(in, line)) {
    // Every kept line is followed by "\n", so a non-empty result ends in a newline. A line holding
    // only "\r" is not empty and is kept.
    if (!line.empty()) out += line + "\n";
  }
  return WriteFileChecked(path, out);
}

bool CBoostFileUtils::ReadLines(const std::string& path, std::vector<std::string>& lines) {
  std::string content;
  if (!ReadWhole(path, content)) {
    std::cerr << "Cannot open the File : " << path << std::endl;
    return false;
  }
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    // Lines are appended to the vector without clearing it, and empty lines are skipped.
    if (!line.empty()) lines.push_back(line);
  }
  return true;
}

int64_t CBoostFileUtils::FileTimeUnix(int fd) {
  struct stat st;
  // 0 for a bad descriptor, which cannot be told apart from a time of 0.
  if (::fstat(fd, &st) != 0) return 0;
  return int64_t(st.st_mtime);
}

namespace {

// The container of plain under password (see the header), in memory.
bool EncryptBytes(const std::string& plain, const std::string& password, std::string& out) {
  CryptSession s;
  if (!AcquireProvider(s)) return false;
  out.clear();
  // Without a password the key is random and travels with the data: 4 little-endian bytes of blob
  // length, then the blob encrypted under the user's exchange key, then the ciphertext. With a
  // password only the ciphertext is written, and decryption derives the key again.
  if (password.empty()) {
    if (!CryptGenKey(s.prov, CALG_RC4, KEYLENGTH_128 | CRYPT_EXPORTABLE, &s.key)) {
      CryptError("Error during CryptGenKey. \n");
      return false;
    }
    std::printf("A session key has been created. \n");
    if (!UserExchangeKey(s, true)) return false;
    DWORD blobLength = 0;
    if (!CryptExportKey(s.key, s.exchange, SIMPLEBLOB, 0, nullptr, &blobLength)) {
      CryptError("Error computing BLOB length! \n");
      return false;
    }
    std::string blob(blobLength, '\0');
    if (!CryptExportKey(s.key, s.exchange, SIMPLEBLOB, 0, reinterpret_cast<BYTE*>(&blob[0]),
                        &blobLength)) {
      CryptError("Error during CryptExportKey!\n");
      return false;
    }
    std::printf("The key has been exported. \n");
    // The second export reports the actual blob length, which can be below the first estimate, so
    // only that many bytes are kept.
    out = LE32(blobLength) + blob.substr(0, blobLength);
  } else if (!DeriveFromPassword(s, password)) {
    return false;
  }
  std::istringstream in(plain);
  return CryptStream(s, in, out, true);
}

// The plain bytes of a container under password, in memory.
bool DecryptBytes(const std::string& container, const std::string& password, std::string& out) {
  CryptSession s;
  if (!AcquireProvider(s)) return false;
  size_t offset = 0;
  if (password.empty()) {
    // NTE_BAD_DATA is set first so that CryptError prints a code that fits this failure.
    if (container.size() < 4) {
      SetLastError(NTE_BAD_DATA);
      CryptError("Error reading key BLOB length!\n");
      return false;
    }
    const uint32_t blobLength = LoadLE32(reinterpret_cast<const unsigned char*>(container.data()));
    // Subtracting after the size check cannot wrap; a length of 0 or one running past the end is
    // rejected.
    if (blobLength == 0 || blobLength > container.size() - 4) {
      SetLastError(NTE_BAD_DATA);
      CryptError("Error reading key BLOB length!\n");
      return false;
    }
    // create is false, since a newly made pair could not import a blob exported under a different
    // one.
    if (!UserExchangeKey(s, false)) return false;
    if (!CryptImportKey(s.prov, reinterpret_cast<const BYTE*>(container.data() + 4), blobLength,
                        s.exchange, 0, &s.key)) {
      CryptError("Error during CryptImportKey!/n");
      return false;
    }
    offset = 4 + blobLength;
  } else if (!DeriveFromPassword(s, password)) {
    return false;
  }
  // With a password offset stays 0 and the whole container is ciphertext.
  std::istringstream in(container.substr(offset));
  out.clear();
  return CryptStream(s, in, out, false);
}

}  // namespace

bool CBoostFileUtils::EncryptFile(const std::string& source, const std::string& destination,
                                  const std::string& password) {
  std::string plain;
  if (!ReadWhole(source, plain)) {
    CryptError("Error opening source plaintext file!");
    return false;
  }
  std::string out;
  if (!EncryptBytes(plain, password, out)) return false;
  // The destination is written only after encryption has fully succeeded.
  if (!WriteFileChecked(destination, out)) {
    CryptError("Error writing ciphertext.\n");
    return false;
  }
  return true;
}

bool CBoostFileUtils::DecryptFile(const std::string& source, const std::string& destination,
                                  const std::string& password) {
  std::string container;
  if (!ReadWhole(source, container)) {
    CryptError("Error opening source ciphertext file!");
    return false;
  }
  std::string out;
  if (!DecryptBytes(container, password, out)) return false;
  if (!WriteFileChecked(destination, out)) {
    CryptError("Error writing plaintext!\n");
    return false;
  }
  return true;
}

namespace {

// base64 text of [CRC-32][container] to the container; false when the text
// is shorter than the checksum or the checksum does not match.
bool UnwrapFirmware(const std::string& path, std::string& container) {
  std::string text;
  if (!ReadWhole(path, text)) return false;
  // Decoding stops at the first line break or other non-alphabet character, so such text gives a
  // shorter container, which the CRC is then checked against.
  const std::string bytes = base64_decode(text);
  if (bytes.size() < 4) return false;
  const uint32_t stored = LoadLE32(reinterpret_cast<const unsigned char*>(bytes.data()));
  // container is filled even when the CRC fails; callers stop on the false result.
  container = bytes.substr(4);
  return stored == CrcUtil::GetInstance()->Crc32(container.data(), container.size());
}

}  // namespace

// The firmware routines decrypt and encrypt in memory: no intermediate file
// is made, so no file beside the source or the program is ever replaced or
// deleted; only the destination is written.
bool CBoostFileUtils::DecodeFirmwareFile(const std::string& source, const std::string& destination,
                                         const std::string& password) {
  std::string container, image;
  if (!UnwrapFirmware(source, container)) return false;
  if (!DecryptBytes(container, password, image)) return false;
  if (!WriteFileChecked(destination, image)) {
    CryptError("Error writing plaintext!\n");
    return false;
  }
  return true;
}

bool CBoostFileUtils::DecodeFirmwareFile(const std::string& source, std::string& image,
                                         const std::string& password) {
  std::string container, plain;
  if (!UnwrapFirmware(source, container)) return false;
  if (!DecryptBytes(container, password, plain)) return false;
  // image is replaced only on success, and the swap moves the bytes without copying them.
  image.swap(plain);
  return true;
}

bool CBoostFileUtils::EncodeFirmwareFile(const std::string& source, const std::string& destination,
                                         const std::string& password) {
  std::string plain, container;
  if (!ReadWhole(source, plain)) {
    CryptError("Error opening source plaintext file!");
    return false;
  }
  if (!EncryptBytes(plain, password, container)) return false;
  // Mirrors UnwrapFirmware: the CRC-32 of the container, little-endian, then the container, all as
  // base64 without line breaks.
  const std::string wrapped = LE32(CrcUtil::GetInstance()->Crc32(container.data(), container.size())) + container;
  return WriteFileChecked(destination, base64_encode(reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()));
}

bool CBoostFileUtils::SyncFolder(const std::string&, const std::string&) { return false; }
bool CBoostFileUtils::MergeFiles(const std::string&, const std::string&, const std::string&) { return false; }
bool CBoostFileUtils::SignFile(const std::string&, const std::string&, const std::string&) { return false; }
bool CBoostFileUtils::VerifyFile(const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
  return false;
}

uint32_t CBoostFileUtils::FileCrc32(const std::string& path) {
  std::string content;
  // Returns 0 both for an unreadable or empty file and for content whose CRC-32 is 0.
  if (ReadBinaryFile(path, content, false, 16, false, "") == 0) return 0;
  return CrcUtil::GetInstance()->Crc32(content.data(), content.size());
}
