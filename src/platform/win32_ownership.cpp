// Whether a file the updater reads back is its own: judged by the file's owner and access
// list, read through the handle the file was opened with.
#include "platform/platform.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/win32_files.hpp"

#include <windows.h>
#include <aclapi.h>

#include <vector>

namespace vlto::platform {

namespace {

using SecurityDescriptor = ScopedHandle<PointerHandleTraits<PSECURITY_DESCRIPTOR, &LocalFree>>;

// Every right that changes the file's content, its rights or its owner.
constexpr ACCESS_MASK kWritingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                       WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The user the process runs as, copied out of its token.
Status ProcessUser(std::vector<BYTE>& user) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return static_cast<Status>(GetLastError());
    const KernelHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return static_cast<Status>(GetLastError());
    user.assign(size, 0);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return static_cast<Status>(GetLastError());
    return 0;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return IsWellKnownSid(sid, type) != FALSE;
}

}  // namespace

Status InputFile::IsOwnedAlone(bool& alone) {
    alone = false;
    if (!file_.valid()) return ERROR_INVALID_HANDLE;
    std::vector<BYTE> token;
    if (const Status found = ProcessUser(token)) return found;
    const PSID user = reinterpret_cast<TOKEN_USER*>(token.data())->User.Sid;

    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD read = GetSecurityInfo(reinterpret_cast<HANDLE>(file_.get()), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &access, nullptr, &raw);
    if (read != ERROR_SUCCESS) return static_cast<Status>(read);
    const SecurityDescriptor descriptor(raw);
    if (owner == nullptr || !EqualSid(owner, user)) return 0;
    // No access list at all grants everything to everyone.
    if (access == nullptr) return 0;
    for (DWORD at = 0; at < access->AceCount; ++at) {
        void* entry = nullptr;
        if (!GetAce(access, at, &entry)) return static_cast<Status>(GetLastError());
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kWritingRights) == 0) continue;
        PSID grantee = const_cast<DWORD*>(&allowed->SidStart);
        if (EqualSid(grantee, user) || IsWellKnown(grantee, WinLocalSystemSid) ||
            IsWellKnown(grantee, WinBuiltinAdministratorsSid) ||
            IsWellKnown(grantee, WinCreatorOwnerSid)) {
            continue;
        }
        return 0;
    }
    alone = true;
    return 0;
}

}  // namespace vlto::platform
