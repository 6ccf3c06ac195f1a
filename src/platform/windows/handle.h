// Ownership of a kernel handle: closed exactly once, whatever way the owning scope is left.
#pragma once

#include <windows.h>

#include <utility>

namespace kelvane::platform {

// Holds a handle from a call that returns NULL on failure (OpenProcess) or one that returns
// INVALID_HANDLE_VALUE (CreateFileA, CreateToolhelp32Snapshot); both read as "no handle".
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

    // Closes now and reports whether the close succeeded (true when there was nothing to close).
    bool close()
    {
        const HANDLE handle = std::exchange(handle_, nullptr);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
            return true;
        return ::CloseHandle(handle) != 0;
    }

    void reset()
    {
        close();  // Result ignored: a failed close of a handle we own leaves nothing to undo
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace kelvane::platform
