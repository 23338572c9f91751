// The one exception type of the system: a narrow message, copied with the object.
#pragma once

#include <string>

class HException {
public:
    explicit HException(std::string message) : message_(std::move(message)) {}
    explicit HException(const char* message) : message_(message ? message : "") {}
    HException(const HException&) = default;
    HException& operator=(const HException&) = default;
    virtual ~HException() = default;

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept { return message_.c_str(); }

private:
    std::string message_;
};
