// A change to the platform's call table for as long as the object lives: the table as it
// was is saved on construction and put back on destruction, whatever the test did to it
// meanwhile, so that no wrapper outlives the case that installed it.
#pragma once

#include "platform/platform.hpp"

namespace vlto::test {

class ScopedCalls {
public:
    ScopedCalls() : saved_(platform::Calls()) {}
    ~ScopedCalls() { platform::Calls() = saved_; }
    ScopedCalls(const ScopedCalls&) = delete;
    ScopedCalls& operator=(const ScopedCalls&) = delete;

    // The live table, to replace members of.
    platform::SystemCalls& calls() const { return platform::Calls(); }
    platform::SystemCalls* operator->() const { return &platform::Calls(); }
    // The table as it was when this object was made.
    const platform::SystemCalls& saved() const { return saved_; }

private:
    platform::SystemCalls saved_;
};

}  // namespace vlto::test
