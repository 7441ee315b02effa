#include "stack/IdStack.h"

#include <cstring>

#include "platform/Format.h"
#include "platform/StrToInt.h"
#include "stack/IdException.h"
#include "stack/IdGlobal.h"
#include "stack/IdResourceStrings.h"

TIdStack* TheStack = nullptr;

namespace {

struct TErrorText {
    int Code;
    const char* const* Text;
};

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

bool IsByte(const std::string& APart)
{
    int Value = 0;
    return TryStrToInt(APart, Value) && Value >= 0 && Value <= 255;
}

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

int TIdStack::SockPipeCreate(int, TIdPipe&)
{
    return Id_SOCKET_ERROR;
}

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

bool TIdStack::CheckSockResult(int AResult, std::initializer_list<int> ATolerated)
{
    if (AResult != Id_SOCKET_ERROR) {
        return false;
    }
    const int Code = SockGetLastError();
    for (int Tolerated : ATolerated) {
        if (Tolerated == Code) {
            return true;
        }
    }
    RaiseSockError(Code);
}

void TIdStack::RaiseSockError(int AErrorCode)
{
    throw EIdSocketError::CreateWithCode(AErrorCode, SockErrorMessage(AErrorCode));
}

TIdStackSocketHandle TIdStack::NewSocketChecked(int AStruct, int AProtocol)
{
    TIdStackSocketHandle Result = SockCreateSocket(Id_PF_INET, AStruct, AProtocol);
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

bool TIdStack::AddressWithoutLookUp(const std::string& AHost, TIdInAddr& AAddress)
{
    std::string LText;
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
            if (LValue > 0xFFFFFFFFu) {
                return false;
            }
        }
        // "0x" with no digit after it is the number 0 followed by an x.
        if (LBase == 16 && I == LFirst) {
            return false;
        }
        if (I < N && AText[I] == '.') {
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
        const uint32_t LLimit = LCount == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> (8 * LCount));
        if (LValue > LLimit) {
            return false;
        }
        uint32_t LAddress = static_cast<uint32_t>(LValue);
        for (int P = 0; P < LCount; ++P) {
            LAddress |= LParts[P] << (8 * (3 - P));
        }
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
        while (I < N && AText[I] >= '0' && AText[I] <= '9' && I - LFirst < 3) {
            LValue = LValue * 10 + (AText[I] - '0');
            ++I;
        }
        const size_t LDigits = I - LFirst;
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
    std::string Rest = AText;
    const std::string Dot = ".";
    // Every part is cut before any is judged, as the fourth is what is left.
    std::string Part1 = CutAtDelimiter(Rest, Dot, true);
    std::string Part2 = CutAtDelimiter(Rest, Dot, true);
    std::string Part3 = CutAtDelimiter(Rest, Dot, true);
    return IsByte(Part1) && IsByte(Part2) && IsByte(Part3) && IsByte(Rest);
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
        Result.b[I] = static_cast<uint8_t>(StrToInt(CutAtDelimiter(Rest, Dot, true)) & 0xFF);
    }
    return Result;
}
