// Whether the programs some suites drive (nginx, openssl, strace, unshare, ...) can run
// here, so that a case needing a missing one skips with the reason instead of failing on
// a program that is not there.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace vlto::test {

// Why `program` cannot be run: "PROGRAM is not installed (Debian package PACKAGE)" when it
// is neither on PATH nor in /usr/sbin; empty when it can.
std::string MissingTool(const std::string& program, const std::string& package);

// Why strace cannot trace a child here (not installed, or no ptrace in this container);
// empty when it can. Probed once.
std::string StraceUnavailable();

// Sets or clears a file attribute with chattr(1), `change` as it takes it ("+i", "-a"):
// the immutable and append-only attributes hold for root too, where permission bits stop
// nothing. Empty when that worked; otherwise "chattr CHANGE: " and what chattr said.
std::string Chattr(const char* change, const boost::filesystem::path& target);

}  // namespace vlto::test
