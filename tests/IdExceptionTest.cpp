/*
 * Checks which handlers catch which engine exceptions, and that error codes and messages survive
 * the throw. A template throws one type and tries to catch it as another, so each line of the
 * first test states one parent and child relation, or the lack of one. The second test reads back
 * codes and texts from caught objects.
 */
#include <gtest/gtest.h>

#include "stack/IdException.h"

namespace {

// True when an exception thrown as TThrown is caught by a handler for TCaught.
template <class TThrown, class TCaught>
bool CaughtAs()
{
    try {
        throw TThrown("m");
    } catch (const TCaught&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

TEST(IdException, HandlersForAParentReceiveTheirChildren)
{
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template types.
    EXPECT_TRUE((CaughtAs<EIdConnClosedGracefully, EIdSilentException>()));
    EXPECT_TRUE((CaughtAs<EIdCouldNotBindSocket, EIdSocketHandleError>()));
    EXPECT_TRUE((CaughtAs<EIdStackSetSizeExceeded, EIdStackError>()));
    EXPECT_TRUE((CaughtAs<EIdStackInitializationFailed, EIdStackError>()));
    // A handler for EIdStackError misses this one, so callers must catch it separately.
    EXPECT_FALSE((CaughtAs<EIdStackCanNotLoadWinsock, EIdStackError>()));
    EXPECT_FALSE((CaughtAs<EIdSocketError, EIdSilentException>()));
    EXPECT_TRUE((CaughtAs<EIdNotEnoughDataInBuffer, EIdTCPConnectionError>()));
    EXPECT_TRUE((CaughtAs<EIdInterceptPropIsNil, EIdTCPConnectionError>()));
    EXPECT_TRUE((CaughtAs<EIdNoDataToRead, EIdTCPConnectionError>()));
    EXPECT_TRUE((CaughtAs<EIdThreadClassNotSpecified, EIdThreadMgrError>()));
    EXPECT_TRUE((CaughtAs<EIdNoExecuteSpecified, EIdTCPServerError>()));
    EXPECT_TRUE((CaughtAs<EIdSocksServerAddressError, EIdSocksError>()));
    EXPECT_TRUE((CaughtAs<EIdSocksRequestFailed, EIdSocksError>()));
    EXPECT_TRUE((CaughtAs<EIdClosedSocket, EIdException>()));
    EXPECT_TRUE((CaughtAs<EIdMoreThanOneTIdAntiFreeze, EIdException>()));
    EXPECT_TRUE((CaughtAs<EIdAlreadyConnected, Exception>()));
    EXPECT_TRUE((CaughtAs<EIdInvalidServiceName, std::exception>()));
}

TEST(IdException, CodesTravelWithTheMessage)
{
    try {
        throw EIdSocketError::CreateWithCode(10054, "Socket Error # 10054\r\nConnection reset by peer.");
    } catch (const EIdException& E) {
        // Caught by reference to a parent, the object keeps its full type, so the cast can reach
        // the code.
        const auto* Socket = dynamic_cast<const EIdSocketError*>(&E);
        // Stops the test before a null pointer is used below.
        ASSERT_NE(nullptr, Socket);
        EXPECT_EQ(10054, Socket->SocketErrorCode());
        EXPECT_EQ("Socket Error # 10054\r\nConnection reset by peer.", E.Message());
        EXPECT_STREQ(E.Message().c_str(), E.what());
    }
    try {
        throw EIdProtocolReplyError::CreateWithCode(-550, "denied");
    } catch (const EIdProtocolReplyError& E) {
        // The sign of a reply code is kept.
        EXPECT_EQ(-550, E.ReplyCode());
        EXPECT_EQ("denied", E.Message());
    }
    // Built without a code, the error reports 0.
    EXPECT_EQ(0, EIdSocketError("plain").SocketErrorCode());
}
