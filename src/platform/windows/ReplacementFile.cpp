// Replacing a file whole on Windows: an exclusive, unguessable temporary in the target's
// directory, flushed, then moved over the target with write-through.
#include "platform/ReplacementFile.h"

#include <random>
#include <system_error>
#include <windows.h>

namespace files {

namespace {

std::wstring randomSuffix()
{
    static constexpr wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device source;
    std::wstring suffix;
    for (int i = 0; i < 12; ++i)
        suffix.push_back(digits[source() % (sizeof digits / sizeof digits[0] - 1)]);
    return suffix;
}

std::filesystem::path directoryOf(const std::filesystem::path& target)
{
    const std::filesystem::path parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

} // namespace

ReplacementFile::ReplacementFile(std::filesystem::path target, FileAccess access) : target_(std::move(target))
{
    // A file in the user's own folders inherits their access rights; ownerOnly adds
    // nothing there (the trace is written on Linux only).
    static_cast<void>(access);
    const std::wstring stem = L"." + target_.filename().wstring() + L".";
    for (int attempt = 0; attempt < 16 && handle_ == nullptr; ++attempt) {
        temporary_ = directoryOf(target_) / (stem + randomSuffix());
        // Shared for deletion, so the file can be renamed while it is open.
        HANDLE handle = ::CreateFileW(temporary_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            handle_ = handle;
        else if (::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (handle_ == nullptr) {
        temporary_.clear();
        fail("cannot create a file beside it", static_cast<int>(::GetLastError()));
    }
}

ReplacementFile::~ReplacementFile()
{
    if (handle_ != nullptr)
        ::CloseHandle(static_cast<HANDLE>(handle_));
    if (!committed_ && !temporary_.empty())
        ::DeleteFileW(temporary_.c_str());
}

bool ReplacementFile::fail(const std::string& what, int code)
{
    if (error_.empty())
        error_ = target_.string() + ": " + what + ": " + std::system_category().message(code);
    return false;
}

bool ReplacementFile::write(const void* data, std::size_t size)
{
    if (!ok())
        return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(static_cast<HANDLE>(handle_), bytes, chunk, &written, nullptr))
            return fail("cannot write", static_cast<int>(::GetLastError()));
        bytes += written;
        size -= written;
    }
    return true;
}

bool ReplacementFile::commit()
{
    if (!ok())
        return false;
    if (committed_)
        return true;
    if (!::FlushFileBuffers(static_cast<HANDLE>(handle_)))
        return fail("cannot write", static_cast<int>(::GetLastError()));
    if (!::MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("cannot replace it", static_cast<int>(::GetLastError()));
    committed_ = true;
    return true;
}

} // namespace files
