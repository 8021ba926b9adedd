// Rows of a parameterised suite known by their `name` member: the case's printer shows
// that name alone (a row holding strings or vectors would otherwise print as a dump of its
// bytes, heap addresses included, on every test line), and CaseName gives it to
// INSTANTIATE_TEST_SUITE_P as the case's name.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Declares PrintTo for `Case` where GoogleTest finds it: in the namespace of `Case`.
#define VLTO_PRINTS_ITS_NAME(Case) \
    [[maybe_unused]] inline void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

namespace vlto::test {

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace vlto::test
