// The transfer contract: one table of downloads, each with what must come of it, that
// runs against both engines, the native one directly (transfer_contract_test.cpp) and the
// Windows one through platform_probe.exe under Wine (wine_end_to_end_test.cpp). Both run
// the whole table as one batch, so the rows that wait for a bound wait side by side.
#pragma once

#include "platform/platform.hpp"
#include "support/http_server.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlto::test {

// What a row must end with, as each engine's system code says it.
struct ContractCode {
    int posix;
    int windows;
};

struct ContractRow {
    std::string name;
    std::string url;
    std::uint64_t maxBytes;
    // The whole transfer's bound; nullopt for none.
    std::optional<std::chrono::milliseconds> wallTime;
    ContractCode code;
    // For a success, the target's bytes. For a failure, the target's exact size when the
    // row pins it (a refusal before the body: 0; a body cut at the bound: the bound).
    std::string content;
    std::optional<std::uintmax_t> targetSize;
    // When set, the served name whose Range headers the row pins, and those headers in
    // the order the server received them.
    std::string rangedName = {};
    std::vector<std::string> ranges = {};
};

// Writes the served files under `served` (which `server` serves) and the local files
// under `local`, sets the server's rules, and returns the rows. `fileUrl` makes the file:
// URL of a local path, as the engine under test takes it. `times` are the bounds the engine
// runs with: the server's pauses that must fall within a bound are made to.
using FileUrlOf = std::function<std::string(const boost::filesystem::path&)>;
std::vector<ContractRow> TransferContract(
    const HttpServer& server, const boost::filesystem::path& served,
    const boost::filesystem::path& local, const FileUrlOf& fileUrl,
    const platform::TransferTimes& times = platform::kStandardTransferTimes);

// Checks what one row ended with: `status` as the engine reported it, `target` as it left it.
void ExpectRowHeld(const ContractRow& row, int status, bool windows, const boost::filesystem::path& target);

// Checks the Range headers the server received for a row that pins them.
void ExpectRangesAsked(const ContractRow& row, const HttpServer& server);

}  // namespace vlto::test
