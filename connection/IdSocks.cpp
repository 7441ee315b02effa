/*
 * Copies proxy settings between records, choosing by the source's run-time type.
 */
#include "connection/IdSocks.h"

void TSocksInfo::Assign(const TPersistent* ASource)
{
    // A null source fails the cast too and goes to the base.
    if (const auto* LSource = dynamic_cast<const TSocksInfo*>(ASource)) {
        Authentication = LSource->Authentication;
        Host = LSource->Host;
        Password = LSource->Password;
        Port = LSource->Port;
        UserID = LSource->UserID;
        Version = LSource->Version;
        return;
    }
    TPersistent::Assign(ASource);
}
