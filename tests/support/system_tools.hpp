// Whether the programs some suites drive (nginx, openssl, strace, unshare, ...) can run
// here, so that a case needing a missing one skips with the reason instead of failing on
// a program that is not there.
#pragma once

#include <string>

namespace vlto::test {

// Why `program` cannot be run: "PROGRAM is not installed (Debian package PACKAGE)" when it
// is neither on PATH nor in /usr/sbin; empty when it can.
std::string MissingTool(const std::string& program, const std::string& package);

// Why strace cannot trace a child here (not installed, or no ptrace in this container);
// empty when it can. Probed once.
std::string StraceUnavailable();

}  // namespace vlto::test
