// The main window: a remote host, a remote port and a local port, and one
// button that starts and stops the port mapping. The same start can be made
// from the command line (host, port, optional local port).
// Main thread only; the mapper's own threads never touch the window.
#pragma once

#include "app/LnkLabel.h"
#include "platform/Toolkit.h"
#include "server/IdMappedPortTCP.h"
#include "server/IdThreadMgrPool.h"

class TForm1 : public TForm {
public:
    explicit TForm1(TComponent* AOwner);
    // Stops the mapper (waiting for its connections) while the form is whole.
    ~TForm1() override;

    TShape* Shape1 = nullptr;
    TLabel* Label3 = nullptr;
    TLabel* Label1 = nullptr;
    TLabel* Label2 = nullptr;
    TBevel* Bevel1 = nullptr;
    TBevel* Bevel2 = nullptr;
    TLabel* Label4 = nullptr;
    TLnkLabel* LnkLabel1 = nullptr;
    TButton* Button1 = nullptr;
    TEdit* Eportloc = nullptr;
    TEdit* Ehost = nullptr;
    TEdit* Eport = nullptr;
    // Keeps the mapper's ended connection threads for the next connections.
    TIdThreadMgrPool* IdThreadMgrPool1 = nullptr;
    TIdMappedPortTCP* IdMappedPortTCP1 = nullptr;

    // Points the link label at the documentation beside the program, fills
    // the fields from the command line and starts when given a host and a
    // port; then shows the looks that match the mapper.
    void FormCreate(TComponent* Sender);
    // Copies the fields into the mapper and switches it on or off. A start
    // with a port field that does not hold a port number raises, naming the
    // field, and starts nothing.
    void Button1Click(TComponent* Sender);
    // The local port follows the remote port.
    void EportChange(TComponent* Sender);

    // What the last start was doing when it failed, for a report that names
    // it ("cannot listen on 0.0.0.0 port 8080"); empty when it did not fail.
    const std::string& StartStep() const { return FStartStep; }

protected:
    const TFormDescription* Description() const override;

private:
    std::string FStartStep;
};

extern TForm1* Form1;

// Button caption and field states after the mapper's state, through Form1.
void UpdateLooks();

// The window as stored with the program; its classes are made known to form
// reading by RegisterUnit1Classes.
const TFormDescription& Form1Description();
void RegisterUnit1Classes();
