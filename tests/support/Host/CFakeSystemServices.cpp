// CFakeSystemServices.cpp - test support: scripted system services.
//
// Context: test threads. Depends on CFakeCallLog, eError.
#include "CFakeSystemServices.h"

#include <cstring>
#include <iterator>

#include "parameters/eError.h"

namespace NV3318::test {

// Answers the system calls from an in-memory map of path to content, so a test can script and
// inspect what the firmware would do to its flash. Most calls enter the log, give way to a
// scripted failWith, then take m_mutex and work on the map; the settings lookup and load do not
// consult failWith. Directories are largely implied by the file paths below them, with
// m_directories holding those made explicitly and m_special marking files that are not regular.
// The test-side setters and getter bypass both log and failWith, so they work while failures are
// scripted.
void CFakeSystemServices::RequestShutdown(uint32_t reason) {
  log.Enter("RequestShutdown", std::to_string(reason));
  std::lock_guard<std::mutex> lock(m_mutex);
  shutdownReasons.push_back(reason);
}

void CFakeSystemServices::StartNetworkThread() { log.Enter("StartNetworkThread"); }

// Only files below "/yaffs/" count towards the used bytes; "/romfs" content takes no space. The
// outputs stay untouched when failWith is set.
int CFakeSystemServices::GetFileSystemSpace(uint64_t& usedBytes, uint64_t& freeBytes,
                                            uint32_t& usedPercent) {
  log.Enter("GetFileSystemSpace");
  if (failWith.load() != 0) return failWith.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t used = 0;
  for (const auto& file : m_files) {
    if (file.first.compare(0, 7, "/yaffs/") == 0) used += file.second.size();
  }
  usedBytes = used;
  freeBytes = capacityBytes > used ? capacityBytes - used : 0;
  // The division rounds down: 16 MiB used of 64 MiB gives 25. A capacity of 0 reports 100 percent,
  // which also avoids dividing by zero.
  usedPercent = capacityBytes != 0 ? static_cast<uint32_t>(used * 100 / capacityBytes) : 100;
  return 0;
}

int CFakeSystemServices::ListDirectoryRecursive(const std::string& directory,
                                                std::vector<sCatalogEntry>& entries, bool clear) {
  log.Enter("ListDirectoryRecursive", directory);
  // Clearing comes before the failure check, so a failed call with clear set still leaves the list
  // empty.
  if (clear) entries.clear();
  if (failWith.load() != 0) return failWith.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  // The closing slash keeps siblings out: "/yaffs/a" becomes "/yaffs/a/", which does not match
  // "/yaffs/ab/x". An empty directory name stays empty and matches every file.
  const std::string prefix =
      directory.empty() || directory.back() == '/' ? directory : directory + "/";
  for (const auto& [path, content] : m_files) {
    if (path.compare(0, prefix.size(), prefix) == 0) {
      entries.push_back({path, "", static_cast<uint32_t>(content.size())});
    }
  }
  return 0;
}

int CFakeSystemServices::GetFileSize(const std::string& path, uint32_t& size) {
  log.Enter("GetFileSize", path);
  if (failWith.load() != 0) return failWith.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  auto file = m_files.find(path);
  if (file == m_files.end()) return kErrorCannotOpen;
  size = static_cast<uint32_t>(file->second.size());
  return 0;
}

int CFakeSystemServices::ReadWholeFile(const std::string& path, void* buffer, size_t bufferSize,
                                       size_t elementSize, size_t count) {
  log.Enter("ReadWholeFile", path);
  if (failWith.load() != 0) return failWith.load();
  // Dividing instead of multiplying keeps a huge count from wrapping around. With a 10-byte buffer
  // and 4-byte elements the limit is 10 / 4 = 2, so a count of 3 is refused, even if the file does
  // not exist.
  if (elementSize != 0 && count > bufferSize / elementSize) return kErrorBufferTooSmall;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto file = m_files.find(path);
  if (file == m_files.end()) return kErrorCannotOpen;
  const size_t bytes = elementSize * count;
  // A longer file is fine: just its first bytes are copied. A shorter one fails before the buffer
  // is touched.
  if (file->second.size() < bytes) return kErrorShortRead;
  std::memcpy(buffer, file->second.data(), bytes);
  return 0;
}

// The mode goes into the log and has no other effect: the content is replaced whatever it says.
// The parent directory must exist first, through MakeDirectoryPath or a file below it.
int CFakeSystemServices::WriteWholeFile(const std::string& path, const void* buffer,
                                        size_t elementSize, size_t count, const char* mode) {
  log.Enter("WriteWholeFile", path + " " + (mode != nullptr ? mode : ""));
  if (failWith.load() != 0) return failWith.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || !DirectoryExistsLocked(path.substr(0, slash))) {
    return kErrorCannotOpen;
  }
  const char* bytes = static_cast<const char*>(buffer);
  m_files[path].assign(bytes, elementSize * count);
  // A path that was special becomes a regular file once written.
  m_special.erase(path);
  return 0;
}

