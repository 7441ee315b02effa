#include "connection/IdTCPConnection.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "connection/IdIntercept.h"
#include "stack/IdAntiFreezeBase.h"
#include "stack/IdException.h"
#include "stack/IdResourceStrings.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

namespace {
constexpr int DefaultBufferSize = 32768;
}

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner)
    : TIdComponent(AOwner),
      FSocketBinding(nullptr)
{
    SetRecvBufferSize(DefaultBufferSize);
    FSendBufferSize = DefaultBufferSize;
}

TIdTCPConnection::~TIdTCPConnection()
{
    // Notification is overridden here: no notification may reach this part
    // once it starts going.
    Destroying();
    DestroyComponents();
    FRecvChunkBuffer.reset();
    // FSocketBinding goes last and closes a socket it still holds, without
    // any report.
}

void TIdTCPConnection::NotifyDisconnected()
{
    if (OnDisconnected) {
        OnDisconnected(this);
    }
}

void TIdTCPConnection::ClearConnectionState()
{
    FSocketBinding.ResetState(true);
    FInBuffer.Clear();
    FPeerClosed.store(false);
    // The next socket gets its own teardown.
    FTornDown.store(false);
}

void TIdTCPConnection::EnsureStillConnected(bool ARaiseIfClosed, bool AIgnoreBuffer)
{
    if (!PeerClosed() && FSocketBinding.HasSocket()) {
        return;
    }
    if (FSocketBinding.HasSocket()) {
        TearDownSocket();
    }
    if (ARaiseIfClosed && (AIgnoreBuffer || FInBuffer.Size() == 0)) {
        throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    }
}

bool TIdTCPConnection::IsConnected()
{
    EnsureStillConnected(false, false);
    return FSocketBinding.HasSocket();
}

void TIdTCPConnection::CloseConnection()
{
    TearDownSocket();
}

void TIdTCPConnection::AbortConnection()
{
    FSocketBinding.ResetOnClose();
    TearDownSocket();
}

void TIdTCPConnection::TearDownSocket()
{
    // Two threads may get past the HasSocket test together (the owner and a
    // server being stopped); only the one that wins the claim reports, closes
    // and notifies. The loser returns at once: the winner's close wakes
    // whatever the owner is blocked in, and it then finds the handle closed.
    if (FSocketBinding.HasSocket() && !FTornDown.exchange(true)) {
        try {
            ReportStatus(stDisconnecting, FSocketBinding.RemoteIP());
        } catch (...) {
            // A failing status handler must not leave the socket open: nobody
            // else can close it now, and a stopping server waits for that close.
            FSocketBinding.CloseOsSocket(true);
            FPeerClosed.store(true);
            throw;
        }
        FSocketBinding.CloseOsSocket(true);
        FPeerClosed.store(true);
        ReportStatus(stDisconnected, FSocketBinding.RemoteIP());
        NotifyDisconnected();
    }
    if (InterceptEnabled()) {
        if (TIdConnectionIntercept* LIntercept = Intercept()) {
            LIntercept->DetachSocket();
        }
    }
}

void TIdTCPConnection::NotePeerClosed(int ACount)
{
    FPeerClosed.store(ACount == 0);
    // A teardown by another thread may have set the flag between this
    // thread's receive or send and the store above; a torn-down socket stays
    // peer-closed. (The teardown claims before it stores, so one of the two
    // stores of true always comes last.)
    if (ACount != 0 && FTornDown.load()) {
        FPeerClosed.store(true);
    }
}

std::string TIdTCPConnection::TakeFromInBuffer(int AByteCount)
{
    // ExtractFront checks the count (buffer unchanged when short) and hands
    // the whole block over without a copy when it can.
    std::string LResult = FInBuffer.ExtractFront(AByteCount);
    AdvanceWork(wmReading, AByteCount);
    return LResult;
}

void TIdTCPConnection::DropFromInBuffer(int AByteCount)
{
    FInBuffer.DiscardFront(AByteCount);
    AdvanceWork(wmReading, AByteCount);
}

TIdConnectionIntercept* TIdTCPConnection::ActiveIntercept() const
{
    return InterceptEnabled() ? Intercept() : nullptr;
}

char* TIdTCPConnection::RecvChunk()
{
    if (!FRecvChunkBuffer) {
        FRecvChunkBuffer = std::make_unique<TIdBuffer>();
    }
    if (FRecvChunkBuffer->Size() != FRecvBufferSize) {
        FRecvChunkBuffer->SetSize(FRecvBufferSize);
    }
    return FRecvChunkBuffer->Memory();
}

int TIdTCPConnection::ReceiveOnce(TIdConnectionIntercept* AIntercept, char* ADest, int ALength)
{
    if (!AIntercept) {
        return FSocketBinding.RecvRaw(ADest, ALength, 0);
    }
    const int LCount = AIntercept->HandlesReceive()
        ? AIntercept->ReceiveInto(ADest, ALength)
        : FSocketBinding.RecvRaw(ADest, ALength, 0);
    // A hook's count past its limits would reach outside the chunk.
    return std::clamp(LCount, Id_SOCKET_ERROR, ALength);
}

