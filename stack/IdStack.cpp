#include "stack/IdStack.h"

#include <algorithm>
#include <cstring>

#include "platform/Format.h"
#include "platform/StrToInt.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdResourceStrings.h"

// Null until a stack is installed, which has to happen before the first socket is opened:
// OpenSocket uses it unchecked, while CloseOsSocket tests it and then skips the system calls.
TIdStack* TheStack = nullptr;

namespace {

// Text points at the named constant rather than at its characters. That address is known at link
// time, so the table is ready before any start-up code runs.
struct TErrorText {
    int Code;
    const char* const* Text;
};

// Searched from the top for an equal code, so the order of the entries does not matter but each
// code should stand here once.
const TErrorText ErrorTexts[] = {
    {Id_WSAEINTR, &RSStackEINTR},
    {Id_WSAEBADF, &RSStackEBADF},
    {Id_WSAEACCES, &RSStackEACCES},
    {Id_WSAEFAULT, &RSStackEFAULT},
    {Id_WSAEINVAL, &RSStackEINVAL},
    {Id_WSAEMFILE, &RSStackEMFILE},
    {Id_WSAEWOULDBLOCK, &RSStackEWOULDBLOCK},
    {Id_WSAEINPROGRESS, &RSStackEINPROGRESS},
    {Id_WSAEALREADY, &RSStackEALREADY},
    {Id_WSAENOTSOCK, &RSStackENOTSOCK},
    {Id_WSAEDESTADDRREQ, &RSStackEDESTADDRREQ},
    {Id_WSAEMSGSIZE, &RSStackEMSGSIZE},
    {Id_WSAEPROTOTYPE, &RSStackEPROTOTYPE},
    {Id_WSAENOPROTOOPT, &RSStackENOPROTOOPT},
    {Id_WSAEPROTONOSUPPORT, &RSStackEPROTONOSUPPORT},
    {Id_WSAESOCKTNOSUPPORT, &RSStackESOCKTNOSUPPORT},
    {Id_WSAEOPNOTSUPP, &RSStackEOPNOTSUPP},
    {Id_WSAEPFNOSUPPORT, &RSStackEPFNOSUPPORT},
    {Id_WSAEAFNOSUPPORT, &RSStackEAFNOSUPPORT},
    {Id_WSAEADDRINUSE, &RSStackEADDRINUSE},
    {Id_WSAEADDRNOTAVAIL, &RSStackEADDRNOTAVAIL},
    {Id_WSAENETDOWN, &RSStackENETDOWN},
    {Id_WSAENETUNREACH, &RSStackENETUNREACH},
    {Id_WSAENETRESET, &RSStackENETRESET},
    {Id_WSAECONNABORTED, &RSStackECONNABORTED},
    {Id_WSAECONNRESET, &RSStackECONNRESET},
    {Id_WSAENOBUFS, &RSStackENOBUFS},
    {Id_WSAEISCONN, &RSStackEISCONN},
    {Id_WSAENOTCONN, &RSStackENOTCONN},
    {Id_WSAESHUTDOWN, &RSStackESHUTDOWN},
    {Id_WSAETOOMANYREFS, &RSStackETOOMANYREFS},
    {Id_WSAETIMEDOUT, &RSStackETIMEDOUT},
    {Id_WSAECONNREFUSED, &RSStackECONNREFUSED},
    {Id_WSAELOOP, &RSStackELOOP},
    {Id_WSAENAMETOOLONG, &RSStackENAMETOOLONG},
    {Id_WSAEHOSTDOWN, &RSStackEHOSTDOWN},
    {Id_WSAEHOSTUNREACH, &RSStackEHOSTUNREACH},
    {Id_WSAENOTEMPTY, &RSStackENOTEMPTY},
};

// The range is tested after the conversion, so 256 and -1 both fail.
bool IsByte(const std::string& APart)
{
    int Value = 0;
    return TryStrToInt(APart, Value) && Value >= 0 && Value <= 255;
}

bool DottedQuad(const std::string& AText)
{
    std::string Rest = AText;
    const std::string Dot = ".";
    // Every part is cut before any is judged, as the fourth is what is left.
    std::string Part1 = CutAtDelimiter(Rest, Dot, true);
    std::string Part2 = CutAtDelimiter(Rest, Dot, true);
    std::string Part3 = CutAtDelimiter(Rest, Dot, true);
    return IsByte(Part1) && IsByte(Part2) && IsByte(Part3) && IsByte(Rest);
}

// Folds only a to z, so the result does not change with the locale. The lengths are compared
// first, which keeps the index inside both texts.
bool SameTextAscii(const std::string& A, const char* B)
{
    size_t N = std::strlen(B);
    if (A.size() != N) {
        return false;
    }
    for (size_t I = 0; I < N; ++I) {
        char X = A[I];
        char Y = B[I];
        if (X >= 'a' && X <= 'z') {
            X = static_cast<char>(X - 'a' + 'A');
        }
        if (Y >= 'a' && Y <= 'z') {
            Y = static_cast<char>(Y - 'a' + 'A');
        }
        if (X != Y) {
            return false;
        }
    }
    return true;
}

} // namespace

