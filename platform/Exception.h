// Root of every error the program raises: one message text.
// Thrown by value, caught by reference to the class of interest.
#pragma once

#include <exception>
#include <string>
#include <utility>

class Exception : public std::exception {
public:
    explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// Text that is not a number where a number is expected.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An object taken as a class it is not of.
class EInvalidCast : public Exception {
public:
    using Exception::Exception;
};

// The one message of a failed class cast, wherever it is raised.
inline constexpr const char* SInvalidCast = "Invalid class typecast";

// An index outside a list.
class EListError : public Exception {
public:
    using Exception::Exception;
};