int TIdTCPConnection::FillInputBuffer(bool ARaiseIfClosed, int ATimeout)
{
    EnsureStillConnected(ARaiseIfClosed, false);
    if (!IsConnected()) {
        return 0;
    }
    if (!FSocketBinding.WaitReadable(ATimeout)) {
        return 0;
    }

    const int LLength = FRecvBufferSize;
    TIdConnectionIntercept* LIntercept = ActiveIntercept();
    // Hooks are given the chunk's memory, and what AfterReceive does to it
    // must not reach the buffer, so that path keeps the extra copy.
    char* LDest = LIntercept ? RecvChunk() : FInBuffer.ReserveTail(LLength);
    int LCount = ReceiveOnce(LIntercept, LDest, LLength);

    NotePeerClosed(LCount);
    if (LCount != 0) {
        if (TheStack->CheckSockResult(LCount, {Id_WSAESHUTDOWN})) {
            LCount = 0;
            if (FSocketBinding.HasSocket()) {
                TearDownSocket();
            }
            if (FInBuffer.Size() == 0) {
                TheStack->RaiseSockError(Id_WSAESHUTDOWN);
            }
        } else if (ASCIIFilter) {
            for (int i = 0; i < LCount; ++i) {
                LDest[i] = static_cast<char>(LDest[i] & 0x7F);
            }
        }
    }

    if (LIntercept) {
        FInBuffer.Append(LDest, LCount);
    } else {
        FInBuffer.CommitTail(LCount);
    }
    if (InterceptEnabled()) {
        if (TIdConnectionIntercept* LHook = Intercept()) {
            LHook->AfterReceive(RecvChunk(), LCount);
        }
    }
    EnsureStillConnected(ARaiseIfClosed, false);
    return LCount;
}

int TIdTCPConnection::NonBlockingReceiveResult(int ACount)
{
    if (ACount != Id_SOCKET_ERROR) {
        return ACount;
    }
    const int LError = TheStack->SockGetLastError();
    if (LError == Id_WSAEWOULDBLOCK) {
        return -1;
    }
    if (LError != Id_WSAESHUTDOWN) {
        TheStack->RaiseSockError(LError);
    }
    return 0;
}

int TIdTCPConnection::NonBlockingSendResult(int ACount)
{
    if (ACount != Id_SOCKET_ERROR) {
        return ACount;
    }
    const int LError = TheStack->SockGetLastError();
    if (LError != Id_WSAEWOULDBLOCK) {
        TheStack->RaiseSockError(LError);
    }
    return 0;
}

int TIdTCPConnection::ReceiveAvailable(char* ABuffer, int ALength)
{
    TIdConnectionIntercept* LIntercept = ActiveIntercept();
    char* LDest = ABuffer;
    if (LIntercept) {
        // As in FillInputBuffer: the hooks get memory of their own.
        LDest = RecvChunk();
        ALength = std::min(ALength, FRecvBufferSize);
    }
    const int LCount = NonBlockingReceiveResult(ReceiveOnce(LIntercept, LDest, ALength));
    if (LCount < 0) {
        return -1;
    }
    if (ASCIIFilter) {
        for (int i = 0; i < LCount; ++i) {
            LDest[i] = static_cast<char>(LDest[i] & 0x7F);
        }
    }
    if (LIntercept && LCount > 0) {
        std::memcpy(ABuffer, LDest, static_cast<std::size_t>(LCount));
    }
    if (InterceptEnabled()) {
        if (TIdConnectionIntercept* LHook = Intercept()) {
            LHook->AfterReceive(RecvChunk(), LCount);
        }
    }
    if (LCount > 0) {
        AdvanceWork(wmReading, LCount);
    }
    return LCount;
}

int TIdTCPConnection::SendAvailable(const char* ABuffer, int ALength)
{
    TIdConnectionIntercept* LIntercept = ActiveIntercept();
    const bool LBySocket = !(LIntercept && LIntercept->HandlesSend());
    int LCount;
    if (LBySocket) {
        LCount = FSocketBinding.SendRaw(ABuffer, ALength, 0);
    } else {
        LCount = std::clamp(LIntercept->SendFrom(ABuffer, ALength), Id_SOCKET_ERROR, ALength);
    }
    if (LCount == Id_SOCKET_ERROR) {
        // 0 when the socket takes nothing now; raises on a failure.
        return NonBlockingSendResult(LCount);
    }
    if (LCount == 0 && ALength > 0) {
        // Only a hook can take nothing without a failure: as PutBytes has it,
        // the peer is gone.
        throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    }
    if (LBySocket) {
        TIdAntiFreezeBase::AntiFreezeHook(false, false);
    }
    AdvanceWork(wmWriting, LCount);
    if (InterceptEnabled()) {
        if (TIdConnectionIntercept* LHook = Intercept()) {
            LHook->AfterSend(ABuffer, LCount);
        }
    }
    return LCount;
}

