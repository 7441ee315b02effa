// Every fixed message text of the engine, in one table. Status texts live
// with the status reporting in stack/IdComponent.
#pragma once

// Declares the message texts as constant pointers, so neither the pointer nor the characters can
// be changed by a user. The extern lets every source file share one definition, and it also gives
// the definitions external linkage when their file includes this header. The text behind a name is
// not known while another file is compiled, but the address of the name can go into a constant
// table. The error table in stack/IdStack.cpp relies on this and stores pointers to these
// pointers.
extern const char* const RSAlreadyConnected;
extern const char* const RSConnectionClosedGracefully;
extern const char* const RSInvalidServiceName;
extern const char* const RSCannotAllocateSocket;
extern const char* const RSCouldNotBindSocket;
extern const char* const RSOnlyOneAntiFreeze;
extern const char* const RSWinsockLoadError;
extern const char* const RSWinsockInitializationError;
extern const char* const RSSetSizeExceeded;
extern const char* const RSNotEnoughDataInBuffer;
extern const char* const RSInterceptPropIsNil;
extern const char* const RSNoDataToRead;
extern const char* const RSThreadClassNotSpecified;
extern const char* const RSNoExecuteSpecified;
extern const char* const RSNoLightThreads;
extern const char* const RSThreadKindWhileActive;
extern const char* const RSWSockStack;
extern const char* const RSPosixStack;
// A format, not a finished text: %d takes the error number and %s one of the texts below.
extern const char* const RSStackError;

// Second line of a socket error message, by Windows Sockets number.
extern const char* const RSStackEINTR; // 10004
// The numbers are 10000 plus the classic BSD errno value: EBADF is 9, hence 10009. A system's own
// errno can differ; Linux, for instance, uses 11 where this list has 10035.
extern const char* const RSStackEBADF; // 10009
extern const char* const RSStackEACCES; // 10013
extern const char* const RSStackEFAULT; // 10014
extern const char* const RSStackEINVAL; // 10022
extern const char* const RSStackEMFILE; // 10024
extern const char* const RSStackEWOULDBLOCK; // 10035
// Windows Sockets reports a non-blocking connect that has only started as 10035, where POSIX
// systems use their EINPROGRESS.
extern const char* const RSStackEINPROGRESS; // 10036
extern const char* const RSStackEALREADY; // 10037
extern const char* const RSStackENOTSOCK; // 10038
extern const char* const RSStackEDESTADDRREQ; // 10039
extern const char* const RSStackEMSGSIZE; // 10040
extern const char* const RSStackEPROTOTYPE; // 10041
extern const char* const RSStackENOPROTOOPT; // 10042
extern const char* const RSStackEPROTONOSUPPORT; // 10043
extern const char* const RSStackESOCKTNOSUPPORT; // 10044
extern const char* const RSStackEOPNOTSUPP; // 10045
extern const char* const RSStackEPFNOSUPPORT; // 10046
extern const char* const RSStackEAFNOSUPPORT; // 10047
// Not seen after a failed BindToLocal, which tolerates this number and raises RSCouldNotBindSocket
// instead.
extern const char* const RSStackEADDRINUSE; // 10048
extern const char* const RSStackEADDRNOTAVAIL; // 10049
extern const char* const RSStackENETDOWN; // 10050
extern const char* const RSStackENETUNREACH; // 10051
extern const char* const RSStackENETRESET; // 10052
extern const char* const RSStackECONNABORTED; // 10053
extern const char* const RSStackECONNRESET; // 10054
extern const char* const RSStackENOBUFS; // 10055
extern const char* const RSStackEISCONN; // 10056
extern const char* const RSStackENOTCONN; // 10057
extern const char* const RSStackESHUTDOWN; // 10058
extern const char* const RSStackETOOMANYREFS; // 10059
extern const char* const RSStackETIMEDOUT; // 10060
extern const char* const RSStackECONNREFUSED; // 10061
extern const char* const RSStackELOOP; // 10062
extern const char* const RSStackENAMETOOLONG; // 10063
extern const char* const RSStackEHOSTDOWN; // 10064
extern const char* const RSStackEHOSTUNREACH; // 10065
extern const char* const RSStackENOTEMPTY; // 10066

// Outgoing connections through a proxy (the client knows no proxy protocol).
extern const char* const RSSocksNotSupported;
extern const char* const RSMappedOntoItself;
// A source network that cannot be read; the text follows, then the example.
extern const char* const RSInvalidNetwork;
extern const char* const RSInvalidPrefixLength;
extern const char* const RSNetworkExample;
extern const char* const RSInvalidNetwork6;
extern const char* const RSInvalidPrefixLength6;
extern const char* const RSNetworkExample6;
