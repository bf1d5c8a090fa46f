// TorvaneSetup: shows the configuration dialog and ends when it closes.
#include <QApplication>

#include "setup/display_guard.h"
#include "setup/setup_dialog.h"

int main(int argc, char** argv) {
  CDisplayGuard guard;
  QApplication application(argc, argv);
  guard.Release();
  CSetupDialog dialog(QCoreApplication::applicationDirPath());
  dialog.exec();
  return 0;
}