// A directory that existed only because this file lay below it disappears along with the file.
int CFakeSystemServices::RemoveFile(const std::string& path) {
  log.Enter("RemoveFile", path);
  if (failWith.load() != 0) return failWith.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_files.erase(path) != 0 ? 0 : static_cast<int>(kErrorCannotOpen);
}

int CFakeSystemServices::MakeDirectoryPath(const std::string& path, uint32_t) {
  log.Enter("MakeDirectoryPath", path);
  if (failWith.load() != 0) return failWith.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  // The search starts at 1 to skip the leading slash. "/yaffs/a/b" inserts "/yaffs", "/yaffs/a"
  // and, when no slash is left, the whole path; the set absorbs repeats.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    m_directories.insert(path.substr(0, end));
    if (end == std::string::npos) return 0;
  }
}

int CFakeSystemServices::GetFileKind(const std::string& path, eFileKind& kind) {
  log.Enter("GetFileKind", path);
  if (failWith.load() != 0) return failWith.load();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_files.count(path) != 0) {
    kind = m_special.count(path) == 0 ? eFileKind::kRegular : eFileKind::kOther;
    return 0;
  }
  if (DirectoryExistsLocked(path)) {
    kind = eFileKind::kDirectory;
    return 0;
  }
  return kErrorCannotOpen;
}

namespace {

// The position in the table is the group number, so reordering the rows changes what
// FindSettingsGroup returns and where SaveSettingsGroup writes.
struct sFakeGroup {
  const char* keyword;
  const char* directory;
};

// By group number.
const sFakeGroup kFakeGroups[] = {
    {"ALL", "/yaffs/settings"},
    {"COMMunication", "/yaffs/settings/comm_parms"},
    {"MEASure", "/yaffs/settings/measure_parms"},
    {"TRIGger", "/yaffs/settings/trigger_parms"},
    {"REFClk", "/yaffs/settings/ref_clock_parms"},
    {"UNITs", "/yaffs/settings/units_parms"},
};

}  // namespace

// The match is exact, including case: "MEASure" gives group 2, while "MEAS" gives kErrorNoData and
// leaves group as it was.
int CFakeSystemServices::FindSettingsGroup(const std::string& keyword, uint32_t& group) {
  log.Enter("FindSettingsGroup", keyword);
  for (uint32_t number = 0; number < std::size(kFakeGroups); ++number) {
    if (keyword == kFakeGroups[number].keyword) {
      group = number;
      return 0;
    }
  }
  return kErrorNoData;
}

int CFakeSystemServices::SaveSettingsGroup(const std::string& fileName, uint32_t group) {
  log.Enter("SaveSettingsGroup", fileName + " " + std::to_string(group));
  if (failWith.load() != 0) return failWith.load();
  if (group >= std::size(kFakeGroups)) return kErrorCannotOpen;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Stored without a directory check, unlike WriteWholeFile. Group 2 with "a.xml" puts "<settings
  // of MEASure/>" at "/yaffs/settings/measure_parms/a.xml".
  m_files[std::string(kFakeGroups[group].directory) + "/" + fileName] =
      std::string("<settings of ") + kFakeGroups[group].keyword + "/>";
  return 0;
}

int CFakeSystemServices::LoadSettings(const std::string& path) {
  log.Enter("LoadSettings", path);
  // Runs without m_mutex held, so the callback may itself call SetFile or GetFile, which lock it.
  if (onLoad) onLoad();
  return loadResult.load();
}

// The caller must hold m_mutex; it is not recursive, so locking here would deadlock.
bool CFakeSystemServices::DirectoryExistsLocked(const std::string& directory) const {
  if (directory == "/yaffs" || directory == "/romfs" || m_directories.count(directory) != 0) {
    return true;
  }
  const std::string prefix = directory + "/";
  // Keys are sorted, so if any file lies below the directory, the first key not less than the
  // prefix is one. For "/yaffs/a/" this passes over "/yaffs/a.txt" and stops at "/yaffs/a/b".
  auto below = m_files.lower_bound(prefix);
  return below != m_files.end() && below->first.compare(0, prefix.size(), prefix) == 0;
}

void CFakeSystemServices::SetFile(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_files[path] = content;
  m_special.erase(path);
}

void CFakeSystemServices::SetSpecialFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The empty entry is needed as well as the mark, because GetFileKind looks in m_files before it
  // asks m_special.
  m_files[path].clear();
  m_special.insert(path);
}

bool CFakeSystemServices::GetFile(const std::string& path, std::string& content) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto file = m_files.find(path);
  if (file == m_files.end()) return false;
  content = file->second;
  return true;
}

}  // namespace NV3318::test
