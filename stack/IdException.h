// The engine's exception family. Every failure of the network engine is one
// of these classes, carrying a fixed message text (stack/IdResourceStrings.h).
// Thrown by value; catch by reference to the class of interest, the tree
// below decides what a handler for a parent receives.
#pragma once

#include <string>

#include "platform/Exception.h"

// A handler for this type receives every class in this header, since each derives from it directly
// or through a parent.
class EIdException : public Exception {
public:
    using Exception::Exception;
};

class EIdAlreadyConnected : public EIdException {
public:
    using EIdException::EIdException;
};

// A handler for this branch also receives EIdConnClosedGracefully, so it can be told apart from
// the other failures with one catch.
class EIdSilentException : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdConnClosedGracefully : public EIdSilentException {
public:
    using EIdSilentException::EIdSilentException;
};

class EIdInvalidServiceName : public EIdException {
public:
    using EIdException::EIdException;
};

// A numeric reply of a protocol that signals failure.
class EIdProtocolReplyError : public EIdException {
public:
    using EIdException::EIdException;
    // The inherited constructors take no reply number, so an error built straight from a message
    // reports 0; only this function sets another value.
    static EIdProtocolReplyError CreateWithCode(int AReplyCode, const std::string& AMessage);
    int ReplyCode() const noexcept { return FReplyCode; }

private:
    int FReplyCode = 0;
};

// Not an EIdSocketError: a handler for that class misses it, and there is no SocketErrorCode to
// read.
class EIdInvalidSocket : public EIdException {
public:
    using EIdException::EIdException;
};

// A failed socket call; SocketErrorCode is the Windows Sockets number.
class EIdSocketError : public EIdException {
public:
    using EIdException::EIdException;
    // Returns the error by value for the caller to throw; without this call SocketErrorCode stays
    // 0.
    static EIdSocketError CreateWithCode(int AErrorCode, const std::string& AMessage);
    int SocketErrorCode() const noexcept { return FSocketErrorCode; }

private:
    int FSocketErrorCode = 0;
};

// Also outside EIdSocketError, so code that reacts to closed sockets has to name this class or
// EIdException.
class EIdClosedSocket : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdMoreThanOneTIdAntiFreeze : public EIdException {
public:
    using EIdException::EIdException;
};

// A direct child of EIdException, not of EIdStackError, so a handler for stack errors does not
// receive it.
class EIdStackCanNotLoadWinsock : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdStackError : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdStackInitializationFailed : public EIdStackError {
public:
    using EIdStackError::EIdStackError;
};

class EIdStackSetSizeExceeded : public EIdStackError {
public:
    using EIdStackError::EIdStackError;
};

// Receives EIdCouldNotBindSocket as well, but not EIdSocketError, which is a separate branch.
class EIdSocketHandleError : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdCouldNotBindSocket : public EIdSocketHandleError {
public:
    using EIdSocketHandleError::EIdSocketHandleError;
};

// Parent of the three classes that follow; socket errors are not among them, so a caller guarding
// a read may need to catch both branches.
class EIdTCPConnectionError : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdNotEnoughDataInBuffer : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

class EIdInterceptPropIsNil : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

class EIdNoDataToRead : public EIdTCPConnectionError {
public:
    using EIdTCPConnectionError::EIdTCPConnectionError;
};

class EIdThreadMgrError : public EIdException {
public:
    using EIdException::EIdException;
};

// Raised by TIdThreadMgr::CreateWorker when the worker class is empty, before a thread is made or
// listed, so there is nothing to undo.
class EIdThreadClassNotSpecified : public EIdThreadMgrError {
public:
    using EIdThreadMgrError::EIdThreadMgrError;
};

// Thread manager errors are not part of this branch.
class EIdTCPServerError : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdNoExecuteSpecified : public EIdTCPServerError {
public:
    using EIdTCPServerError::EIdTCPServerError;
};

// Proxy negotiation failures.
class EIdSocksError : public EIdException {
public:
    using EIdException::EIdException;
};

// This class and those after it are all direct children of EIdSocksError, so none of them catches
// another.
class EIdSocksRequestFailed : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksRequestServerFailed : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksRequestIdentFailed : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksUnknownError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksServerRespondError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksAuthMethodError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksAuthError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

// Not a parent of the server errors that follow, in spite of its name: it is their sibling.
class EIdSocksServerGeneralError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksServerPermissionError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksServerNetUnreachableError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksServerHostUnreachableError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksServerConnectionRefusedError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksServerTTLExpiredError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

class EIdSocksServerCommandError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};

// Like its siblings it adds no numeric field; the type alone tells a handler which failure
// occurred.
class EIdSocksServerAddressError : public EIdSocksError {
public:
    using EIdSocksError::EIdSocksError;
};
