// The main window as stored with the program: read by the toolkit when the
// window is made, in this order.
#include "app/Unit1.h"

#include "stack/IdSocketHandle.h"

#ifndef VADRO_README_LINK
#define VADRO_README_LINK "README.md"
#endif

namespace {

TIdent Id(const char* AName) { return TIdent{AName}; }

// The form's font with the link's colour and underline.
std::vector<TStoredProperty> LinkFont() {
    return {{"Font.Charset", Id("DEFAULT_CHARSET")}, {"Font.Color", Id("clBlue")},
            {"Font.Height", -11},                    {"Font.Name", std::string("MS Sans Serif")},
            {"Font.Style", TStoredSet{"fsUnderline"}}};
}

TFormDescription MakeForm1Description() {
    TFormDescription Form;
    Form.ClassName = "TForm1";
    Form.Name = "Form1";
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
    auto Bounds = [](int ALeft, int ATop, int AWidth, int AHeight) {
        return std::vector<TStoredProperty>{{"Left", ALeft}, {"Top", ATop}, {"Width", AWidth}, {"Height", AHeight}};
    };
    auto With = [](std::vector<TStoredProperty> AFirst, const std::vector<TStoredProperty>& AMore) {
        AFirst.insert(AFirst.end(), AMore.begin(), AMore.end());
        return AFirst;
    };
    Form.Components = {
        {"TShape", "Shape1", Bounds(12, 123, 98, 20)},
        {"TLabel", "Label3", With(Bounds(8, 84, 57, 13), {{"Caption", std::string("Porta Local:")}})},
        {"TLabel", "Label1", With(Bounds(40, 16, 25, 13), {{"Caption", std::string("Host:")}})},
        {"TLabel", "Label2", With(Bounds(37, 44, 28, 13), {{"Caption", std::string("Porta:")}})},
        {"TBevel", "Bevel1", Bounds(8, 68, 185, 5)},
        {"TBevel", "Bevel2", Bounds(8, 108, 185, 5)},
        {"TLabel", "Label4",
         With(Bounds(16, 126, 56, 13), {{"Caption", std::string("Feito por")}, {"Transparent", true}})},
        {"TLnkLabel", "LnkLabel1",
         With(With(Bounds(76, 126, 30, 13),
                   {{"Cursor", Id("crHandPoint")}, {"Caption", std::string("Vadro")}}),
              With(LinkFont(), {{"ParentFont", false},
                                {"Transparent", true},
                                {"Link", std::string(VADRO_README_LINK)},
                                {"EnterFontColor", Id("clRed")},
                                {"LeaveFontColor", Id("clBlue")},
                                {"VisitedColor", Id("clBlue")}}))},
        {"TButton", "Button1",
         With(Bounds(120, 120, 75, 25),
              {{"Caption", std::string("Button1")}, {"TabOrder", 0}, {"OnClick", Id("Button1Click")}})},
        {"TEdit", "Eportloc", With(Bounds(72, 80, 121, 21), {{"TabOrder", 1}})},
        {"TEdit", "Ehost", With(Bounds(72, 12, 121, 21), {{"TabOrder", 2}})},
        {"TEdit", "Eport", With(Bounds(72, 40, 121, 21), {{"TabOrder", 3}, {"OnChange", Id("EportChange")}})},
        {"TIdMappedPortTCP", "IdMappedPortTCP1",
         {{"Bindings", TStoredSet{}}, {"DefaultPort", 0}, {"TerminateWaitTime", 30000}}},
    };
    return Form;
}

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

const TFormDescription& Form1Description() {
    static const TFormDescription Description = MakeForm1Description();
    return Description;
}

void RegisterUnit1Classes() {
    RegisterComponentClass(
        "TLnkLabel", [](TComponent* AOwner) -> TComponent* { return new TLnkLabel(AOwner); },
        [](TComponent* AInstance, const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
            if (!static_cast<TLnkLabel*>(AInstance)->ReadProperty(AName, AValue, AReader))
                throw EReadError("Property " + AName + " does not exist");
        });
    RegisterComponentClass(
        "TIdMappedPortTCP", [](TComponent* AOwner) -> TComponent* { return new TIdMappedPortTCP(AOwner); },
        WriteMapperProperty);
}