// An unknown code is not an error here: the number is still shown, followed by an empty text.
std::string TIdStack::SockErrorMessage(int AErrorCode)
{
    const char* Text = "";
    for (const TErrorText& Entry : ErrorTexts) {
        if (Entry.Code == AErrorCode) {
            Text = *Entry.Text;
            break;
        }
    }
    return Format(RSStackError, {AErrorCode, Text});
}

// No pipes at this level. The failure sets no error code, so SockGetLastError would report
// something unrelated afterwards.
int TIdStack::SockPipeCreate(int, TIdPipe&)
{
    return Id_SOCKET_ERROR;
}

// Only resets the record to its initial state; nothing is released, since SockPipeCreate above
// never opens anything.
void TIdStack::SockPipeClose(TIdPipe& APipe)
{
    APipe = TIdPipe();
}

int TIdStack::SockSpliceIn(TIdStackSocketHandle, const TIdPipe&, int)
{
    return Id_SOCKET_ERROR;
}

int TIdStack::SockSpliceOut(const TIdPipe&, TIdStackSocketHandle, int)
{
    return Id_SOCKET_ERROR;
}

// False means the call succeeded, true that it failed with a tolerated code; any other failure
// raises. BindToLocal passes the "in use" code and treats true as its own special case.
bool TIdStack::CheckSockResult(int AResult, std::initializer_list<int> ATolerated)
{
    if (AResult != Id_SOCKET_ERROR) {
        return false;
    }
    // Read once and before anything else, because a later system call could overwrite the last
    // error.
    const int Code = SockGetLastError();
    for (int Tolerated : ATolerated) {
        if (Tolerated == Code) {
            return true;
        }
    }
    // Does not come back, so no return is needed after it.
    RaiseSockError(Code);
}

void TIdStack::RaiseSockError(int AErrorCode)
{
    throw EIdSocketError::CreateWithCode(AErrorCode, SockErrorMessage(AErrorCode));
}

TIdStackSocketHandle TIdStack::NewSocketChecked(int AStruct, int AProtocol, int AFamily)
{
    // The order changes here: the family is the last parameter but the first argument. All three
    // are plain integers, so the compiler would not notice a swap.
    TIdStackSocketHandle Result = SockCreateSocket(AFamily, AStruct, AProtocol);
    if (Result == Id_INVALID_SOCKET) {
        throw EIdInvalidSocket(RSCannotAllocateSocket);
    }
    return Result;
}

std::string TIdStack::ResolveToAddress(const std::string& AHost)
{
    std::string LAddress;
    if (ResolveWithoutLookUp(AHost, LAddress)) {
        return LAddress;
    }
    return SockHostByName(AHost);
}

// AAddress is left alone when the result is false. A dotted text is handed back exactly as
// written.
bool TIdStack::ResolveWithoutLookUp(const std::string& AHost, std::string& AAddress)
{
    if (SameTextAscii(AHost, "LOCALHOST")) {
        AAddress = "127.0.0.1";
        return true;
    }
    if (IsDottedQuad(AHost)) {
        AAddress = AHost;
        return true;
    }
    return false;
}

// Tells whether a connect has succeeded by asking for the peer's name, which only a connected
// socket has. The name itself is thrown away, and the exception becomes an ordinary error result.
int TIdStack::SockConnectResult(TIdStackSocketHandle ASocket)
{
    int LFamily = 0;
    std::string LIP;
    int LPort = 0;
    try {
        SockGetPeerName(ASocket, LFamily, LIP, LPort);
        return 0;
    } catch (const EIdException&) {
        return Id_SOCKET_ERROR;
    }
}