bool TIdTCPConnection::CanSplice() const
{
    return !ActiveIntercept() && !ASCIIFilter && TheStack->SockCanSplice();
}

int TIdTCPConnection::SpliceIn(const TIdPipe& APipe, int ALength)
{
    const int LCount =
        NonBlockingReceiveResult(TheStack->SockSpliceIn(FSocketBinding.OsSocket(), APipe, ALength));
    if (LCount > 0) {
        AdvanceWork(wmReading, LCount);
    }
    return LCount;
}

int TIdTCPConnection::SpliceOut(const TIdPipe& APipe, int ALength)
{
    const int LCount =
        NonBlockingSendResult(TheStack->SockSpliceOut(APipe, FSocketBinding.OsSocket(), ALength));
    TIdAntiFreezeBase::AntiFreezeHook(false, false);
    AdvanceWork(wmWriting, LCount);
    return LCount;
}

bool TIdTCPConnection::AtUrgentMark() const
{
    return TheStack->SockAtUrgentMark(FSocketBinding.OsSocket());
}

void TIdTCPConnection::SetNonBlocking(bool AValue)
{
    TheStack->CheckSockResult(TheStack->SockSetNonBlocking(FSocketBinding.OsSocket(), AValue));
}

void TIdTCPConnection::ShutdownSending()
{
    TheStack->CheckSockResult(FSocketBinding.ShutdownSending());
}

std::string TIdTCPConnection::DrainInputBuffer()
{
    std::string LResult;
    if (IsConnected()) {
        FillInputBuffer(false, IdTimeoutInfinite);
        LResult = TakeFromInBuffer(InBufferSize());
    }
    return LResult;
}

void TIdTCPConnection::PutText(const std::string& AText)
{
    // Sent in place: hooks see the bytes read-only, so no private copy is
    // needed. Pieces only for texts beyond what one count can express.
    const char* LData = AText.data();
    std::size_t LRest = AText.size();
    while (LRest > 0) {
        const int LPiece = static_cast<int>(std::min<std::size_t>(LRest, INT_MAX));
        PutBytes(LData, LPiece);
        LData += LPiece;
        LRest -= static_cast<std::size_t>(LPiece);
    }
}

void TIdTCPConnection::PutBytes(const void* ABuffer, int AByteCount)
{
    if (AByteCount <= 0 || ABuffer == nullptr) {
        return;
    }
    EnsureStillConnected(true, true);

    const char* LBytes = static_cast<const char*>(ABuffer);
    int LDone = 0;
    do {
        const int LRest = AByteCount - LDone;
        TIdConnectionIntercept* LIntercept = ActiveIntercept();
        const bool LBySocket = !(LIntercept && LIntercept->HandlesSend());
        int LCount;
        if (LBySocket) {
            LCount = FSocketBinding.SendRaw(LBytes + LDone, LRest, 0);
        } else {
            // A negative count other than the error value would move the
            // next pass before the caller's bytes.
            LCount = std::max(LIntercept->SendFrom(LBytes + LDone, LRest), Id_SOCKET_ERROR);
        }

        NotePeerClosed(LCount);
        // Bytes waiting in the input buffer do not matter here: a send whose
        // peer has gone can never complete, and another pass would only
        // repeat the zero-byte send.
        EnsureStillConnected(true, true);
        if (TheStack->CheckSockResult(LCount, {Id_WSAESHUTDOWN})) {
            TearDownSocket();
            TheStack->RaiseSockError(Id_WSAESHUTDOWN);
        }
        // After the result check, so that nothing the hook does can change
        // the thread's last socket error before it is read.
        if (LBySocket) {
            TIdAntiFreezeBase::AntiFreezeHook(false, false);
        }
        AdvanceWork(wmWriting, LCount);
        if (InterceptEnabled()) {
            if (TIdConnectionIntercept* LHook = Intercept()) {
                LHook->AfterSend(LBytes + LDone, LRest);
            }
        }
        LDone += LCount;
    } while (LDone < AByteCount);
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue)
{
    FIntercept.store(AValue, std::memory_order_release);
    if (AValue == nullptr) {
        SetInterceptEnabled(false);
    } else {
        AValue->FreeNotification(this);
    }
}

void TIdTCPConnection::SetInterceptEnabled(bool AValue)
{
    if (AValue && Intercept() == nullptr && !ComponentState().Contains(csLoading)) {
        throw EIdInterceptPropIsNil(RSInterceptPropIsNil);
    }
    FInterceptEnabled.store(AValue, std::memory_order_release);
}

void TIdTCPConnection::SetRecvBufferSize(int AValue)
{
    // A receive asked for 0 bytes returns 0, which reads as the peer's close.
    FRecvBufferSize = std::max(AValue, 1);
    if (FRecvChunkBuffer) {
        FRecvChunkBuffer->SetSize(FRecvBufferSize);
    }
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation)
{
    TIdComponent::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent != nullptr && AComponent == Intercept()) {
        SetIntercept(nullptr);
    }
}
