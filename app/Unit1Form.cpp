// The main window as stored with the program: read by the toolkit when the
// window is made, in this order.
#include "app/Unit1.h"

#include <variant>

#include "server/IdThreadMgrPool.h"
#include "stack/IdSocketHandle.h"

namespace {

// Wraps a name so that it is stored as a TIdent and not as a plain string. The difference matters
// on reading: ReadThreadMgr accepts only a TIdent and refuses the same text held as a std::string.
TIdent Id(const char* AName) { return TIdent{AName}; }

// Builds the whole description as a value, and touches no component. Form1Description calls it
// once and keeps the result.
TFormDescription MakeForm1Description() {
    TFormDescription Form;
    Form.ClassName = "TForm1";
    Form.Name = "Form1";
    // OnCreate, like OnClick and OnChange further down, holds a handler's name. It has to match a
    // name given to DeclareMethod in TForm1's constructor, so renaming a handler means changing
    // both places.
    Form.Properties = {
        {"Left", 278},
        {"Top", 203},
        {"BorderIcons", TStoredSet{"biSystemMenu", "biMinimize"}},
        {"BorderStyle", Id("bsSingle")},
        {"Caption", std::string("Vadro")},
        {"ClientHeight", 156},
        {"ClientWidth", 205},
        {"Color", Id("clBtnFace")},
        {"Font.Charset", Id("DEFAULT_CHARSET")},
        {"Font.Color", Id("clWindowText")},
        {"Font.Height", -11},
        {"Font.Name", std::string("MS Sans Serif")},
        {"Font.Style", TStoredSet{}},
        {"Position", Id("poDesktopCenter")},
        {"OnCreate", Id("FormCreate")},
    };
    // Each entry is a class name, a component name and its properties; the component names are
    // those TForm1's constructor passes to DeclareField. The three captions left of the edits
    // share a right edge: 8 + 57, 40 + 25 and 37 + 28 all give 65, seven short of the edits at 72.
    // The edits end at 72 + 121 = 193, as the bevels do at 8 + 185.
    Form.Components = {
        {"TShape", "Shape1", {{"Left", 12}, {"Top", 123}, {"Width", 98}, {"Height", 20}}},
        {"TLabel", "Label3",
         {{"Left", 8}, {"Top", 84}, {"Width", 57}, {"Height", 13}, {"Caption", std::string("Porta Local:")}}},
        {"TLabel", "Label1",
         {{"Left", 40}, {"Top", 16}, {"Width", 25}, {"Height", 13}, {"Caption", std::string("Host:")}}},
        {"TLabel", "Label2",
         {{"Left", 37}, {"Top", 44}, {"Width", 28}, {"Height", 13}, {"Caption", std::string("Porta:")}}},
        {"TBevel", "Bevel1", {{"Left", 8}, {"Top", 68}, {"Width", 185}, {"Height", 5}}},
        {"TBevel", "Bevel2", {{"Left", 8}, {"Top", 108}, {"Width", 185}, {"Height", 5}}},
        {"TLabel", "Label4",
         {{"Left", 16},
          {"Top", 126},
          {"Width", 56},
          {"Height", 13},
          {"Caption", std::string("Feito por")},
          {"Transparent", true}}},
        {"TLnkLabel", "LnkLabel1",
         {{"Left", 76},
          {"Top", 126},
          {"Width", 30},
          {"Height", 13},
          {"Cursor", Id("crHandPoint")},
          {"Caption", std::string("Vadro")},
          {"Font.Charset", Id("DEFAULT_CHARSET")},
          {"Font.Color", Id("clBlue")},
          {"Font.Height", -11},
          {"Font.Name", std::string("MS Sans Serif")},
          {"Font.Style", TStoredSet{"fsUnderline"}},
          {"ParentFont", false},
          {"Transparent", true},
          // FormCreate points it at the documentation found beside the program.
          {"Link", std::string()},
          {"EnterFontColor", Id("clRed")},
          {"LeaveFontColor", Id("clBlue")},
          {"VisitedColor", Id("clBlue")}}},
        {"TButton", "Button1",
         {{"Left", 120},
          {"Top", 120},
          {"Width", 75},
          {"Height", 25},
          {"Caption", std::string("Button1")},
          {"TabOrder", 0},
          {"OnClick", Id("Button1Click")}}},
        {"TEdit", "Eportloc", {{"Left", 72}, {"Top", 80}, {"Width", 121}, {"Height", 21}, {"TabOrder", 1}}},
        {"TEdit", "Ehost", {{"Left", 72}, {"Top", 12}, {"Width", 121}, {"Height", 21}, {"TabOrder", 2}}},
        {"TEdit", "Eport",
         {{"Left", 72}, {"Top", 40}, {"Width", 121}, {"Height", 21}, {"TabOrder", 3}, {"OnChange", Id("EportChange")}}},
        // Before the mapper: it names the pool, and components are freed
        // last first, so the mapper stops before its pool goes.
        {"TIdThreadMgrPool", "IdThreadMgrPool1", {}},
        {"TIdMappedPortTCP", "IdMappedPortTCP1",
         {{"Bindings", TStoredSet{}},
          {"DefaultPort", 0},
          {"TerminateWaitTime", 30000},
          {"ThreadMgr", Id("IdThreadMgrPool1")}}},
    };
    return Form;
}

// A reference to a thread manager read before, by its name on the form.
TIdThreadMgr* ReadThreadMgr(const TStoredValue& AValue, TReader& AReader) {
    // get_if gives null when the value holds another kind than TIdent. The code below counts on
    // InvalidValue not returning: Name is dereferenced right after the check.
    const auto* Name = std::get_if<TIdent>(&AValue);
    if (!Name) TReader::InvalidValue();
    // The first component with the wanted name decides. If it is not a thread manager the value is
    // refused, and the search does not go on to a later one.
    for (TComponent* Component : AReader.Root().ComponentsSnapshot()) {
        if (Component->Name() != Name->Name) continue;
        if (auto* Manager = dynamic_cast<TIdThreadMgr*>(Component)) return Manager;
        TReader::InvalidValue();
    }
    // Reached when no component of the root bears the name, as when the mapper is listed before
    // its manager.
    TReader::InvalidValue();
}

// Sets one stored property of the pool. The form stores none for it, so its pool keeps the values
// it was constructed with.
void WriteThreadMgrPoolProperty(TComponent* AInstance, const std::string& AName, const TStoredValue& AValue,
                                TReader& AReader) {
    // The unchecked cast holds because this writer is registered together with the factory that
    // makes a TIdThreadMgrPool.
    auto* Pool = static_cast<TIdThreadMgrPool*>(AInstance);
    if (AName == "PoolSize")
        Pool->SetPoolSize(AReader.Integer(AValue));
    else if (AName == "IdleTime")
        Pool->SetIdleTime(AReader.Integer(AValue));
    else
        throw EReadError("Property " + AName + " does not exist");
}

// Sets one stored property of the mapper as soon as it is read; an unknown name raises EReadError.
// The form stores no MappedHost, MappedPort or Active: Button1Click supplies these at each start,
// and replaces the stored DefaultPort of 0 with the local port field.
void WriteMapperProperty(TComponent* AInstance, const std::string& AName, const TStoredValue& AValue,
                         TReader& AReader) {
    auto* Mapper = static_cast<TIdMappedPortTCP*>(AInstance);
    if (AName == "Bindings") {
        // Only an empty collection is ever stored for the window's mapper.
        if (!AReader.Set(AValue).empty()) TReader::InvalidValue();
        Mapper->Bindings()->Clear();
    } else if (AName == "DefaultPort")
        Mapper->SetDefaultPort(AReader.Integer(AValue));
    else if (AName == "TerminateWaitTime")
        Mapper->SetTerminateWaitTime(AReader.Integer(AValue));
    else if (AName == "ThreadMgr")
        Mapper->SetThreadMgr(ReadThreadMgr(AValue, AReader));
    else if (AName == "MappedHost")
        Mapper->SetMappedHost(AReader.Text(AValue));
    else if (AName == "MappedPort")
        Mapper->SetMappedPort(AReader.Integer(AValue));
    else if (AName == "Active")
        Mapper->SetActive(AReader.Boolean(AValue));
    else
        throw EReadError("Property " + AName + " does not exist");
}

}  // namespace

// TForm1::Description hands out this object's address, so it has to be one lasting object and not
// a temporary.
const TFormDescription& Form1Description() {
    // Built on the first call; later calls return the same object.
    static const TFormDescription Description = MakeForm1Description();
    return Description;
}

// TForm1's constructor calls this first, so it runs again for each form made. The registered names
// must equal the class names used in the description's component list.
void RegisterUnit1Classes() {
    RegisterComponentClass(
        "TLnkLabel", [](TComponent* AOwner) -> TComponent* { return new TLnkLabel(AOwner); },
        [](TComponent* AInstance, const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
            // ReadProperty answers false for a name it does not take, which becomes the same
            // EReadError the two other writers raise.
            if (!static_cast<TLnkLabel*>(AInstance)->ReadProperty(AName, AValue, AReader))
                throw EReadError("Property " + AName + " does not exist");
        });
    RegisterComponentClass(
        "TIdThreadMgrPool", [](TComponent* AOwner) -> TComponent* { return new TIdThreadMgrPool(AOwner); },
        WriteThreadMgrPoolProperty);
    RegisterComponentClass(
        "TIdMappedPortTCP", [](TComponent* AOwner) -> TComponent* { return new TIdMappedPortTCP(AOwner); },
        WriteMapperProperty);
}