bool TIdStack::SockConnectIssued(TIdStackSocketHandle ASocket)
{
    int LFamily = 0;
    std::string LIP;
    int LPort = 0;
    try {
        SockGetSockName(ASocket, LFamily, LIP, LPort);
        return LPort != 0;
    } catch (...) {
        return true;
    }
}

std::vector<std::string> TIdStack::SockHostByNameAll(const std::string& AHostName)
{
    return {SockHostByName(AHostName)};
}

// Gives the addresses in the order to try them. IPv6 literals are rewritten in their short form,
// with or without brackets: "[FE80:0::1%eth0]" becomes "fe80::1%eth0".
std::vector<std::string> TIdStack::ResolveToAddresses(const std::string& AHost)
{
    if (SameTextAscii(AHost, "LOCALHOST")) {
        // IPv4 first, as before; a service on ::1 alone is still reached.
        if (SockHasIPv6()) {
            return {"127.0.0.1", "::1"};
        }
        return {"127.0.0.1"};
    }
    std::string LAddress;
    std::string LZone;
    SplitHost(AHost, LAddress, LZone);
    TIdIPAddress LParsed;
    // A text with a colon that does not parse is not refused here; it goes on to the look-up.
    if (FamilyOfText(LAddress) == Id_PF_INET6 && ParseIP(LAddress, LParsed)) {
        std::string LText = IPToText(LParsed);
        if (!LZone.empty() && !LParsed.IsV4()) {
            LText += "%" + LZone;
        }
        return {LText};
    }
    if (ResolveWithoutLookUp(AHost, LAddress)) {
        return {LAddress};
    }
    return SockHostByNameAll(AHost);
}

bool TIdStack::AddressWithoutLookUp(const std::string& AHost, TIdIPAddress& AAddress)
{
    std::string LAddress;
    std::string LZone;
    SplitHost(AHost, LAddress, LZone);
    // A colon settles the family, so a malformed IPv6 text fails at once and is never tried as
    // numbers and dots. The zone is dropped, as TIdIPAddress has no place for it.
    if (FamilyOfText(LAddress) == Id_PF_INET6) {
        return ParseIP(LAddress, AAddress);
    }
    TIdInAddr LV4;
    if (!AddressWithoutLookUp(AHost, LV4)) {
        return false;
    }
    AAddress = TIdIPAddress::FromV4(LV4);
    return true;
}

namespace {

const uint8_t KMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

} // namespace

// Collects the groups left to right in LBytes and notes where "::" stood, then moves what followed
// it to the end. Zones and brackets must be removed beforehand, as neither character is accepted.
bool TIdStack::ParseIPv6(std::string_view AText, uint8_t (&ABytes)[16])
{
    uint8_t LBytes[16] = {};
    int LCount = 0; // bytes written
    int LGap = -1;  // where "::" stands, in bytes
    size_t I = 0;
    const size_t N = AText.size();
    if (N >= 2 && AText[0] == ':' && AText[1] == ':') {
        LGap = 0;
        I = 2;
    } else if (N >= 1 && AText[0] == ':') {
        return false;
    }
    while (I < N) {
        // Stops a ninth group before it is written past the buffer.
        if (LCount >= 16) {
            return false;
        }
        // A dotted tail fills the last four bytes.
        const std::string_view LRest = AText.substr(I);
        if (LRest.find('.') != std::string_view::npos && LRest.find(':') == std::string_view::npos) {
            TIdInAddr LV4;
            if (LCount > 12 || !ParsePlainDotted(LRest, LV4)) {
                return false;
            }
            std::memcpy(LBytes + LCount, LV4.b, 4);
            LCount += 4;
            I = N;
            break;
        }
        int LValue = 0;
        size_t LDigits = 0;
        // Reads up to five digits so that a group that is too long is recognised as such; five hex
        // digits still fit easily in an int.
        while (I < N && LDigits < 5 && HexDigitValue(AText[I]) >= 0) {
            LValue = LValue * 16 + HexDigitValue(AText[I]);
            ++I;
            ++LDigits;
        }
        if (LDigits == 0 || LDigits > 4) {
            return false;
        }
        LBytes[LCount++] = static_cast<uint8_t>(LValue >> 8);
        LBytes[LCount++] = static_cast<uint8_t>(LValue & 0xFF);
        if (I == N) {
            break;
        }
        if (AText[I] != ':') {
            return false;
        }
        ++I;
        if (I < N && AText[I] == ':') {
            // A second "::" would leave open how many zeros each one stands for.
            if (LGap >= 0) {
                return false;
            }
            LGap = LCount;
            ++I;
        } else if (I == N) {
            return false; // a single colon at the end
        }
    }
    if (LGap < 0) {
        if (LCount != 16) {
            return false;
        }
        std::memcpy(ABytes, LBytes, 16);
        return true;
    }
    // "::" stands for at least one group of zeros.
    if (LCount > 14) {
        return false;
    }
    // For "fe80::1" LCount is 4 and LGap is 2: bytes 0 and 1 stay in front, the two tail bytes go
    // to 14 and 15, and the zeros between remain.
    uint8_t LOut[16] = {};
    std::memcpy(LOut, LBytes, static_cast<size_t>(LGap));
    const int LTail = LCount - LGap;
    std::memcpy(LOut + 16 - LTail, LBytes + LGap, static_cast<size_t>(LTail));
    std::memcpy(ABytes, LOut, 16);
    return true;
}

