// Base of the connection and server components.
//
// Keeps the shared socket stack TheStack alive while any TIdComponent exists:
// the first constructor makes it, the destructor of the last frees it. Thread
// safe: components are made and freed on many threads at once.
//
// Reports connection status through OnStatus with a fixed text per status,
// and counts work (bytes read or written) with nesting for the work events.
// ReportStatus and the work counting take no lock: the work counters belong
// to the thread that reads and writes the component; handlers run on the
// calling thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "platform/Event.h"
#include "platform/Format.h"
#include "stack/IdBaseComponent.h"

enum TIdStatus { stResolving, stConnecting, stConnected, stDisconnecting, stDisconnected, stCustomText };

enum TWorkMode { wmReading, wmWriting };

// Format texts of the statuses, indexed by TIdStatus.
extern const char* const StatusTexts[6];

using TIdStatusEvent = std::function<void(TComponent* axSender, TIdStatus axStatus, const std::string& asStatusText)>;
using TWorkBeginEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int AWorkCountMax)>;
// AWorkCount is the running total since the outermost StartWork.
using TWorkEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int AWorkCount)>;
using TWorkEndEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode)>;

struct TWorkInfo {
    int WorkDone = 0;  // counted since the outermost StartWork
    int WorkMax = 0;   // expected total given to the outermost StartWork
    int WorkLevel = 0; // nesting depth
};

class TIdComponent : public TIdBaseComponent {
public:
    // Makes TheStack when there is none; a failure to make it fails the
    // construction and changes no count.
    explicit TIdComponent(TComponent* AOwner);
    // Frees TheStack when this was the last TIdComponent.
    ~TIdComponent() override;

    // Pair every StartWork with one FinishWork of the same mode, also when
    // the work fails. Events fire at the outermost level only.
    virtual void StartWork(TWorkMode AWorkMode, int AWorkCountMax);
    // Nothing outside a StartWork/FinishWork pair.
    virtual void AdvanceWork(TWorkMode AWorkMode, int AWorkCount);
    virtual void FinishWork(TWorkMode AWorkMode);
    const TWorkInfo& WorkState(TWorkMode AWorkMode) const { return FWorkState[AWorkMode]; }

    TEvent<TIdStatusEvent> OnStatus;
    TEvent<TWorkEvent> OnWork;
    TEvent<TWorkBeginEvent> OnWorkBegin;
    TEvent<TWorkEndEvent> OnWorkEnd;

protected:
    // Formats the status's text with AArgs (%s takes the next text; unused
    // arguments are ignored) and passes it to OnStatus. Without OnStatus
    // nothing is formatted.
    void ReportStatus(TIdStatus AStatus, std::initializer_list<TFormatArg> AArgs);
    void ReportStatus(TIdStatus AStatus, const std::string& AArg);

private:
    TWorkInfo FWorkState[2];
};

// TIdComponent instances constructed and not yet destroyed. Thread safe.
int LiveComponentCount();

class TIdStack;
// Makes the stack that the first TIdComponent installs as TheStack. Null
// means TIdStack::CreatePlatformStack. Tests put a stack of their own here;
// change it only while no TIdComponent exists. Returns the previous one.
using TIdStackFactory = TIdStack* (*)();
TIdStackFactory SetStackFactory(TIdStackFactory AFactory);
