// Small routines shared by the engine. All are free functions, safe to call
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/LeadBytes.h"

class TThread;

// Returns the text before the first ADelimiter in AInput (all of it when
// there is none). With ARemove, that text and the delimiter are deleted from
// AInput (AInput becomes empty when there is no delimiter).
std::string CutAtDelimiter(std::string& AInput, const std::string& ADelimiter, bool ARemove);

// 1-based position of the first ANeedle in AHaystack, 0 when absent (or when
// ANeedle is empty). Chosen at start-up from the code page's lead bytes:
// SingleByteSearch when there are none, MultiByteSearch otherwise.
int SubstringSearch(std::string_view ANeedle, std::string_view AHaystack);
int SingleByteSearch(std::string_view ANeedle, std::string_view AHaystack);
// Never reports a match that begins on the second byte of a double-byte
// character.
int MultiByteSearch(std::string_view ANeedle, std::string_view AHaystack, const TLeadByteSet& ALeadBytes);

// Empties the reference before freeing what it held, so that the object's
// destructor (and whoever it calls) already sees the reference empty.
template <class T>
void FreeAndClear(T*& AObject)
{
    T* Object = AObject;
    AObject = nullptr;
    delete Object;
}

// Suspends the calling thread; zero or a negative count returns at once.
void SleepMs(int AMilliseconds);

// True on the thread that started the process.
bool OnMainThread();

// True when called on AThread's own thread (false for no thread).
bool IsRunningThread(const TThread* AThread);
