// The copying loops both engines share: bytes from a local file to a transfer's target, each
// engine reading and writing with its own system's calls, under the one policy.
#pragma once

#include "platform/platform.hpp"
#include "platform/common/transfer_policy.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlto::platform {

constexpr std::size_t kLocalCopyBufferSize = 64 * 1024;

// Copies the first bytes of the resource, left by an earlier transfer, into the new target
// through `write(data, size)`, which gives a system code: at most `maxBytes`, none when
// the file cannot be opened (as InputFile opens a file) or read. `held` is how many were
// copied; the result is a failed write's code.
template <typename Write>
Status CopyPrefix(const fs::path& prefix, std::uint64_t maxBytes, std::uint64_t& held, Write write) {
    held = 0;
    InputFile source;
    if (source.Open(prefix) != 0) return 0;
    std::vector<char> buffer(kLocalCopyBufferSize);
    while (held < maxBytes) {
        std::size_t got = 0;
        if (source.Read(buffer.data(), buffer.size(), got) != 0 || got == 0) break;
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(got, maxBytes - held));
        if (const Status written = write(buffer.data(), kept)) return written;
        held += kept;
    }
    return 0;
}

// Copies the body of a file: URL, whose file the engine has opened and judged and found
// `size` bytes long, into the target under `policy`: a file larger than the bound is
// refused before any of it is read, one that grows meanwhile stops at the bound, one that
// shrinks ends cut short. `read(buffer, size, got)` and `write(data, size)` are the
// engine's and give system codes; a failed one's code is left in `failure`. The result is
// the policy's verdict.
template <typename Read, typename Write>
TransferPolicy::Verdict CopyLocalBody(TransferPolicy& policy, std::uint64_t size, Read read,
                                      Write write, Status& failure) {
    failure = 0;
    policy.Start(ReadSteadyClock());
    if (policy.Answer(200, &size, "") != TransferPolicy::Next::kReadBody) return policy.verdict();
    std::vector<char> buffer(kLocalCopyBufferSize);
    for (;;) {
        std::size_t got = 0;
        if ((failure = read(buffer.data(), buffer.size(), got)) != 0) return policy.verdict();
        if (got == 0) break;
        const std::size_t accepted = policy.Body(ReadSteadyClock(), got);
        if ((failure = write(buffer.data(), accepted)) != 0) return policy.verdict();
        if (policy.failed()) return policy.verdict();
    }
    return policy.End(ReadSteadyClock());
}

}  // namespace vlto::platform
