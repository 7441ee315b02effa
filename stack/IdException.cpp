/*
 * Builds the two errors that carry a number: the message goes through the inherited constructor,
 * then the code is stored.
 */
#include "stack/IdException.h"

EIdSocketError EIdSocketError::CreateWithCode(int AErrorCode, const std::string& AMessage)
{
    EIdSocketError E(AMessage);
    E.FSocketErrorCode = AErrorCode;
    return E;
}

EIdProtocolReplyError EIdProtocolReplyError::CreateWithCode(int AReplyCode, const std::string& AMessage)
{
    EIdProtocolReplyError E(AMessage);
    E.FReplyCode = AReplyCode;
    return E;
}