// Takes only the strict dotted form for IPv4; shortened, octal and hex forms belong to
// ParseNumbersAndDots.
bool TIdStack::ParseIP(std::string_view AText, TIdIPAddress& AAddress)
{
    TIdInAddr LV4;
    if (ParsePlainDotted(AText, LV4)) {
        AAddress = TIdIPAddress::FromV4(LV4);
        return true;
    }
    uint8_t LBytes[16];
    if (!ParseIPv6(AText, LBytes)) {
        return false;
    }
    std::memcpy(AAddress.b, LBytes, 16);
    return true;
}

std::string TIdStack::IPToText(const TIdIPAddress& AAddress)
{
    if (AAddress.IsV4()) {
        return AddrToDottedText(AAddress.V4());
    }
    uint16_t LGroups[8];
    for (int I = 0; I < 8; ++I) {
        LGroups[I] = static_cast<uint16_t>((AAddress.b[2 * I] << 8) | AAddress.b[2 * I + 1]);
    }
    // The longest run of two or more zero groups, the first of equals.
    int LBest = -1;
    // Starting at 1 keeps a single zero group written as 0, and the strict comparison below keeps
    // the first of two equal runs. 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    int LBestLength = 1;
    for (int I = 0; I < 8;) {
        if (LGroups[I] != 0) {
            ++I;
            continue;
        }
        int J = I;
        while (J < 8 && LGroups[J] == 0) {
            ++J;
        }
        if (J - I > LBestLength) {
            LBest = I;
            LBestLength = J - I;
        }
        I = J;
    }
    static const char KHex[] = "0123456789abcdef";
    std::string LText;
    for (int I = 0; I < 8; ++I) {
        if (I == LBest) {
            LText += "::";
            // One less than the run, because the loop's own increment passes the last group.
            I += LBestLength - 1;
            continue;
        }
        // After "::" the separator is already there.
        if (!LText.empty() && LText.back() != ':') {
            LText += ':';
        }
        bool LStarted = false;
        for (int Shift = 12; Shift >= 0; Shift -= 4) {
            const int LDigit = (LGroups[I] >> Shift) & 0xF;
            // Skips leading zeros, yet the last digit is always written: 0x0db8 gives db8, and 0
            // gives 0.
            if (LDigit != 0 || LStarted || Shift == 0) {
                LText += KHex[LDigit];
                LStarted = true;
            }
        }
    }
    return LText;
}

// The input is copied before either output is written, so an output may be the same string as
// AHost.
void TIdStack::SplitHost(const std::string& AHost, std::string& AAddress, std::string& AZone)
{
    std::string LText = AHost;
    if (LText.size() >= 2 && LText.front() == '[' && LText.back() == ']') {
        LText = LText.substr(1, LText.size() - 2);
    }
    AZone.clear();
    const size_t LPercent = LText.find('%');
    // A percent sign cuts off a zone only when there is a colon; otherwise the text stays whole.
    if (LPercent != std::string::npos && FamilyOfText(LText) == Id_PF_INET6) {
        AZone = LText.substr(LPercent + 1);
        LText.resize(LPercent);
    }
    AAddress = LText;
}

