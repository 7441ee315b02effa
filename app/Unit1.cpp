#include "app/Unit1.h"

#include "app/ConnectionLog.h"
#include "app/DocLink.h"
#include "app/Options.h"
#include "platform/LightThread.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
    RegisterUnit1Classes();
    DeclareField("Shape1", Shape1);
    DeclareField("Label3", Label3);
    DeclareField("Label1", Label1);
    DeclareField("Label2", Label2);
    DeclareField("Bevel1", Bevel1);
    DeclareField("Bevel2", Bevel2);
    DeclareField("Label4", Label4);
    DeclareField("LnkLabel1", LnkLabel1);
    DeclareField("Button1", Button1);
    DeclareField("Eportloc", Eportloc);
    DeclareField("Ehost", Ehost);
    DeclareField("Eport", Eport);
    DeclareField("IdThreadMgrPool1", IdThreadMgrPool1);
    DeclareField("IdMappedPortTCP1", IdMappedPortTCP1);
    DeclareMethod("FormCreate", &TForm1::FormCreate);
    DeclareMethod("Button1Click", &TForm1::Button1Click);
    DeclareMethod("EportChange", &TForm1::EportChange);
}

TForm1::~TForm1() {
    const bool Mapping = IdMappedPortTCP1 != nullptr && IdMappedPortTCP1->Active();
    DestroyComponents();
    // After the mapper's stop, which logged each connection it ended.
    if (Mapping && ConnectionLog != nullptr) ConnectionLog->WriteStop();
    if (Form1 == this) Form1 = nullptr;
}

const TFormDescription* TForm1::Description() const { return &Form1Description(); }

void TForm1::FormCreate(TComponent*) {
    // A wrong command line never gets this far in the program; here it
    // starts nothing.
    const TVadroOptions Options = CommandLineOptions();
#ifdef VADRO_LIGHT_THREADS
    // Built to give each connection a light thread. The program's one form
    // comes before any light thread, so the count is still open.
    IdThreadMgrPool1->SetThreadKind(TThreadKind::Light);
    if (Options.Error.empty() && Options.Threads > 0) SetLightSchedulerCount(static_cast<unsigned>(Options.Threads));
#endif
    // The link opens the documentation that came with this copy of the
    // program; without any it stays a plain, disabled credit.
    const TDocumentLink Document = FindOwnDocumentation();
    const TDocumentCredit Credit = DocumentCredit(Document.Kind);
    Label4->SetCaption(Credit.Credit);
    LnkLabel1->SetCaption(Credit.Caption);
    LnkLabel1->SetLink(Document.Path);
    LnkLabel1->SetEnabled(Document.Kind != TDocumentKind::None);
    if (Options.Error.empty() && !Options.Argument(0).empty() && !Options.Argument(1).empty()) {
        Ehost->SetText(Options.Argument(0));
        Eport->SetText(Options.Argument(1));
        Eportloc->SetText(!Options.Argument(2).empty() ? Options.Argument(2) : Options.Argument(1));
        // A failed start is reported like a click's, and the window still
        // comes up, in its idle looks.
        try {
            Button1Click(nullptr);
        } catch (const std::exception& E) {
            Application->ShowException(E);
        }
    }
    UpdateLooks();
}

