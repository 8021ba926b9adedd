/*
 * Runs a Python HTTP server as a child process from construction to destruction and reports what
 * it did. Start spawns it and reads its port from a pipe on the child's stdout. After that this
 * class deals with it through files: the queries pick lines out of the log the server is told to
 * write, and SetRules replaces the rules file whose path Start passed along. Each query on log
 * lines goes through LogLines, which reads the whole log again, so two calls may see different
 * states while clients are active.
 */
#include "support/http_server.hpp"

#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vlto::test {

// The log lies beside the root rather than in it, so it is not among the served files, and its
// random name keeps servers sharing a parent directory apart.
HttpServer::HttpServer(const boost::filesystem::path& root)
    : urlPrefix_("http://127.0.0.1:"),
      root_(root),
      log_(root.parent_path() / fs::unique_path(".http-%%%%%%%%.log")) {
    Start({});
}

HttpServer::HttpServer(const boost::filesystem::path& root, const boost::filesystem::path& certificate,
                       const boost::filesystem::path& key, const std::string& host)
    : urlPrefix_("https://" + host + ":"),
      root_(root),
      log_(root.parent_path() / fs::unique_path(".http-%%%%%%%%.log")) {
    Start({"--tls", certificate.string(), key.string()});
}

// Reads root_ and log_, so it runs in the constructor body, once both are set. When it throws, the
// destructor does not run, so each failure after the spawn has to end the child here.
void HttpServer::Start(const std::vector<std::string>& extraArguments) {
    int fds[2];
    // Close-on-exec keeps both original ends out of the child. The copy that adddup2 makes on
    // descriptor 1 does not carry the flag, so stdout stays open there.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string script = VLTO_HTTP_SERVER_SCRIPT;
    const std::string rootArg = root_.string();
    const std::string logArg = log_.string();
    const std::string rulesArg = (root_ / ".rules.json").string();
    // Holds bare pointers into the strings above and into extraArguments, so those must stay alive
    // and unchanged until posix_spawnp returns.
    std::vector<const char*> argv = {"python3", script.c_str(), "--root", rootArg.c_str(),
                                     "--log", logArg.c_str(), "--rules", rulesArg.c_str()};
    for (const std::string& argument : extraArguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr,
                                     const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end still open, the read below would never see end of file if the
    // child died before printing, and would hang.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start the HTTP server");
    }
    FILE* out = fdopen(fds[0], "r");
    // Blocks until the child prints its port or closes stdout. End of file and any other text both
    // yield something other than 1 and count as failure.
    if (out == nullptr || std::fscanf(out, "PORT %d", &port_) != 1) {
        if (out != nullptr) std::fclose(out);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the HTTP server did not report its port");
    }
    std::fclose(out);
}

HttpServer::~HttpServer() {
    kill(pid_, SIGKILL);
    // Reaps the child, so no zombie stays behind and the server is gone before its files are
    // removed.
    waitpid(pid_, nullptr, 0);
    boost::system::error_code ignored;
    fs::remove(log_, ignored);
    fs::remove(log_.string() + ".at_once", ignored);
}

std::string HttpServer::Url(const std::string& path) const {
    // The slash is added here, so a path is given without one: "a.txt" on port 8080 ends in
    // ":8080/a.txt". Nothing is escaped; the caller passes the path already encoded.
    return urlPrefix_ + std::to_string(port_) + "/" + path;
}

std::wstring HttpServer::WideUrl(const std::string& path) const {
    const std::string url = Url(path);
    // Widens byte by byte, which is right for ASCII, so other characters must come
    // percent-encoded.
    return std::wstring(url.begin(), url.end());
}

std::vector<std::string> HttpServer::LogLines() const {
    std::vector<std::string> lines;
    if (!fs::exists(log_)) return lines;
    std::istringstream log(ReadFile(log_));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> HttpServer::Requests() const {
    std::vector<std::string> requests;
    // Whatever matches no known marker is taken for a request target, so a new kind of log line
    // has to be excluded here as well. Calling rfind with position 0 tests for a prefix.
    for (std::string& line : LogLines())
        if (line != "CONNECTION" && line.rfind("SENT ", 0) != 0 &&
            line.rfind("CLIENT LEFT ", 0) != 0 && line.rfind("STALL ENDED ", 0) != 0 &&
            line.rfind("RANGE ", 0) != 0 && line.rfind("SERVED ", 0) != 0)
            requests.push_back(std::move(line));
    return requests;
}

std::vector<std::string> HttpServer::ClientsLeftDuringStall() const {
    const std::string marker = "CLIENT LEFT ";
    std::vector<std::string> names;
    for (const std::string& line : LogLines()) {
        if (line.rfind(marker, 0) != 0) continue;
        const std::string rest = line.substr(marker.size());
        // Cuts at the last space, since a name may hold spaces itself: "a b.bin 1.5" gives "a
        // b.bin".
        names.push_back(rest.substr(0, rest.rfind(' ')));
    }
    return names;
}

std::vector<double> HttpServer::SecondsBeforeClientsLeft() const {
    const std::string marker = "CLIENT LEFT ";
    std::vector<double> seconds;
    for (const std::string& line : LogLines())
        if (line.rfind(marker, 0) == 0) seconds.push_back(std::stod(line.substr(line.rfind(' ') + 1)));
    return seconds;
}

std::vector<std::string> HttpServer::RangesAsked() const {
    const std::string marker = "RANGE ";
    std::vector<std::string> ranges;
    for (const std::string& line : LogLines())
        if (line.rfind(marker, 0) == 0) ranges.push_back(line.substr(marker.size()));
    return ranges;
}

std::map<std::string, std::uint64_t> HttpServer::BytesServed() const {
    const std::string marker = "SERVED ";
    std::map<std::string, std::uint64_t> served;
    for (const std::string& line : LogLines()) {
        if (line.rfind(marker, 0) != 0) continue;
        const std::size_t space = line.rfind(' ');
        // Repeated targets add up: "SERVED /a.bin 100" and "SERVED /a.bin 50" give 150 for
        // "/a.bin". In the first line the last space is at 13 and the marker is 7 long, so the
        // target is 6 characters.
        served[line.substr(marker.size(), space - marker.size())] +=
            std::stoull(line.substr(space + 1));
    }
    return served;
}

int HttpServer::Connections() const {
    int connections = 0;
    for (const std::string& line : LogLines()) connections += line == "CONNECTION";
    return connections;
}

int HttpServer::MostRequestsAtOnce() const {
    const fs::path file = log_.string() + ".at_once";
    // The figure has a file of its own beside the log; until that exists the answer is 0.
    return fs::exists(file) ? std::stoi(ReadFile(file)) : 0;
}

void HttpServer::SetRules(const std::string& json) const {
    // Written beside and renamed, so the server never reads half a file.
    const fs::path rules = root_ / ".rules.json";
    // The temporary name is in the same directory, so the rename stays within one file system and
    // replaces the old rules in one step.
    WriteFile(rules.string() + ".new", json);
    fs::rename(rules.string() + ".new", rules);
}

}  // namespace vlto::test