bool TIdStack::IsHostText(const std::string& AHost)
{
    if (DottedQuad(AHost)) {
        return true; // the integer conversion's forms too (" 127.0.0.1")
    }
    std::string LAddress;
    std::string LZone;
    SplitHost(AHost, LAddress, LZone);
    if (FamilyOfText(LAddress) == Id_PF_INET6) {
        uint8_t LBytes[16];
        if (!ParseIPv6(LAddress, LBytes)) {
            return false;
        }
        if (AHost.find('%') == std::string::npos) {
            return true;
        }
        const auto LBadInZone = [](unsigned char C) { return C <= ' ' || C == 0x7f || C == '%' || C == ']'; };
        return !LZone.empty() && std::none_of(LZone.begin(), LZone.end(), LBadInZone);
    }
    const auto LNameChar = [](unsigned char C) {
        return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' ||
               C == '-' || C == '_' || C >= 0x80;
    };
    return !AHost.empty() && std::all_of(AHost.begin(), AHost.end(), LNameChar);
}

// A guess from the colon alone, not a check: host names give Id_PF_INET, and "host:80" would give
// Id_PF_INET6.
int TIdStack::FamilyOfText(std::string_view AText)
{
    return AText.find(':') != std::string_view::npos ? Id_PF_INET6 : Id_PF_INET;
}

TIdIPAddress TIdIPAddress::FromV4(const TIdInAddr& AAddress)
{
    TIdIPAddress LResult;
    std::memcpy(LResult.b, KMappedPrefix, 12);
    std::memcpy(LResult.b + 12, AAddress.b, 4);
    return LResult;
}

bool TIdIPAddress::IsV4() const
{
    return std::memcmp(b, KMappedPrefix, 12) == 0;
}

// Takes the last four bytes without checking; ask IsV4 first, or ::1 would read as 0.0.0.1.
TIdInAddr TIdIPAddress::V4() const
{
    TIdInAddr LResult;
    std::memcpy(LResult.b, b + 12, 4);
    return LResult;
}

bool TIdIPAddress::IsAny() const
{
    static const uint8_t KZero[16] = {};
    return IsV4() ? std::memcmp(b + 12, KZero, 4) == 0 : std::memcmp(b, KZero, 16) == 0;
}

bool TIdIPAddress::IsLoopback() const
{
    static const uint8_t KLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // For IPv4 all of 127.x.x.x counts, for IPv6 only ::1.
    return IsV4() ? b[12] == 127 : std::memcmp(b, KLoopback, 16) == 0;
}

bool TIdIPAddress::operator==(const TIdIPAddress& AOther) const
{
    return std::memcmp(b, AOther.b, 16) == 0;
}

bool TIdStack::AddressWithoutLookUp(const std::string& AHost, TIdInAddr& AAddress)
{
    std::string LText;
    // Whatever is recognised here never reaches ParseNumbersAndDots, even when the conversion then
    // fails.
    if (ResolveWithoutLookUp(AHost, LText)) {
        try {
            AAddress = SockTextToAddr(LText);
            return true;
        } catch (const EConvertError&) {
            return false;
        }
    }
    return ParseNumbersAndDots(AHost, AAddress);
}

