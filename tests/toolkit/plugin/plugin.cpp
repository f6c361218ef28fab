// A plug-in module that brings format classes of its own, one of them replacing the
// built-in hexadecimal format, for the module-unload test.
#include "mox/toolkit.h"

namespace {

class TStringFormat_Test : public mox::TStringFormat {
public:
    static const TStringFormat_Test Descriptor;
    int32_t Format() const override { return 777; }
    mox::AnsiString Name() const override { return "Test"; }
    using mox::TStringFormat::TStringFormat;
};
constinit const TStringFormat_Test TStringFormat_Test::Descriptor{"TStringFormat_Test",
                                                                  &mox::TStringFormat::Descriptor};

class TStringFormat_PluginHex : public mox::TStringFormat_HEX {
public:
    static const TStringFormat_PluginHex Descriptor;
    mox::AnsiString Name() const override { return "Plug-in hexadecimal"; }
    using mox::TStringFormat_HEX::TStringFormat_HEX;
};
constinit const TStringFormat_PluginHex TStringFormat_PluginHex::Descriptor{"TStringFormat_PluginHex",
                                                                            &mox::TStringFormat_HEX::Descriptor};

}  // namespace

extern "C" void mox_test_register() {
    mox::RegisterStringFormats({&TStringFormat_Test::Descriptor, &TStringFormat_PluginHex::Descriptor});
}
