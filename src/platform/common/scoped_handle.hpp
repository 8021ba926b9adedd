// The one owner of every handle the platform layer takes from the system: a file
// descriptor, a kernel HANDLE, a libcurl handle, a directory stream, spawn attributes.
// What differs from one kind to the next is said by a Traits class:
//
//   struct Traits {
//       using Handle = ...;               // what the system hands out
//       static Handle Invalid();          // what an owner holds when it holds nothing
//       static bool IsValid(Handle);      // false for every "none" the system returns
//       static ... Close(Handle);         // gives the handle back to the system
//   };
//
// A Close that returns a Status reports the error of a failing close; the owner's own
// Close() passes it on, for handles whose closing can bring a late write error that the
// caller must not lose. The destructor and Reset close only a valid handle, and have
// nobody to tell of an error, so they drop it.
//
// It includes no system header, so that platform.hpp can use it too.
#pragma once

#include <type_traits>
#include <utility>

namespace vlto::platform {

template <typename Traits>
class ScopedHandle {
public:
    using Handle = typename Traits::Handle;

    ScopedHandle() noexcept : handle_(Traits::Invalid()) {}
    explicit ScopedHandle(Handle handle) noexcept : handle_(handle) {}
    ~ScopedHandle() { Reset(); }

    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    Handle get() const noexcept { return handle_; }
    bool valid() const noexcept { return Traits::IsValid(handle_); }

    // Hands the handle to an owner of another kind; this one holds nothing after it.
    Handle Release() noexcept {
        const Handle handle = handle_;
        handle_ = Traits::Invalid();
        return handle;
    }

    // Takes ownership of `handle`, closing the one held before.
    void Reset(Handle handle = Traits::Invalid()) noexcept {
        if (Traits::IsValid(handle_)) static_cast<void>(Traits::Close(handle_));
        handle_ = handle;
    }

    // Closes the handle now and returns what its close reported. The owner holds nothing
    // afterwards, whatever the result: the systems release a handle even when its close
    // fails, so a close is never retried. An owner that holds nothing passes its invalid
    // value to Close, which reports that as the system does. Only for traits whose Close
    // reports an error.
    template <typename T = Traits, typename = std::enable_if_t<
                                       !std::is_void_v<decltype(T::Close(std::declval<Handle>()))>>>
    auto Close() {
        return Traits::Close(Release());
    }

private:
    Handle handle_;
};

// The traits of a handle that is a pointer, null when there is none, and that
// `closeFunction` gives back; what it returns is not looked at. Most of what the system's
// libraries hand out is one.
template <typename Pointer, auto closeFunction>
struct PointerHandleTraits {
    using Handle = Pointer;
    static constexpr Handle Invalid() { return nullptr; }
    static bool IsValid(Handle handle) { return handle != nullptr; }
    static void Close(Handle handle) { closeFunction(handle); }
};

}  // namespace vlto::platform