// Reads one to four numbers, each decimal, octal (leading 0) or hex (leading 0x), where the last
// fills all the bytes that remain. For "127.1" LCount is 1 and the parts combine to 0x7F000001,
// which is 127.0.0.1.
bool TIdStack::ParseNumbersAndDots(std::string_view AText, TIdInAddr& AAddress)
{
    uint32_t LParts[4] = {0, 0, 0, 0};
    int LCount = 0;
    size_t I = 0;
    const size_t N = AText.size();
    for (;;) {
        if (I >= N || AText[I] < '0' || AText[I] > '9') {
            return false;
        }
        uint32_t LBase = 10;
        if (AText[I] == '0' && I + 1 < N && (AText[I + 1] == 'x' || AText[I + 1] == 'X')) {
            LBase = 16;
            I += 2;
        } else if (AText[I] == '0') {
            // The 0 is left to be read as a digit, so a plain "0" is valid; "08" fails because 8
            // is no octal digit.
            LBase = 8;
        }
        uint64_t LValue = 0;
        const size_t LFirst = I;
        for (; I < N; ++I) {
            const int LDigit = HexDigitValue(AText[I]);
            if (LDigit < 0 || static_cast<uint32_t>(LDigit) >= LBase) {
                break;
            }
            LValue = LValue * LBase + static_cast<uint32_t>(LDigit);
            // Tested after every digit, so the 64-bit value cannot overflow however long the text
            // is.
            if (LValue > 0xFFFFFFFFu) {
                return false;
            }
        }
        // "0x" with no digit after it is the number 0 followed by an x.
        if (LBase == 16 && I == LFirst) {
            return false;
        }
        if (I < N && AText[I] == '.') {
            // Only the last number may exceed a byte, and a dot after the fourth number is one too
            // many.
            if (LCount == 3 || LValue > 0xFF) {
                return false;
            }
            LParts[LCount++] = static_cast<uint32_t>(LValue);
            ++I;
            continue;
        }
        if (I != N) {
            return false;
        }
        // The room left for the last number: 0xFFFFFF after one part, 0xFFFF after two, 0xFF after
        // three.
        const uint32_t LLimit = LCount == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> (8 * LCount));
        if (LValue > LLimit) {
            return false;
        }
        uint32_t LAddress = static_cast<uint32_t>(LValue);
        for (int P = 0; P < LCount; ++P) {
            LAddress |= LParts[P] << (8 * (3 - P));
        }
        // Writes the highest byte first by shifting, so the result is the same on every processor.
        for (int B = 0; B < 4; ++B) {
            AAddress.b[B] = static_cast<uint8_t>(LAddress >> (8 * (3 - B)));
        }
        return true;
    }
}

bool TIdStack::ParsePlainDotted(std::string_view AText, TIdInAddr& AAddress)
{
    TIdInAddr LResult;
    size_t I = 0;
    const size_t N = AText.size();
    for (int B = 0; B < 4; ++B) {
        if (B > 0) {
            if (I >= N || AText[I] != '.') {
                return false;
            }
            ++I;
        }
        const size_t LFirst = I;
        int LValue = 0;
        // Stops after three digits; a fourth is then caught where a dot or the end is expected.
        while (I < N && AText[I] >= '0' && AText[I] <= '9' && I - LFirst < 3) {
            LValue = LValue * 10 + (AText[I] - '0');
            ++I;
        }
        const size_t LDigits = I - LFirst;
        // A leading zero is refused because "010" means 8 to ParseNumbersAndDots but would be 10
        // here.
        if (LDigits == 0 || LValue > 255 || (LDigits > 1 && AText[LFirst] == '0')) {
            return false;
        }
        LResult.b[B] = static_cast<uint8_t>(LValue);
    }
    if (I != N) {
        return false;
    }
    AAddress = LResult;
    return true;
}

bool TIdStack::IsDottedQuad(const std::string& AText)
{
    return DottedQuad(AText);
}

uint32_t TIdStack::ParseAddress(const std::string& AText)
{
    TIdInAddr Addr = SockTextToAddr(AText);
    uint32_t Result;
    std::memcpy(&Result, Addr.b, sizeof(Result));
    return Result;
}

std::string TIdStack::AddrToDottedText(const TIdInAddr& AAddr)
{
    std::string Result;
    // Fifteen characters hold the longest result, 255.255.255.255.
    Result.reserve(15);
    for (int I = 0; I < 4; ++I) {
        if (I > 0) {
            Result += '.';
        }
        Result += std::to_string(AAddr.b[I]);
    }
    return Result;
}

TIdInAddr TIdStack::DottedTextToAddr(const std::string& AText)
{
    std::string Rest = AText;
    const std::string Dot = ".";
    TIdInAddr Result;
    for (int I = 0; I < 4; ++I) {
        // Keeps the low eight bits and ignores text after a fourth dot, so the format has to be
        // checked beforehand, for instance with IsDottedQuad.
        Result.b[I] = static_cast<uint8_t>(StrToInt(CutAtDelimiter(Rest, Dot, true)) & 0xFF);
    }
    return Result;
}
