// Proxy settings of an outgoing client. The default, svNoSocks, connects
// directly; this program never changes it.
#pragma once

#include <string>

#include "platform/Component.h"

enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };

class TSocksInfo : public TPersistent {
public:
    TSocksInfo() = default;
    TSocksInfo(const TSocksInfo&) = default;
    TSocksInfo& operator=(const TSocksInfo&) = default;

    // From another TSocksInfo: all six fields. Anything else is left to the
    // base, which refuses unrelated classes.
    void Assign(const TPersistent* ASource) override;

    TSocksAuthentication Authentication = saNoAuthentication;
    std::string Host;
    std::string Password;
    int Port = 0;
    std::string UserID;
    TSocksVersion Version = svNoSocks;
};
