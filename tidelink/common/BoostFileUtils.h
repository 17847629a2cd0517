// File and folder operations (Boost file system and standard streams).
//
// Optional checksum header of ReadBinaryFile / WriteBinaryFile: the payload's
// CrcUtil::Crc32 (width 32, 4 bytes) or CrcUtil::MaskedCrc16 (any other
// width, 2 bytes), little-endian, then the payload (with encryption the
// Cipher text of the data under the given key text).
//
// CryptoAPI file container (EncryptFile / DecryptFile): with a password the
// RC4 stream of the file under a 128-bit key derived from the MD5 hash of the
// password; without one a 4-byte little-endian length, the session key as a
// simple key blob under the user's key-exchange key, then the RC4 stream.
// A firmware file wraps such a container as base64 of
// [4-byte little-endian CrcUtil::Crc32 of the container][container].
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <mutex>

class CBoostFileUtils {
 public:
  // The process-wide object (created once, thread-safely).
  static CBoostFileUtils* GetInstance();
  // Deletes the process-wide object; the next GetInstance makes a new one.
  // Only for the end of the process: no other thread may still use it.
  static void ReleaseInstance();

  bool FileExists(const std::string& path);
  // True when the path exists and is a folder; errors go to standard error.
  bool IsDirectory(const std::string& path);
  // Creates one folder, the path as given. True when it was created; false
  // when it existed already or could not be created.
  bool CreateDirectory(const std::string& path);
  // False when the path does not exist; else whether it was removed.
  bool deleteFile(const std::string& path);

  // Reads the whole file: its size (header included), or 0 when it cannot be
  // opened, is shorter than the header, or its checksum does not match (data
  // unchanged then). With decrypt the payload is Cipher-decrypted under the
  // key text (an empty key text is refused: 0).
  size_t ReadBinaryFile(const std::string& path, std::string& data, bool checksum = false,
                        int width = 16, bool decrypt = false, const std::string& keyText = "");
  // Writes the file (a regular file through a temporary file renamed over
  // it). True only when everything was written and the file was closed
  // without error. With encrypt an empty key text is refused.
  bool WriteBinaryFile(const std::string& path, const std::string& data, bool checksum = false,
                       int width = 16, bool encrypt = false, const std::string& keyText = "");

  // Copies the folder tree (folders only, no files) into a new destination.
  bool CopyDir(const std::string& source, const std::string& destination);
  // Moves source onto destination. When both exist and hold the same bytes,
  // the source is only deleted.
  void renameFile(const std::string& destination, const std::string& source);
  bool DiskSize(const std::string& path, uint64_t& capacity, uint64_t& free, uint64_t& available);
  // First entry of the folder tree named fileName.
  bool FindFileInDir(const std::string& folder, std::string& found, const std::string& fileName);
  // Regular files of one folder: names; last-write time to name; last-write
  // time to full path.
  bool ListFiles(const std::string& folder, std::list<std::string>& names);
  bool ListFiles(const std::string& folder, std::map<std::time_t, std::string>& byTime);
  bool ListFilesWithPath(const std::string& folder, std::map<std::time_t, std::string>& byTime);
  // Entries of the tree with the extension (with its dot), printed and listed.
  void ListFilesRecursively(const std::string& folder, const std::string& extension,
                            std::vector<std::string>& files);
  void ListAndRemoveFilesRecursively(const std::string& folder, const std::string& extension);
  // Total size of the regular files of a folder (and its sub-folders).
  uint64_t FolderSize(const std::string& folder, bool includeSubFolders);
  // Removes everything in the folder, then the folder.
  bool RemoveFolder(const std::string& folder);
  // Rewrites a text file without its empty lines.
  bool RemoveEmptyLines(const std::string& path);
  // Non-empty lines of a text file.
  bool ReadLines(const std::string& path, std::vector<std::string>& lines);
  // Last-write time of an open file (descriptor) as Unix seconds; 0 on error.
  int64_t FileTimeUnix(int fd);

  // CryptoAPI container (see above).
  bool EncryptFile(const std::string& source, const std::string& destination,
                   const std::string& password);
  bool DecryptFile(const std::string& source, const std::string& destination,
                   const std::string& password);
  // Firmware file: base64 text of [CRC-32][container] decoded, checked and
  // decrypted into destination, or into memory.
  bool DecodeFirmwareFile(const std::string& source, const std::string& destination,
                          const std::string& password);
  bool DecodeFirmwareFile(const std::string& source, std::string& image,
                          const std::string& password);
  bool EncodeFirmwareFile(const std::string& source, const std::string& destination,
                          const std::string& password);

  // Members kept for interface compatibility; they do nothing and give false.
  bool SyncFolder(const std::string& a, const std::string& b);
  bool MergeFiles(const std::string& a, const std::string& b, const std::string& c);
  bool SignFile(const std::string& a, const std::string& b, const std::string& c);
  bool VerifyFile(const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d);

  // CrcUtil::Crc32 of the whole file; 0 when it cannot be read or is empty.
  uint32_t FileCrc32(const std::string& path);

  // The encrypted container of the firmware catalogue and images is read by
  // appservices::ReadBlowfishFile (appservices/BlowfishFile.h).

 private:
  CBoostFileUtils() = default;
  std::recursive_mutex m_mutex;
};
