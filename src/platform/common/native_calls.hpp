// The operations of the call table as each platform implements them: the files of posix/
// on POSIX, those of win32/ on Windows, one definition each. system_calls.cpp puts them in
// the table; nothing else calls them, so that every call goes through the table. Each
// does what the member of the same name of SystemCalls (platform.hpp) promises.
#pragma once

#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vlto::platform::native {

// The transfer engine (posix_transfers.cpp, win32_transfers.cpp). Download is a batch of
// one here, built once for both platforms in system_calls.cpp.
Status DownloadAll(DownloadQueue& queue);

Status WriteNewFile(const fs::path& file, const std::string& content);
Status Copy(const fs::path& from, const fs::path& to, ContentCheck* check);
Status Replace(const fs::path& replacement, const fs::path& target);
Status MakeDurable(const std::vector<fs::path>& directories);
Status Rename(const fs::path& replacement, const fs::path& target);
Status GiveMode(const fs::path& file, const fs::path& model, ExecuteBits bits);
Status FreeSpace(const fs::path& directory, std::uint64_t& bytes);
Status KeepAside(const fs::path& target, const fs::path& aside);
Status Move(const fs::path& from, const fs::path& to);
Status FlushDirectory(const fs::path& directory);
Status Remove(const fs::path& file);
Status IdentifyFile(const fs::path& file, FileIdentity& identity);
Status ReadOwnFile(const fs::path& file, std::size_t maxBytes, std::string& content,
                   FileIdentity& identity);
Status QueryFile(const fs::path& file, Links links, FileStatus& status);
Status MakeDirectories(const fs::path& directory);
Status StaysInside(const fs::path& root, const fs::path& directory, bool& inside);
Status ListDirectory(const fs::path& directory, std::vector<NativeString>& names);
Status LongName(const fs::path& file, NativeString& name);
Status RemoveTree(const fs::path& directory);
Status StartProgram(const fs::path& program, const NativeString& arguments);
Status RunProgram(const NativeString& program, const std::vector<NativeString>& arguments,
                  int& exitCode);
Status TerminateUpdateInterface(const fs::path& program, const wchar_t* windowTitle);
Status ReadClock(std::int64_t& unixSeconds);
Status ReadRandom(std::uint8_t* bytes, std::size_t size);
void Trace(const char* line);
std::chrono::steady_clock::time_point ReadSteadyClock();
void SleepFor(std::chrono::milliseconds duration);
Status OpenInput(const fs::path& file, SystemFile& opened);
Status ReadInput(const SystemFile& file, char* buffer, std::size_t size, std::size_t& received);
Status InputSize(const SystemFile& file, std::uint64_t& size);
Status AcquireLock(const fs::path& lockFile, SystemFile& held);
Status ReleaseMapping(const MappedFile& mapping, std::size_t bytes);

}  // namespace vlto::platform::native