namespace {

// The options in force, as the log's start line gives them.
std::string OptionWords(const TVadroOptions& AOptions) {
    std::string Words;
    auto Add = [&Words](const std::string& AWord) { Words += (Words.empty() ? "" : " ") + AWord; };
    for (const std::string& Net : AOptions.AllowTexts) Add("allow=" + Net);
    if (AOptions.IdleTimeout > 0) Add("idle-timeout=" + std::to_string(AOptions.IdleTimeout));
    if (AOptions.KeepAlive) Add("keepalive=on");
    if (AOptions.Threads > 0) Add("threads=" + std::to_string(AOptions.Threads));
    return Words;
}

// The address texts of one --listen: an address of either family as itself
// (every numeric IPv4 form included), a name as all its addresses, looked up
// once per start; localhost is both loopback addresses.
std::vector<std::string> ListenAddresses(const std::string& AListen) {
    std::string Lower = AListen;
    for (char& C : Lower) C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
    TIdInAddr Address;
    if (Lower != "localhost" && TheStack->AddressWithoutLookUp(AListen, Address))
        return {TheStack->SockAddrToText(Address)};
    return TheStack->ResolveToAddresses(AListen);
}

// The port typed into AEdit; raises naming the field, by its caption
// AField, when the text is not a port number.
int FieldPort(const TEdit& AEdit, const std::string& AField) {
    const int Port = PortNumber(AEdit.Text());
    if (Port == 0)
        throw EConvertError("The field \"" + AField + "\" must hold a whole number from 1 to 65535, not \"" +
                            AEdit.Text() + "\".");
    return Port;
}

}  // namespace

void TForm1::Button1Click(TComponent*) {
    FStartStep.clear();
    IdMappedPortTCP1->SetMappedHost(Ehost->Text());
    if (!IdMappedPortTCP1->Active()) {
        // A host that no look-up can find starts nothing: every connection
        // would fail, and only the log would say why.
        if (!TIdStack::IsHostText(Ehost->Text()))
            throw EConvertError("The field \"Host\" must hold a host name or an IP address, not \"" +
                                Ehost->Text() + "\".");
        // A text that is not a port number starts nothing: never a mapping on
        // a port other than the one shown.
        const int RemotePort = FieldPort(*Eport, "Porta");
        const int LocalPort = FieldPort(*Eportloc, "Porta Local");
        IdMappedPortTCP1->SetMappedPort(RemotePort);
        IdMappedPortTCP1->SetDefaultPort(LocalPort);
        // The mapper takes DefaultPort only when it has no binding; without
        // this a later start would keep listening on the first start's port,
        // whatever the window shows. The command line's options hold for
        // every start of the window.
        IdMappedPortTCP1->Bindings()->Clear();
        const TVadroOptions Options = CommandLineOptions();
        if (!Options.Error.empty()) throw EIdException(Options.Error);
        // Every address when no --listen is given: the text keeps its IPv4
        // form, also where the socket takes both families.
        std::string Address = "0.0.0.0";
        if (!Options.Listen.empty()) {
            std::vector<std::string> Addresses;
            for (const std::string& Listen : Options.Listen) {
                FStartStep = "cannot look up the listening address " + Listen;
                for (const std::string& One : ListenAddresses(Listen)) Addresses.push_back(One);
            }
            Address.clear();
            for (const std::string& One : Addresses) {
                IdMappedPortTCP1->Bindings()->Add()->SetIP(One);
                Address += (Address.empty() ? "" : ", ") + One;
            }
        }
        IdMappedPortTCP1->SetAllowedSources(Options.Allow);
        IdMappedPortTCP1->SetIdleTimeout(Options.IdleTimeout);
        IdMappedPortTCP1->SetKeepAlive(Options.KeepAlive);
        if (ConnectionLog != nullptr) ConnectionLog->Watch(*IdMappedPortTCP1);
        FStartStep = "cannot listen on " + Address + " port " + std::to_string(LocalPort);
        IdMappedPortTCP1->SetActive(true);
        FStartStep.clear();
        if (ConnectionLog != nullptr) ConnectionLog->WriteStart(*IdMappedPortTCP1, OptionWords(Options));
    } else {
        IdMappedPortTCP1->SetActive(false);
        if (ConnectionLog != nullptr) ConnectionLog->WriteStop();
    }
    UpdateLooks();
}

void TForm1::EportChange(TComponent*) { Eportloc->SetText(Eport->Text()); }

void UpdateLooks() {
    const bool Mapping = Form1->IdMappedPortTCP1->Active();
    Form1->Button1->SetCaption(Mapping ? "Desligar" : "Ligar");
    Form1->Ehost->SetEnabled(!Mapping);
    Form1->Eport->SetEnabled(!Mapping);
    Form1->Eportloc->SetEnabled(!Mapping);
}
