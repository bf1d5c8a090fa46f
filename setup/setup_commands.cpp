// Install and Uninstall: load the filter module beside the program, call its
// self-registration entry point, then save or delete the configuration.
#include "common/registry.h"
#include "setup/filter_module.h"
#include "setup/message_box.h"
#include "setup/setup_dialog.h"

namespace {

// Looks up both entry points, as every command does, with a message for each one
// that is missing.
struct Entries {
  RegistrationEntry pRegister;
  RegistrationEntry pUnregister;
};

Entries LookUpEntries(QWidget* parent, const CFilterModule& module) {
  Entries entries{module.Entry("DllRegisterServer"), module.Entry("DllUnregisterServer")};
  if (entries.pRegister == nullptr) {
    ShowMessage(parent, QStringLiteral("Entrypoint DllRegisterServer not found"));
  }
  if (entries.pUnregister == nullptr) {
    ShowMessage(parent, QStringLiteral("Entrypoint DllUnregisterServer not found"));
  }
  return entries;
}

}  // namespace

std::string CSetupDialog::ModulePath() const {
  return (m_szModuleFolder + QLatin1Char('/') + QString::fromUtf8(kFilterModuleName)).toStdString();
}

void CSetupDialog::OnInstall() { RunRegistrationCommand(true); }

void CSetupDialog::OnUninstall() { RunRegistrationCommand(false); }

void CSetupDialog::RunRegistrationCommand(bool bInstall) {
  ControlsToFields();
  {
    // A bare name would let LD_LIBRARY_PATH come before the program's own folder.
    CFilterModule module(ModulePath());
    if (!module.IsLoaded()) {
      ShowMessage(this, QStringLiteral("LoadLibrary failed"));
      return;
    }
    try {
      Entries entries = LookUpEntries(this, module);
      RegistrationEntry entry = bInstall ? entries.pRegister : entries.pUnregister;
      if (entry != nullptr) {
        if (entry() != 0) {
          ShowMessage(this, bInstall ? QStringLiteral("Registering failed")
                                     : QStringLiteral("Unregistering failed"));
        } else if (bInstall) {
          OnSave();
        } else {
          // The vendor's key stays; whether the deletion worked is not examined.
          DeleteRegistryKey(kVendorKey, kProductSubkey);
        }
      }
    } catch (...) {
      ShowMessage(this, QStringLiteral("ERROR catched during LoadLibrary"));
    }
  }
  // The library is released; the dialog shows its fields again, not re-read.
  FieldsToControls();
}
