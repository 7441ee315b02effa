// The active code page's lead-byte set: the bytes that begin a double-byte
// character. Empty for a single-byte code page. Thread safe; the set is
// taken once, on first use, and never changes.
#pragma once

#include <bitset>

using TLeadByteSet = std::bitset<256>;

const TLeadByteSet& LeadBytes();
