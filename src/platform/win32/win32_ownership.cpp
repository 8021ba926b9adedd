// Which file stands at a name, and whether only this process's user can have written it:
// the file's owner and the allowing entries of its DACL.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32_files.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vlto::platform {

const int kNothingThere = ERROR_FILE_NOT_FOUND;

namespace {

bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

struct LocalMemoryTraits {
    using Handle = void*;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(Handle memory) { return memory != nullptr; }
    static void Close(Handle memory) { LocalFree(memory); }
};
using LocalMemory = ScopedHandle<LocalMemoryTraits>;

// The accounts whose writing counts as this process's own: its user, the owner it gives
// new files (the Administrators group when it runs elevated), the system itself and the
// administrators, who could change any file anyway.
class TrustedAccounts {
public:
    TrustedAccounts() {
        AddWellKnown(WinLocalSystemSid);
        AddWellKnown(WinBuiltinAdministratorsSid);
        HANDLE opened = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return;
        const KernelHandle token(opened);
        AddFromToken(token.get(), TokenUser);
        AddFromToken(token.get(), TokenOwner);
    }

    bool Holds(PSID sid) const {
        if (sid == nullptr || !IsValidSid(sid)) return false;
        for (const std::vector<BYTE>& trusted : sids_)
            if (EqualSid(const_cast<BYTE*>(trusted.data()), sid)) return true;
        return false;
    }

private:
    void Add(PSID sid) {
        if (sid == nullptr || !IsValidSid(sid)) return;
        const auto* bytes = static_cast<const BYTE*>(sid);
        sids_.emplace_back(bytes, bytes + GetLengthSid(sid));
    }
    void AddWellKnown(WELL_KNOWN_SID_TYPE type) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        if (CreateWellKnownSid(type, nullptr, sid, &size)) Add(sid);
    }
    void AddFromToken(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        if (size == 0) return;
        std::vector<BYTE> buffer(size);
        if (!GetTokenInformation(token, kind, buffer.data(), size, &size)) return;
        if (kind == TokenUser) Add(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        if (kind == TokenOwner) Add(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
    }

    std::vector<std::vector<BYTE>> sids_;
};

const TrustedAccounts& Trusted() {
    static const TrustedAccounts accounts;
    return accounts;
}

// The rights that change what a file holds or who may change it.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether the security of the open file `file` lets nobody but the trusted accounts
// change it, and one of them owns it.
bool OnlyTrustedMayChange(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const LocalMemory held(descriptor);
    if (!Trusted().Holds(owner)) return false;
    // No DACL at all grants everyone everything.
    if (dacl == nullptr) return false;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(dacl, index, &entry)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only for what is created inside does not apply to a file.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            // An entry of a kind not read here counts against the file if it could grant.
            return false;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kChangingRights) == 0) continue;
        if (!Trusted().Holds(const_cast<DWORD*>(&allowed->SidStart))) return false;
    }
    return true;
}

// Opens what stands at `file` itself, never what a link there leads to.
Status OpenItself(const fs::path& file, DWORD access, KernelHandle& opened) {
    opened.Reset(CreateFileW(file.c_str(), access | READ_CONTROL | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (opened.valid()) return 0;
    const DWORD error = GetLastError();
    return IsMissing(error) ? kNothingThere : static_cast<Status>(error);
}

Status IdentifyOpen(const fs::path& file, HANDLE opened, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened, &information))
        return static_cast<Status>(GetLastError());
    identity.volume = information.dwVolumeSerialNumber;
    identity.file = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                    information.nFileIndexLow;
    // Wine shows a Unix link as the file it leads to: the resolved path tells.
    const bool regular =
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        GetFileType(opened) == FILE_TYPE_DISK && !LeadsElsewhere(file.native(), opened);
    identity.own = regular && OnlyTrustedMayChange(opened);
    return 0;
}

}  // namespace

namespace native {

Status IdentifyFile(const fs::path& file, FileIdentity& identity) {
    identity = FileIdentity{};
    KernelHandle opened;
    if (const Status status = OpenItself(file, 0, opened)) return status;
    return IdentifyOpen(file, opened.get(), identity);
}

Status ReadOwnFile(const fs::path& file, std::size_t maxBytes, std::string& content,
                   FileIdentity& identity) {
    content.clear();
    identity = FileIdentity{};
    KernelHandle opened;
    if (const Status status = OpenItself(file, GENERIC_READ, opened)) {
        // A directory or a device does not open for reading this way: what stands there
        // is judged by a handle of its own, and is nobody's own file.
        if (status == kNothingThere) return status;
        if (OpenItself(file, 0, opened) != 0) return status;
        const Status identified = IdentifyOpen(file, opened.get(), identity);
        identity.own = false;
        return identified;
    }
    if (const Status identified = IdentifyOpen(file, opened.get(), identity)) return identified;
    if (!identity.own) return 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(opened.get(), &size)) return static_cast<Status>(GetLastError());
    if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) return ERROR_FILE_TOO_LARGE;
    content.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t total = 0;
    while (total < content.size()) {
        DWORD received = 0;
        const DWORD wanted = static_cast<DWORD>(
            std::min<std::size_t>(content.size() - total, kReadBufferSize));
        if (!ReadFile(opened.get(), &content[total], wanted, &received, nullptr)) {
            const Status error = static_cast<Status>(GetLastError());
            content.clear();
            return error;
        }
        if (received == 0) break;
        total += received;
    }
    content.resize(total);
    return 0;
}

}  // namespace native

bool IsOwnOpenFile(HANDLE file) {
    return OnlyTrustedMayChange(file);
}

}  // namespace vlto::platform
