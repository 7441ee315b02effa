/*
 * Defines the fixed message texts as constant pointers to string literals. They need no start-up
 * code, so a text can be used even while other globals are still being constructed. The header has
 * to be included here: a const at namespace scope is private to its source file unless an extern
 * declaration comes first, and without it the users of these names would not link. The socket
 * error texts are reached through the table in stack/IdStack.cpp, which picks one by error number
 * and puts it into RSStackError.
 */
#include "stack/IdResourceStrings.h"

const char* const RSAlreadyConnected = "Already connected.";
// TIdSocketHandle::WaitReadable raises this whenever the handle holds no socket, so it also
// appears after a close on this side, not just after one by the peer.
const char* const RSConnectionClosedGracefully = "Connection Closed Gracefully.";
// A format: a new wording must keep the single %s, since the name is filled in when the message is
// built.
const char* const RSInvalidServiceName = "%s is not a valid service.";
const char* const RSCannotAllocateSocket = "Cannot allocate socket.";
// BindToLocal raises this for the "in use" code alone; its other failures are reported through
// RSStackError with their number.
const char* const RSCouldNotBindSocket = "Could not bind socket. Address and port are already in use.";
const char* const RSOnlyOneAntiFreeze = "Only one TIdAntiFreeze can exist per application.";
const char* const RSWinsockLoadError = "%s could not be loaded.";
const char* const RSWinsockInitializationError = "Winsock Initialization Error.";
const char* const RSSetSizeExceeded = "Set Size Exceeded.";
const char* const RSNotEnoughDataInBuffer = "Not enough data in buffer.";
const char* const RSInterceptPropIsNil = "InterceptEnabled cannot be set to true when Intercept is nil.";
const char* const RSNoDataToRead = "No data to read.";
const char* const RSThreadClassNotSpecified = "Thread Class Not Specified.";
const char* const RSNoExecuteSpecified = "No execute handler found.";
const char* const RSWSockStack = "Winsock stack";
const char* const RSPosixStack = "POSIX sockets stack";
// The number comes first and the text second, in the order of the argument list in
// SockErrorMessage. Code 10054 gives "Socket Error # 10054", a line break, then "Connection reset
// by peer." A code without a text leaves the second line empty.
const char* const RSStackError = "Socket Error # %d\r\n%s";

const char* const RSStackEINTR = "Interrupted system call.";
const char* const RSStackEBADF = "Bad file number.";
const char* const RSStackEACCES = "Access denied.";
const char* const RSStackEFAULT = "Bad address.";
const char* const RSStackEINVAL = "Invalid argument.";
const char* const RSStackEMFILE = "Too many open files.";
// The trailing space here and the missing full stop of ENOTEMPTY are part of
// the fixed texts.
const char* const RSStackEWOULDBLOCK = "Operation would block. ";
const char* const RSStackEINPROGRESS = "Operation now in progress.";
const char* const RSStackEALREADY = "Operation already in progress.";
const char* const RSStackENOTSOCK = "Socket operation on non-socket.";
const char* const RSStackEDESTADDRREQ = "Destination address required.";
const char* const RSStackEMSGSIZE = "Message too long.";
const char* const RSStackEPROTOTYPE = "Protocol wrong type for socket.";
const char* const RSStackENOPROTOOPT = "Bad protocol option.";
const char* const RSStackEPROTONOSUPPORT = "Protocol not supported.";
const char* const RSStackESOCKTNOSUPPORT = "Socket type not supported.";
const char* const RSStackEOPNOTSUPP = "Operation not supported on socket.";
const char* const RSStackEPFNOSUPPORT = "Protocol family not supported.";
const char* const RSStackEAFNOSUPPORT = "Address family not supported by protocol family.";
const char* const RSStackEADDRINUSE = "Address already in use.";
const char* const RSStackEADDRNOTAVAIL = "Cannot assign requested address.";
const char* const RSStackENETDOWN = "Network is down.";
const char* const RSStackENETUNREACH = "Network is unreachable.";
const char* const RSStackENETRESET = "Net dropped connection or reset.";
const char* const RSStackECONNABORTED = "Software caused connection abort.";
const char* const RSStackECONNRESET = "Connection reset by peer.";
const char* const RSStackENOBUFS = "No buffer space available.";
const char* const RSStackEISCONN = "Socket is already connected.";
const char* const RSStackENOTCONN = "Socket is not connected.";
const char* const RSStackESHUTDOWN = "Cannot send or receive after socket is closed.";
const char* const RSStackETOOMANYREFS = "Too many references, cannot splice.";
const char* const RSStackETIMEDOUT = "Connection timed out.";
const char* const RSStackECONNREFUSED = "Connection refused.";
const char* const RSStackELOOP = "Too many levels of symbolic links.";
const char* const RSStackENAMETOOLONG = "File name too long.";
const char* const RSStackEHOSTDOWN = "Host is down.";
const char* const RSStackEHOSTUNREACH = "No route to host.";
const char* const RSStackENOTEMPTY = "Directory not empty";

const char* const RSSocksNotSupported = "Connecting through a SOCKS proxy is not supported.";
const char* const RSMappedOntoItself = "The mapping points at its own listening port.";
const char* const RSInvalidNetwork = "Not an IPv4 address or network:";
const char* const RSInvalidPrefixLength = "The prefix length must be from 0 to 32:";
// Starts with a space because it is appended to text that is already there, while the two messages
// above end at their colon.
const char* const RSNetworkExample = " (expected an address or a network such as 10.0.0.7 or 192.168.1.0/24).";
